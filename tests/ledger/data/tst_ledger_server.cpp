// The ledger's company database, de-posting, statements and function lock on
// PostgreSQL through ODBC.

#include "host/failure.h"
#include "ledger/billinfo.h"
#include "ledger/demo.h"
#include "ledger/session.h"
#include "ledgercheck.h"
#include "lockcheck.h"
#include "tests/support/pgtest.h"

#include <QtTest>

using namespace ledgercheck;

namespace {

using ledgercheck::failureNumber;

// Only the connection string varies; the user is fixed, so a caller can run ledger calls that take
// a props string against the database of its choice.
QString props(const QString& connection) {
    ledger::Session s;
    s.connectionString = connection;
    s.userName = QStringLiteral("administrator");
    s.userId = 1;
    return ledger::makePropsString(s);
}

void exec(host::Connection& c, const QString& sql) { ledger::execSql(c, sql, QStringLiteral("test")); }

}  // namespace

// Each test works on databases of its own, so no test depends on rows, triggers or locks that
// another one left.
class TestLedgerServer : public QObject {
    Q_OBJECT

    struct Company {
        // Kept beside the open connection because exesql() needs the string itself to build its
        // props.
        QString connection;
        host::ConnectionRef c;
    };
    // Seed, year and `today` are all fixed, never read from the clock, so two calls with the same
    // arguments must fill two databases alike; demoOnServer() relies on this.
    Company demo(int vouchers, uint64_t seed, int period) {
        Company out;
        out.connection = pgtest::freshDatabase();
        out.c = host::Connection::open(out.connection);
        ledger::DemoOptions o;
        o.vouchers = vouchers;
        o.seed = seed;
        o.year = 2026;
        o.period = period;
        o.logEntries = 300;
        o.today = QDate(2026, 7, 20);
        ledger::fillDemoCompany(*out.c, o);
        return out;
    }

private slots:
    // Qt Test calls this before each test function and each data row, so without a server every
    // one is reported as skipped, not failed.
    void init() {
        if (!pgtest::available()) QSKIP("no PostgreSQL test server");
    }

    void demoOnServer() {
        Company a = demo(300, 21, 7), b = demo(300, 21, 7);
        QVERIFY(ledger::checkInvariant(*a.c).isEmpty());
        QCOMPARE(dumpTables(*a.c), dumpTables(*b.c));
        // At least one log row must fall exactly on midnight.
        QCOMPARE(scalar(*a.c, QStringLiteral("SELECT COUNT(*) FROM t_log WHERE CAST(FDate AS TIME) = '00:00:00'")) > 0,
                 true);
    }

    void unpostByFilter_data() {
        QTest::addColumn<int>("vouchers");
        QTest::addColumn<int>("seed");
        QTest::addColumn<int>("period");
        QTest::newRow("seed 3, period 6") << 1500 << 3 << 6;
        QTest::newRow("seed 8, period 12") << 1500 << 8 << 12;
        QTest::newRow("seed 13, period 1") << 400 << 13 << 1;
    }
    void unpostByFilter() {
        QFETCH(int, vouchers);
        QFETCH(int, seed);
        QFETCH(int, period);
        Company co = demo(vouchers, uint64_t(seed), period);
        QVERIFY(runAndCheck(*co.c, false) > 0);
        // A second run with the same flag must find nothing left. The run with `true` after it
        // still finds work, so the first pair must not have touched its vouchers.
        QCOMPARE(runAndCheck(*co.c, false), 0);
        QVERIFY(runAndCheck(*co.c, true) > 0);
        QCOMPARE(runAndCheck(*co.c, true), 0);
    }

    void failureLeavesEverything_data() {
        QTest::addColumn<QString>("event");
        // The text serves twice: whole in CREATE TRIGGER, and its last word as the table in DROP
        // TRIGGER. "BEFORE UPDATE ON t_Balance" gives "t_Balance", so the table name must stay
        // last.
        QTest::newRow("balance update") << QStringLiteral("BEFORE UPDATE ON t_Balance");
        QTest::newRow("flag update") << QStringLiteral("BEFORE UPDATE ON t_Voucher");
        QTest::newRow("log row") << QStringLiteral("BEFORE INSERT ON t_log");
    }
    void failureLeavesEverything() {
        QFETCH(QString, event);
        Company co = demo(800, 5, 4);
        exec(*co.c, QStringLiteral("CREATE FUNCTION t_injected() RETURNS trigger LANGUAGE plpgsql AS "
                                   "$$ BEGIN RAISE EXCEPTION 'injected failure'; END $$"));
        // A row trigger fires only when a row is really touched, so the demo company must give the
        // run at least one such row in each case.
        exec(*co.c, QStringLiteral("CREATE TRIGGER t_injected %1 FOR EACH ROW EXECUTE FUNCTION t_injected()").arg(event));
        const QString before = dumpTables(*co.c);
        QString text;
        QVERIFY(failureNumber([&] { ledger::unpostByFilter(*co.c, {}); }, &text) != 0);
        // Any other error would also give a nonzero number; the text proves that the trigger
        // stopped the run.
        QVERIFY2(text.contains(QLatin1String("injected failure")), qPrintable(text));
        QCOMPARE(dumpTables(*co.c), before);
        exec(*co.c, QStringLiteral("DROP TRIGGER t_injected ON %1").arg(event.section(QLatin1Char(' '), -1)));
        // The same connection must work again once the trigger is gone, so the failed run may not
        // leave it in an aborted transaction.
        QVERIFY(runAndCheck(*co.c, false) > 0);
    }

    void exesql_data() {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<bool>("fails");
        QTest::newRow("truncate") << QStringLiteral("Truncate Table t_log") << false;
        QTest::newRow("range delete") << QStringLiteral("Delete from t_log Where FDate>='2026-07-01T00:00:00' and "
                                                        "FDate<='2026-07-02T00:00:00'")
                                      << false;
        QTest::newRow("no such table") << QStringLiteral("Truncate Table t_nothing") << true;
        // There is no month 13, so PostgreSQL refuses the literal and no row may go.
        QTest::newRow("not a date") << QStringLiteral("Delete from t_log Where FDate>='2026-13-45'") << true;
    }
    void exesql() {
        QFETCH(QString, sql);
        QFETCH(bool, fails);
        Company co = demo(5, 1, 7);
        const qlonglong all = scalar(*co.c, QStringLiteral("SELECT COUNT(*) FROM t_log"));
        // The bounds must match the "range delete" row, both ends included: with 300 rows and 12
        // in the range, 288 must be left.
        const qlonglong inRange = scalar(*co.c, QStringLiteral("SELECT COUNT(*) FROM t_log WHERE FDate >= "
                                                               "'2026-07-01T00:00:00' AND FDate <= '2026-07-02T00:00:00'"));
        const int32_t number = failureNumber([&] { ledger::exesql(props(co.connection), sql); });
        const qlonglong left = scalar(*co.c, QStringLiteral("SELECT COUNT(*) FROM t_log"));
        if (fails) {
            QVERIFY(number != 0);
            QCOMPARE(left, all);
        } else {
            QCOMPARE(number, 0);
            // The match is case-sensitive, and any other statement that succeeds is taken to
            // delete exactly the counted range.
            QCOMPARE(left, sql.startsWith(QLatin1String("Truncate")) ? 0 : all - inRange);
        }
    }

    void lockAcrossProcesses() { lockcheck::acrossProcesses(pgtest::freshDatabase(), 15000); }
    void lockWithinOneProcess() { lockcheck::withinOneProcess(pgtest::freshDatabase()); }
};

QTEST_GUILESS_MAIN(TestLedgerServer)
#include "tst_ledger_server.moc"
