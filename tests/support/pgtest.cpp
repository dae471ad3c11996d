/*
 * Makes, copies, fills and drops throwaway PostgreSQL databases over ODBC. GLTOOL_TEST_PG_ADMIN is
 * the one source of server and login: admin statements run on it, and a new database's connection
 * string is that same string with its Database item swapped. Random names keep parallel test
 * programs off each other's databases. Trouble with the server ends in qFatal, which aborts the
 * program, so callers get no error value to check. Nothing is dropped until dropDatabase is
 * called.
 */
#include "tests/support/pgtest.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace pgtest {

namespace {
QString admin() { return qEnvironmentVariable("GLTOOL_TEST_PG_ADMIN"); }

// Replaces the item where it is present and appends it otherwise: with Database and t1,
// "UID=u;Database=postgres" becomes "UID=u;Database=t1". The key enters a pattern and the value a
// replacement text, both unescaped, so they must be plain words without semicolons or backslashes.
QString withItem(const QString& cs, const QString& key, const QString& value) {
    QString out = cs;
    const QRegularExpression re(QStringLiteral("(^|;)%1=[^;]*").arg(key), QRegularExpression::CaseInsensitiveOption);
    if (out.contains(re))
        out.replace(re, QStringLiteral("\\1%1=%2").arg(key, value));
    else
        out += QStringLiteral(";%1=%2").arg(key, value);
    return out;
}
}  // namespace

bool available() {
    const bool there = !admin().isEmpty();
    // A program registered under the server label says once, on its output,
    // that its server rows skip: ctest then shows it as skipped instead of
    // passed, and a run that started a server (GLTOOL_TEST_SERVER_REQUIRED)
    // fails it.
    static std::once_flag told;
    std::call_once(told, [there] {
        if (there || qEnvironmentVariableIsEmpty("GLTOOL_TEST_SERVER_PROGRAM")) return;
        if (!qEnvironmentVariableIsEmpty("GLTOOL_TEST_SERVER_REQUIRED"))
            std::fprintf(stdout,
                         "gltool-test: this run started a PostgreSQL test server, but GLTOOL_TEST_PG_ADMIN "
                         "does not reach this program: its server rows cannot run\n");
        else
            std::fprintf(stdout,
                         "gltool-test: no PostgreSQL test server (GLTOOL_TEST_PG_ADMIN): the server rows of "
                         "this program skip\n");
        // qFatal aborts without a sure flush of stdio, so the line is pushed out now.
        std::fflush(stdout);
    });
    return there;
}

QString freshDatabase() {
    // Id128 is bare lower-case hex, so the 25-character name needs no quoting in SQL and fits the
    // pattern in databaseName.
    const QString name = QStringLiteral("gltool_t_%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(16));
    {
        const QString connName = QStringLiteral("pgtest-admin-") + name;
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), connName);
        db.setDatabaseName(admin());
        if (!db.open()) qFatal("pgtest: cannot reach the test server: %s", qPrintable(db.lastError().driverText()));
        QSqlQuery q(db);
        // PostgreSQL accepts an encoding other than the template's only with template0.
        if (!q.exec(QStringLiteral("CREATE DATABASE %1 ENCODING 'UTF8' TEMPLATE template0").arg(name)))
            qFatal("pgtest: CREATE DATABASE failed: %s", qPrintable(q.lastError().text()));
        q.finish();
        db.close();
        // removeDatabase warns of a connection still in use while a QSqlDatabase copy of it lives,
        // so the handle is emptied first.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(connName);
    }
    return withItem(admin(), QStringLiteral("Database"), name);
}

namespace {
QString newName() { return QStringLiteral("gltool_t_%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(16)); }

void adminStatement(const QString& sql) {
    const QString connName = QStringLiteral("pgtest-admin-") + newName();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), connName);
        db.setDatabaseName(admin());
        if (!db.open()) qFatal("pgtest: cannot reach the test server: %s", qPrintable(db.lastError().driverText()));
        QSqlQuery q(db);
        if (!q.exec(sql)) qFatal("pgtest: %s failed: %s", qPrintable(sql.left(40)), qPrintable(q.lastError().text()));
        q.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(connName);
}
}  // namespace

QString databaseName(const QString& connectionString) {
    // An identifier cannot be bound as a query parameter, so the name goes into the SQL text
    // itself; the pattern admits only letters, digits and underscores.
    const QString name =
        QRegularExpression(QStringLiteral("(?:^|;)Database=([A-Za-z0-9_]+)")).match(connectionString).captured(1);
    if (name.isEmpty()) qFatal("pgtest: no database name in the connection string");
    return name;
}

void dropDatabase(const QString& connectionString) {
    // A database already gone is no error. PostgreSQL refuses to drop the database a session is
    // connected to, so the admin string must name another one.
    adminStatement(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(databaseName(connectionString)));
}

QString copyOfDatabase(const QString& connectionString) {
    const QString from = databaseName(connectionString);
    const QString name = newName();
    adminStatement(QStringLiteral("CREATE DATABASE %1 TEMPLATE %2").arg(name, from));
    return withItem(admin(), QStringLiteral("Database"), name);
}

QString propsFor(const QString& connectionString) {
    // The braces hold the ODBC string together, since its own semicolons would otherwise read as
    // ends of items.
    return QStringLiteral(
               "ConnectString={%1};UserName=administrator;UserID=1;AcctID=pgtest;AcctName=Server company;"
               "SubID=GL;Setuptype=Standard;AcctClosed=0")
        .arg(connectionString);
}

QStringList propsFileSession(const QString& path, const QString& connectionString) {
    QFile f(path);
    // Permissions are narrowed before the first byte is written, so the password does not pass
    // through a file with wider ones.
    if (!f.open(QIODevice::WriteOnly) || !f.setPermissions(QFile::ReadOwner | QFile::WriteOwner) ||
        f.write(propsFor(connectionString).toUtf8()) < 0)
        qFatal("pgtest: cannot write %s", qPrintable(path));
    return {QStringLiteral("--props-file"), path};
}

QString demoDatabase(int vouchers, int seed, QMap<QString, QString>* summary) {
    const QString cs = freshDatabase();
    QTemporaryDir dir;
    const QString props = propsFileSession(dir.filePath(QStringLiteral("props")), cs).last();
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("GLTOOL_PROPS"));
    p.setProcessEnvironment(env);
    // In a session of its own the child has no controlling terminal, so it cannot stop to prompt
    // there.
    p.setChildProcessModifier([] { ::setsid(); });
    p.start(qEnvironmentVariable("GLTOOL_BIN_DIR") + QStringLiteral("/gltool-cli"),
            {QStringLiteral("--props-file"), props, QStringLiteral("demo"), QStringLiteral("--vouchers"),
             QString::number(vouchers), QStringLiteral("--seed"), QString::number(seed)});
    p.closeWriteChannel();
    if (!p.waitForFinished(300000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        qFatal("pgtest: gltool-cli demo failed: %s", p.readAllStandardError().constData());
    if (summary) {
        summary->clear();
        for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'))) {
            // "Vouchers: 40" gives key "Vouchers" and value "40". Lines without ": " (-1) or with
            // nothing before it (0) are skipped, and a repeated key keeps its last value.
            const qsizetype colon = line.indexOf(QStringLiteral(": "));
            if (colon > 0) summary->insert(line.left(colon), line.mid(colon + 2));
        }
    }
    return cs;
}

QString withWrongPassword(const QString& connectionString) {
    return withItem(connectionString, QStringLiteral("PWD"), QStringLiteral("wrong-password-1"));
}

}  // namespace pgtest
