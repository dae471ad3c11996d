#pragma once
// A small demo company for the log tests: an SQLite file under a temporary
// folder, or a fresh database on the PostgreSQL test server; and what its log
// holds.

#include "host/database.h"
#include "ledger/demo.h"
#include "tests/support/pgtest.h"

#include <QSqlQuery>
#include <QString>
#include <QTemporaryDir>

namespace logtest {

// The connection string of a new company with `logEntries` rows in its log.
inline QString makeCompany(bool server, const QTemporaryDir& dir, int logEntries) {
    ledger::DemoOptions o;
    o.vouchers = 20;
    o.year = 2026;
    o.period = 7;
    o.logEntries = logEntries;
    o.today = QDate(2026, 7, 20);
    if (server) {
        const QString connection = pgtest::freshDatabase();
        ledger::fillDemoCompany(*host::Connection::open(connection), o);
        return connection;
    }
    static int seq = 0;
    const QString path = dir.filePath(QStringLiteral("company%1.db").arg(++seq));
    ledger::createDemoCompany(path, o);
    return QStringLiteral("Provider=SQLite;Data Source=") + path;
}

// A property string of the company, as the login hands it over.
inline QString propsOf(const QString& connection, const QString& user = QStringLiteral("administrator")) {
    return QStringLiteral("ConnectString={%1};UserName=%2;UserID=1;AcctID=demo;SubID=GL").arg(connection, user);
}

// One row of the log, as the tests read it.
struct LogRow {
    QString function;
    QString description;
    int userId = 0;
    QString machine;
};

// The rows of the log with function id `function`.
inline QList<LogRow> logRows(host::Connection& c, const QString& function) {
    QSqlQuery q(c.database());
    q.prepare(QStringLiteral(
        "SELECT FFunctionID, FDescription, FUserID, FMachineName FROM t_log WHERE FFunctionID = ? ORDER BY FDate"));
    q.addBindValue(function);
    if (!q.exec()) qFatal("cannot read the log");
    QList<LogRow> out;
    while (q.next())
        out.append({q.value(0).toString(), q.value(1).toString(), q.value(2).toInt(), q.value(3).toString()});
    return out;
}

inline qint64 logCount(host::Connection& c) {
    QSqlQuery q(c.database());
    if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM t_log")) || !q.next()) qFatal("cannot count the log");
    return q.value(0).toLongLong();
}

}  // namespace logtest
