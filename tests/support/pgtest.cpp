#include "tests/support/pgtest.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QtTest>

namespace pgtest {

namespace {
QString admin() { return qEnvironmentVariable("GLTOOL_TEST_PG_ADMIN"); }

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

bool available() { return !admin().isEmpty(); }

QString freshDatabase() {
    const QString name = QStringLiteral("gltool_t_%1")
                             .arg(QUuid::createUuid().toString(QUuid::Id128).left(16));
    {
        const QString connName = QStringLiteral("pgtest-admin-") + name;
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), connName);
        db.setDatabaseName(admin());
        if (!db.open()) qFatal("pgtest: cannot reach the test server: %s", qPrintable(db.lastError().driverText()));
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("CREATE DATABASE %1 ENCODING 'UTF8' TEMPLATE template0").arg(name)))
            qFatal("pgtest: CREATE DATABASE failed: %s", qPrintable(q.lastError().text()));
        q.finish();
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(connName);
    }
    return withItem(admin(), QStringLiteral("Database"), name);
}

QString withWrongPassword(const QString& connectionString) {
    return withItem(connectionString, QStringLiteral("PWD"), QStringLiteral("wrong-password-1"));
}

}  // namespace pgtest
