// The log-clearing range on rows whose stamps are written in the other ISO
// 8601 forms a client of the ledger may store: a blank before the time (what
// SQLite's datetime() writes), a day alone, minutes only, a fraction, a zone.
// The statement is the one the dialog and gltool-cli send, through the
// ledger's bill-information component: on an SQLite company file and on the
// PostgreSQL test server (the backend a data row).

#include "host/database.h"
#include "ledger/billinfo.h"
#include "ledger/register.h"
#include "ledger/schema.h"
#include "logclear/ClearLog.h"
#include "tests/support/backends.h"
#include "tests/support/pgtest.h"

#include <QFile>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

namespace {

// Around the edges of 5 and 6 October 2026, in every form.
const QStringList kStamps = {
    QStringLiteral("2026-10-04 23:59:59"),
    QStringLiteral("2026-10-05"),
    QStringLiteral("2026-10-05T00:00:00"),
    QStringLiteral("2026-10-05 12:00:00"),
    QStringLiteral("2026-10-05T12:00"),
    QStringLiteral("2026-10-05 23:59:59.999"),
    QStringLiteral("2026-10-05T23:30:00+08:00"),
    QStringLiteral("2026-10-05T08:00:00Z"),
    QStringLiteral("2026-10-06"),
    QStringLiteral("2026-10-06 00:00:00"),
    QStringLiteral("2026-10-06T00:00:00.000"),
    QStringLiteral("2026-10-06 00:00:00.001"),
    QStringLiteral("2026-10-06 12:00:00"),
    QStringLiteral("2026-10-06T12:00:00"),
    QStringLiteral("2026-10-06T01:00:00-02:00"),
    QStringLiteral("2026-10-07 00:00:00"),
    QStringLiteral("2026-10-07T00:00:01"),
};

}  // namespace

class TstLogForms : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString connection_;
    host::ConnectionRef c_;

    QString props() const {
        return QStringLiteral(
                   "ConnectString={%1};UserName=administrator;UserID=1;AcctID=demo;AcctName=Demo;"
                   "SubID=GL;Setuptype=Standard;AcctClosed=0")
            .arg(connection_);
    }

private slots:
    void initTestCase() { ledger::registerDataComponents(); }

    void init() {
        // The functions without backend rows are about SQLite.
        if (testbackends::current() == testbackends::kPostgresql) {
            if (!pgtest::available()) QSKIP("no PostgreSQL test server");
            connection_ = pgtest::freshDatabase();
        } else {
            static int seq = 0;
            const QString path = dir_.filePath(QStringLiteral("company%1.db").arg(++seq));
            QFile(path).open(QIODevice::WriteOnly);
            connection_ = ledger::sqliteConnectionString(path);
        }
        c_ = host::Connection::open(connection_);
        ledger::createSchema(*c_);
        for (int i = 0; i < kStamps.size(); ++i)
            c_->execute(QStringLiteral("INSERT INTO t_log (FDate, FUserID, FFunctionID, FDescription, FMachineName) "
                                       "VALUES ('%1', 1, 'test', '%2', 'test-machine')")
                            .arg(kStamps[i])
                            .arg(i));
    }
    void cleanup() { c_.reset(); }

    void range_data() {
        testbackends::addColumn();
        QTest::addColumn<QDate>("from");
        QTest::addColumn<QDate>("to");
        QTest::addColumn<QStringList>("removed");
        for (const QString& b : testbackends::here()) {
            testbackends::newRow(b, QStringLiteral("one day: its rows in every form and the following midnight"))
                << QDate(2026, 10, 5) << QDate(2026, 10, 5)
                << QStringList{QStringLiteral("2026-10-05"),
                               QStringLiteral("2026-10-05T00:00:00"),
                               QStringLiteral("2026-10-05 12:00:00"),
                               QStringLiteral("2026-10-05T12:00"),
                               QStringLiteral("2026-10-05 23:59:59.999"),
                               QStringLiteral("2026-10-05T23:30:00+08:00"),
                               QStringLiteral("2026-10-05T08:00:00Z"),
                               QStringLiteral("2026-10-06"),
                               QStringLiteral("2026-10-06 00:00:00"),
                               QStringLiteral("2026-10-06T00:00:00.000")};
            testbackends::newRow(b, QStringLiteral("the following day"))
                << QDate(2026, 10, 6) << QDate(2026, 10, 6)
                << QStringList{QStringLiteral("2026-10-06"),
                               QStringLiteral("2026-10-06 00:00:00"),
                               QStringLiteral("2026-10-06T00:00:00.000"),
                               QStringLiteral("2026-10-06 00:00:00.001"),
                               QStringLiteral("2026-10-06 12:00:00"),
                               QStringLiteral("2026-10-06T12:00:00"),
                               QStringLiteral("2026-10-06T01:00:00-02:00"),
                               QStringLiteral("2026-10-07 00:00:00")};
            QStringList three = kStamps;
            three.removeAll(QStringLiteral("2026-10-07T00:00:01"));
            testbackends::newRow(b, QStringLiteral("three days, the middle one taken whole"))
                << QDate(2026, 10, 4) << QDate(2026, 10, 6) << three;
            testbackends::newRow(b, QStringLiteral("start after the day after the end"))
                << QDate(2026, 10, 7) << QDate(2026, 10, 5) << QStringList{};
        }
    }

    void range() {
        QFETCH(QDate, from);
        QFETCH(QDate, to);
        QFETCH(QStringList, removed);
        QString p = props();
        qint64 counted = 0;
        if (from > to) {
            // The dialog refuses a reversed range; the ledger, sent such a statement, removes nothing.
            ledger::exesql(p, QStringLiteral("Delete from t_log Where FDate>='%1' and FDate<='%2'")
                                  .arg(logclear::dateLiteral(from), logclear::dateLiteral(to.addDays(1))));
        } else {
            counted = logclear::send(logclear::Choice{false, from, to}, p);
        }

        QStringList expected;
        for (const QString& s : kStamps)
            if (!removed.contains(s)) expected << s;
        QSqlQuery q(c_->database());
        // The stamped rows; the clearing's own row is the trail's.
        QVERIFY(
            q.exec(QStringLiteral("SELECT FDescription FROM t_log WHERE FFunctionID = 'test' ORDER BY FDescription")));
        QStringList left;
        while (q.next()) left << kStamps[q.value(0).toString().toInt()];
        std::sort(left.begin(), left.end());
        std::sort(expected.begin(), expected.end());
        QCOMPARE(left, expected);
        if (from <= to) QCOMPARE(counted, qint64(kStamps.size() - expected.size()));
    }

    // The range still searches the index on FDate rather than reading the whole log.
    void rangeSearchesTheIndex() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        const QString sql = ledger::adaptStatement(
            host::Backend::SQLite,
            logclear::buildStatement(logclear::Choice{false, QDate(2026, 10, 5), QDate(2026, 10, 5)}));
        // Run on the company's own handle, rolled back: SQLite counts the steps
        // of every full scan of a table the statement made; a search of the
        // index makes none.
        const QVariant h = c_->database().driver()->handle();
        QVERIFY(h.isValid() && qstrcmp(h.typeName(), "sqlite3*") == 0);
        sqlite3* db = *static_cast<sqlite3* const*>(h.constData());
        QCOMPARE(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        const QByteArray text = sql.toUtf8();
        QCOMPARE(sqlite3_prepare_v2(db, text.constData(), int(text.size()), &st, nullptr), SQLITE_OK);
        const int rc = sqlite3_step(st);
        const int fullScanSteps = sqlite3_stmt_status(st, SQLITE_STMTSTATUS_FULLSCAN_STEP, 0);
        const int removed = sqlite3_changes(db);
        sqlite3_finalize(st);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        QCOMPARE(rc, SQLITE_DONE);
        QVERIFY(removed > 0);
        QCOMPARE(fullScanSteps, 0);
    }

    // Other statements pass as they stand: a bound that is no ISO point in time,
    // and a statement with more than the range.
    void otherStatementsUnchanged_data() {
        QTest::addColumn<QString>("sql");
        QTest::newRow("not a day") << QStringLiteral(
            "Delete from t_log Where FDate>='2026-13-45' and FDate<='2026-10-06'");
        QTest::newRow("a locale's date") << QStringLiteral(
            "Delete from t_log Where FDate>='05.10.2026' and FDate<='06.10.2026'");
        QTest::newRow("a further condition")
            << QStringLiteral("Delete from t_log Where FDate>='2026-10-05' and FDate<='2026-10-06' and FUserID=1");
        QTest::newRow("another table") << QStringLiteral(
            "Delete from t_other Where FDate>='2026-10-05' and FDate<='2026-10-06'");
    }
    void otherStatementsUnchanged() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        QFETCH(QString, sql);
        QCOMPARE(ledger::adaptStatement(host::Backend::SQLite, sql), sql);
    }
};

QTEST_MAIN(TstLogForms)
#include "tst_log_forms.moc"
