// The ledger's company database and data components on SQLite files and on
// PostgreSQL through ODBC, the backend a data row.

#include "host/components.h"
#include "host/failure.h"
#include "host/object.h"
#include "host/process.h"
#include "ledger/attrs.h"
#include "ledger/billinfo.h"
#include "ledger/demo.h"
#include "ledger/preview.h"
#include "ledger/register.h"
#include "ledger/session.h"
#include "ledger/unpostpass.h"
#include "ledgercheck.h"
#include "tests/support/backends.h"
#include "tests/support/pgtest.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace ledgercheck;

namespace {

using ledgercheck::failureNumber;

// Opens a company file by its path through the ledger's own connection string. The tests use this
// connection to look at what a run or a component did to the file, so it must name the same path
// that was given to them.
host::ConnectionRef openCompany(const QString& path) {
    return host::Connection::open(ledger::sqliteConnectionString(path));
}

// Only the connection string varies between tests; the user, account and subsystem fields are
// fixed. A component gets this string and nothing else from the test, so whatever it does must
// reach the company through the connection named here.
QString props(const QString& connection) {
    ledger::Session s;
    s.connectionString = connection;
    s.userName = QStringLiteral("administrator");
    s.userId = 1;
    s.acctId = QStringLiteral("demo");
    s.acctName = QStringLiteral("演示公司");
    s.subId = QStringLiteral("GL");
    s.setupType = QStringLiteral("demo");
    return ledger::makePropsString(s);
}

// A filter as the tool builds it: a ValueDictionary-like object.
class Filter : public host::Dispatch {
public:
    // GetValue takes a key and a default. The key bAdjustVoucher, in any letter case, gives the
    // flag, and every other key gives the caller's second argument back, so a caller must pass
    // both. The lambda holds this, so the method lives only as long as the object.
    explicit Filter(bool adjust) : adjust_(adjust) {
        addMethod(QStringLiteral("GetValue"), [this](host::Args& a) {
            return a[0].value().toText().compare(QLatin1String("bAdjustVoucher"), Qt::CaseInsensitive) == 0
                       ? host::Variant(adjust_)
                       : a[1].value();
        });
    }

private:
    bool adjust_;
};

void exec(host::Connection& c, const QString& sql) { ledger::execSql(c, sql, QStringLiteral("test")); }

// A posted voucher of the current period alone on an account of its own: the
// run empties that account's balance row.
void addLoneVoucher(host::Connection& c) {
    // The year and period are read from the company, not fixed, so that the voucher falls into the
    // current selection whatever options the company was made with.
    const int y = ledger::currentYear(c), p = ledger::currentPeriod(c);
    // Account 900 is used by nothing but this voucher's entries and balance row.
    // failureLeavesEverything counts the balance rows of that number at its end, so the two must
    // stay in step.
    exec(c, QStringLiteral("INSERT INTO t_Account (FAccountID, FNumber, FName) VALUES (900, '9999', 'lone')"));
    // FPosted 1 and FAdjust 0 put the voucher into the current selection. Each %1 is replaced by
    // the same year, so with year 2026 and period 3 the row holds 2026, 3 and the date 2026-01-01;
    // the date does not follow the period.
    exec(c,
         QStringLiteral("INSERT INTO t_Voucher (FVoucherID, FYear, FPeriod, FAdjust, FGroupID, FNumber, FDate, "
                        "FPosted, FPosterID, FExplanation) VALUES (900000, %1, %2, 0, 1, 90000, '%1-01-01', 1, 1, 'x')")
             .arg(y)
             .arg(p));
    // One entry on each side of the same account with the same amount, so the voucher balances by
    // itself. There is no column list, so the values depend on the table's column order; the last
    // 0 is the write-off flag, which lets the run de-post the voucher.
    exec(c, QStringLiteral(
                "INSERT INTO t_VoucherEntry VALUES (900000, 1, 900, 1, 12345, 0), (900000, 2, 900, 0, 12345, 0)"));
    // The balance row holds exactly what the two entries add, 12345 on each side. Taking the
    // voucher out leaves 0 and 0, and a row emptied like that is deleted, which gives the trigger
    // on DELETE a statement to fire on.
    exec(c, QStringLiteral("INSERT INTO t_Balance VALUES (900, %1, %2, 0, 12345, 12345)").arg(y).arg(p));
}

// The result rows of a request, field by field.
QList<QList<int32_t>> resultRows(host::MemoryRecordSet& rs) {
    // The rows keep the order of the record set, so comparing two of these lists also compares the
    // order. Each field must fit intValue, and the first one is the voucher id, which
    // dryRunTakesEachVouchersEntries relies on. The walk moves the set's cursor and leaves it at
    // the end.
    QList<QList<int32_t>> rows;
    for (rs.moveFirst(); !rs.eof(); rs.moveNext()) {
        QList<int32_t> row;
        for (int i = 0; i < rs.fieldCount(); ++i) row << rs.intValue(i);
        rows << row;
    }
    return rows;
}

}  // namespace

// Each test makes companies of its own, so a run in one cannot disturb another. What the tests
// share is the temporary directory, the file counter, the component registration and the process
// attributes. A test with a backend column runs once for each row that its _data function added,
// and that function adds rows only for the backends this run covers.
class TestLedgerData : public QObject {
    Q_OBJECT

private:
    // Deleted with all its company files when the test object goes.
    QTemporaryDir dir_;
    // Counted up before use, so the first file is company1.db. It goes on across tests and data
    // rows, so no name comes twice; that matters because createDemoCompany refuses a file that
    // exists. newPath only makes the name, not the file.
    int serial_ = 0;
    QString newPath() { return dir_.filePath(QStringLiteral("company%1.db").arg(++serial_)); }

    // A new SQLite demo company of 300 vouchers, opened: the one the tests of
    // unsound stored values spoil.
    host::ConnectionRef unsoundValueCompany() {
        // The seed is fixed, so each call gives the same vouchers. Year and period are left at
        // their defaults, which is why the callers ask UnpostSelection for the current period and
        // don't write it out.
        const QString path = newPath();
        ledger::DemoOptions o;
        o.vouchers = 300;
        o.seed = 9;
        ledger::createDemoCompany(path, o);
        return openCompany(path);
    }

    // The connection string is kept beside the open connection because the component tests must
    // hand the string on. The summary holds the counts that the demo maker reported, from which
    // the tests work out what a run should do.
    struct Company {
        QString connection;
        host::ConnectionRef c;
        ledger::DemoSummary made;
    };
    // A demo company on `backend`: a new SQLite file, or a fresh database on the server.
    Company demo(const QString& backend, const ledger::DemoOptions& o) {
        Company out;
        // On the server the database exists first and is filled through the open connection. On
        // SQLite createDemoCompany makes the file itself, so the connection can be opened only
        // afterwards. Both ways end with the same three fields set.
        if (backend == testbackends::kPostgresql) {
            out.connection = pgtest::freshDatabase();
            out.c = host::Connection::open(out.connection);
            out.made = ledger::fillDemoCompany(*out.c, o);
        } else {
            const QString path = newPath();
            out.made = ledger::createDemoCompany(path, o);
            out.connection = ledger::sqliteConnectionString(path);
            out.c = openCompany(path);
        }
        return out;
    }
    // The options of the server's demo companies.
    static ledger::DemoOptions serverDemo(int vouchers, uint64_t seed, int period) {
        // Year, today and the number of log entries are fixed, so the data does not depend on the
        // day the tests run. With today at 2026-07-20 the log also covers the first of July, which
        // exesql needs. Several tests use these options on SQLite too, to have one company shape
        // on both backends.
        ledger::DemoOptions o;
        o.vouchers = vouchers;
        o.seed = seed;
        o.year = 2026;
        o.period = period;
        o.logEntries = 300;
        o.today = QDate(2026, 7, 20);
        return o;
    }

private slots:
    // Runs once before the tests; if it fails, Qt Test runs none of them. The registration must
    // come first because the component tests create their objects by name.
    void initTestCase() {
        QVERIFY(dir_.isValid());
        ledger::registerDataComponents();
    }
    // Runs after each test function and each data row. It drops the props string that glData
    // publishes for the whole process, so that a later test starts with nothing published.
    void cleanup() { ledger::attrs::clearAll(); }

    // Companies a and b are made from the same options and must be equal table for table; c
    // differs only in its seed and must differ in content. The checks after that are on a, whose
    // year, period and today are set here, so the expected values can be written out.
    void demoCompany() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        const QString a = newPath(), b = newPath(), c = newPath();
        ledger::DemoOptions o;
        o.vouchers = 800;
        o.seed = 11;
        o.year = 2026;
        o.period = 7;
        o.today = QDate(2026, 7, 20);
        const ledger::DemoSummary s = ledger::createDemoCompany(a, o);
        ledger::createDemoCompany(b, o);
        o.seed = 12;
        ledger::createDemoCompany(c, o);
        QCOMPARE(s.vouchers, 800);
        QVERIFY(s.currentPosted > 0 && s.adjustPosted > 0);

        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(a).constData(), &st), 0);
        // The mask drops the file type bits and keeps the permissions: a regular file with mode
        // 0100600 gives 0600, read and write for the owner and nothing for anyone else.
        QCOMPARE(st.st_mode & 0777, 0600u);

        auto ca = openCompany(a), cb = openCompany(b), cc = openCompany(c);
        QCOMPARE(dumpTables(*ca), dumpTables(*cb));  // same seed, same company
        QVERIFY(dumpTables(*ca) != dumpTables(*cc));
        // checkInvariant returns the list of broken rules, so an empty list means that the company
        // holds together.
        QVERIFY(ledger::checkInvariant(*ca).isEmpty());
        QVERIFY(ledger::checkInvariant(*cc).isEmpty());

        QCOMPARE(ledger::currentYear(*ca), 2026);
        QCOMPARE(ledger::currentPeriod(*ca), 7);
        QCOMPARE(scalar(*ca, QStringLiteral("SELECT COUNT(*) FROM t_VoucherGroup")), 4);
        QCOMPARE(scalar(*ca, QStringLiteral("SELECT FAdministrator FROM t_User WHERE FName = 'administrator'")), 1);
        // Some log rows must lie exactly on midnight. They are the edge case for deletes by date
        // range, whose bounds are midnights.
        QCOMPARE(scalar(*ca, QStringLiteral("SELECT COUNT(*) FROM t_log WHERE FDate LIKE '%T00:00:00'")) > 0, true);
        // The log spans 90 days ending today: from 22 April to 20 July 2026, both included. The
        // upper bound is the midnight after today and is itself excluded, so any time on 20 July
        // passes. ISO dates compare correctly as text.
        QCOMPARE(scalar(*ca, QStringLiteral("SELECT COUNT(*) FROM t_log WHERE FDate < '2026-04-22T00:00:00' "
                                            "OR FDate >= '2026-07-21T00:00:00'")),
                 0);
        // Unposted vouchers may occur only in the current period or among the adjusting ones. An
        // unposted voucher in an earlier ordinary period would make this count more than 0.
        QCOMPARE(scalar(*ca, QStringLiteral("SELECT COUNT(*) FROM t_Voucher WHERE FPosted = 0 AND NOT "
                                            "((FYear = 2026 AND FPeriod = 7 AND FAdjust = 0) OR FAdjust = 1)")),
                 0);
        // The summary's count is checked against the stored rows, because other tests take their
        // expected numbers from the summary without counting again.
        QCOMPARE(s.currentPosted, int(scalar(*ca, QStringLiteral("SELECT COUNT(*) FROM t_Voucher WHERE FPosted = 1 "
                                                                 "AND FYear = 2026 AND FPeriod = 7 AND FAdjust = 0"))));
        // Some posted vouchers must be written off, so that runs have something to keep, but fewer
        // than one in eight. The division is in whole numbers: with 100 posted the limit is 12, so
        // at most 11 may be written off.
        QVERIFY(s.currentWrittenOff > 0 && s.currentWrittenOff < s.currentPosted / 8);
        QSqlQuery q(ca->database());
        QVERIFY(q.exec(QStringLiteral("PRAGMA journal_mode")) && q.next());
        QCOMPARE(q.value(0).toString(), QStringLiteral("wal"));
    }

    void demoRefusesExistingFile() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        // newPath gives a name with no file behind it, so the test makes the file. The inner block
        // closes it, which puts the text on disk before the demo maker is tried on it.
        const QString path = newPath();
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("keep me");
        }
        ledger::DemoOptions o;
        o.vouchers = 10;
        // failureNumber runs the callable and gives the number of the failure it raised, or 0 if
        // there was none. Reading the file afterwards shows that the refusal came before anything
        // was written.
        QVERIFY(failureNumber([&] { ledger::createDemoCompany(path, o); }) != 0);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("keep me"));
        // A link to an existing file is refused too, and nothing is written through it.
        const QString link = newPath();
        QVERIFY(QFile::link(path, link));
        QVERIFY(failureNumber([&] { ledger::createDemoCompany(link, o); }) != 0);
        // Seven bytes is the length of "keep me". The size is asked of the target, not of the
        // link, since the target is what a write through the link would have changed.
        QCOMPARE(QFileInfo(path).size(), 7);
    }

    void demoOnServer() {
        GL_REQUIRE_BACKEND(testbackends::kPostgresql);
        // Two fresh databases filled from the same seed must come out equal. This is the server's
        // counterpart of the comparison in demoCompany.
        Company a = demo(testbackends::kPostgresql, serverDemo(300, 21, 7));
        Company b = demo(testbackends::kPostgresql, serverDemo(300, 21, 7));
        QVERIFY(ledger::checkInvariant(*a.c).isEmpty());
        QCOMPARE(dumpTables(*a.c), dumpTables(*b.c));
        // The cast takes the time of day out of the date column. The SQLite check of the same rule
        // matches the end of the date's text instead.
        QCOMPARE(scalar(*a.c, QStringLiteral("SELECT COUNT(*) FROM t_log WHERE CAST(FDate AS TIME) = '00:00:00'")) > 0,
                 true);
    }

    // The adjust column says which selection runs first; unpostByFilter then runs the other one as
    // well. So two rows that differ only in it check both orders on the same company.
    void unpostByFilter_data() {
        testbackends::addColumn();
        QTest::addColumn<int>("vouchers");
        QTest::addColumn<int>("seed");
        QTest::addColumn<int>("period");
        QTest::addColumn<bool>("adjust");
        const QString& lite = testbackends::kSqlite;
        if (testbackends::runs(lite)) {
            // With no vouchers both selections are empty: the run must succeed and return 0, not
            // fail.
            testbackends::newRow(lite, QStringLiteral("empty ledger")) << 0 << 1 << 5 << false;
            testbackends::newRow(lite, QStringLiteral("small, current")) << 60 << 2 << 5 << false;
            testbackends::newRow(lite, QStringLiteral("small, adjusting")) << 60 << 2 << 5 << true;
            testbackends::newRow(lite, QStringLiteral("seed 7, current")) << 3000 << 7 << 9 << false;
            testbackends::newRow(lite, QStringLiteral("seed 7, adjusting")) << 3000 << 7 << 9 << true;
            testbackends::newRow(lite, QStringLiteral("seed 42, period 1")) << 2000 << 42 << 1 << false;
            // Period 12: the adjusting vouchers share the period number with the current ones.
            testbackends::newRow(lite, QStringLiteral("seed 5, period 12, current")) << 2000 << 5 << 12 << false;
            testbackends::newRow(lite, QStringLiteral("seed 5, period 12, adjusting")) << 2000 << 5 << 12 << true;
        }
        const QString& pg = testbackends::kPostgresql;
        if (testbackends::runs(pg)) {
            testbackends::newRow(pg, QStringLiteral("seed 3, period 6")) << 1500 << 3 << 6 << false;
            testbackends::newRow(pg, QStringLiteral("seed 8, period 12")) << 1500 << 8 << 12 << false;
            testbackends::newRow(pg, QStringLiteral("seed 13, period 1")) << 400 << 13 << 1 << false;
            testbackends::newRow(pg, QStringLiteral("seed 5, period 12, adjusting")) << 2000 << 5 << 12 << true;
        }
    }
    void unpostByFilter() {
        GL_FETCH_BACKEND(backend);
        QFETCH(int, vouchers);
        QFETCH(int, seed);
        QFETCH(int, period);
        QFETCH(bool, adjust);
        const bool server = backend == testbackends::kPostgresql;
        ledger::DemoOptions o;
        if (server) {
            o = serverDemo(vouchers, uint64_t(seed), period);
        } else {
            o.vouchers = vouchers;
            o.seed = uint64_t(seed);
            o.year = 2026;
            o.period = period;
        }
        Company co = demo(backend, o);
        // What each selection de-posts: its posted vouchers but those with an entry in write-off.
        const auto dePostable = [&co](bool adjusting) {
            return adjusting ? co.made.adjustPosted - co.made.adjustWrittenOff
                             : co.made.currentPosted - co.made.currentWrittenOff;
        };
        // Without this a demo company with nothing to de-post would pass every comparison as 0
        // against 0. Small ledgers are let off, since they may well have no such voucher.
        if (vouchers > 100) QVERIFY(dePostable(adjust) > 0);
        // runAndCheck makes one run, checks it and returns how many vouchers it de-posted. A
        // failed check inside a helper leaves only the helper, so the test has to ask
        // currentTestFailed and stop, or it would go on with a meaningless number.
        const int first = runAndCheck(*co.c, adjust);
        if (QTest::currentTestFailed()) return;
        QCOMPARE(first, dePostable(adjust));
        // Again: only the written-off ones are still posted, and come back with code 1.
        QCOMPARE(runAndCheck(*co.c, adjust), 0);
        // The other selection afterwards is untouched by the first and works on its own.
        const int other = runAndCheck(*co.c, !adjust);
        if (QTest::currentTestFailed()) return;
        QCOMPARE(other, dePostable(!adjust));
        // On the server the second selection must also have had work to do, and repeating it must
        // de-post nothing more.
        if (server) {
            QVERIFY(other > 0);
            QCOMPARE(runAndCheck(*co.c, !adjust), 0);
        }
    }

    void unpostOnAnOlderFile() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        // A company made before the write-off index existed works the same.
        const QString path = newPath();
        ledger::DemoOptions o;
        o.vouchers = 800;
        o.seed = 31;
        ledger::createDemoCompany(path, o);
        auto c = openCompany(path);
        // There is no IF EXISTS, so the statement fails if new companies stop having this index.
        // That keeps the test from passing without having removed anything.
        exec(*c, QStringLiteral("DROP INDEX ix_VoucherEntry_WrittenOff"));
        // A posted voucher without entries is taken too (and changes no balance).
        exec(*c, QStringLiteral("INSERT INTO t_Voucher (FVoucherID, FYear, FPeriod, FAdjust, FGroupID, FNumber, FDate, "
                                "FPosted, FPosterID) SELECT MAX(v.FVoucherID) + 1, y.FValue, p.FValue, 0, 1, 99999, "
                                "'2026-01-01', 1, 1 FROM t_Voucher v, t_SystemProfile y, t_SystemProfile p WHERE "
                                "y.FKey = 'CurrentYear' AND p.FKey = 'CurrentPeriod'"));
        // A group renumbered: its numbers run against the order of the ids, and
        // the result rows still come by group and number.
        exec(*c, QStringLiteral("UPDATE t_Voucher SET FNumber = 1000000 - FNumber WHERE FGroupID = 1"));
        // The two runs work on the changed company. Within group 1, numbers 1 and 2 now read
        // 999999 and 999998, so sorting by number reverses what sorting gave before the change.
        QVERIFY(runAndCheck(*c, false) > 0);
        QVERIFY(runAndCheck(*c, true) > 0);
    }

    void unpostThroughTheComponent() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        const QString path = newPath();
        ledger::DemoOptions o;
        o.vouchers = 500;
        o.seed = 3;
        ledger::createDemoCompany(path, o);
        auto c = openCompany(path);
        // Counted before the run, because the run clears the flag being counted. Written-off
        // vouchers are included on purpose: the result has a row for each selected voucher, also
        // for those that stay posted.
        const qlonglong posted = scalar(
            *c,
            QStringLiteral(
                "SELECT COUNT(*) FROM t_Voucher v, t_SystemProfile y, t_SystemProfile p WHERE y.FKey = 'CurrentYear' "
                "AND p.FKey = 'CurrentPeriod' AND v.FYear = y.FValue AND v.FPeriod = p.FValue AND v.FAdjust = 0 "
                "AND v.FPosted = 1"));
        const host::ObjectRef vu = host::createObject(QStringLiteral("wqnglvoucher.voucherupdate"));
        // The arguments are passed by reference, so they have to be named variables that outlive
        // the call. The false filter picks the current period, and the third argument is left
        // empty.
        host::Variant p(props(ledger::sqliteConnectionString(path))),
            f(host::ObjectRef(std::make_shared<Filter>(false))), extra;
        const host::Variant result = host::call(vu, QStringLiteral("UnPostByFilter"),
                                                {host::Arg::byRef(p), host::Arg::byRef(f), host::Arg::byRef(extra)});
        // The result arrives as a general object. The cast gives null if it is no record set, so
        // it is checked before its rows are counted.
        auto rs = std::dynamic_pointer_cast<host::RecordSet>(result.toObject());
        QVERIFY(rs);
        QCOMPARE(qlonglong(rs->recordCount()), posted);
        // A run writes one log row under this function id. A count of exactly 1 also shows that
        // the demo log has none of its own. After the refused call below the count must still be
        // 1.
        QCOMPARE(scalar(*c, QStringLiteral("SELECT COUNT(*) FROM t_log WHERE FFunctionID = 'Gl0407'")), 1);
        QVERIFY(ledger::checkInvariant(*c).isEmpty());
        // A filter that is no object is refused before anything happens.
        host::Variant bad(QStringLiteral("x"));
        QVERIFY(failureNumber([&] {
                    host::call(vu, QStringLiteral("UnPostByFilter"),
                               {host::Arg::byRef(p), host::Arg::byRef(bad), host::Arg::byRef(extra)});
                }) != 0);
        QCOMPARE(scalar(*c, QStringLiteral("SELECT COUNT(*) FROM t_log WHERE FFunctionID = 'Gl0407'")), 1);
    }

    // A failure injected by a trigger (in each backend's own syntax) into each statement of the run.
    void failureLeavesEverything_data() {
        // Each trigger text holds the timing, the event and the table; the test adds the rest in
        // the backend's syntax. The table must stay the last word, since the server branch cuts it
        // out again to drop the trigger.
        testbackends::addColumn();
        QTest::addColumn<QString>("trigger");
        const QString& lite = testbackends::kSqlite;
        if (testbackends::runs(lite)) {
            testbackends::newRow(lite, QStringLiteral("balance update"))
                << QStringLiteral("BEFORE UPDATE ON t_Balance");
            testbackends::newRow(lite, QStringLiteral("flag update")) << QStringLiteral("BEFORE UPDATE ON t_Voucher");
            // This row needs a run that empties a balance row, which the lone voucher guarantees.
            // That voucher is added on SQLite only, so the server's rows below have no delete
            // case.
            testbackends::newRow(lite, QStringLiteral("emptied balance delete"))
                << QStringLiteral("BEFORE DELETE ON t_Balance");
            testbackends::newRow(lite, QStringLiteral("log row")) << QStringLiteral("BEFORE INSERT ON t_log");
        }
        const QString& pg = testbackends::kPostgresql;
        if (testbackends::runs(pg)) {
            testbackends::newRow(pg, QStringLiteral("balance update")) << QStringLiteral("BEFORE UPDATE ON t_Balance");
            testbackends::newRow(pg, QStringLiteral("flag update")) << QStringLiteral("BEFORE UPDATE ON t_Voucher");
            testbackends::newRow(pg, QStringLiteral("log row")) << QStringLiteral("BEFORE INSERT ON t_log");
        }
    }
    void failureLeavesEverything() {
        GL_FETCH_BACKEND(backend);
        QFETCH(QString, trigger);
        const bool server = backend == testbackends::kPostgresql;
        ledger::DemoOptions o;
        if (server) {
            o = serverDemo(800, 5, 4);
        } else {
            o.vouchers = 1500;
            o.seed = 9;
            o.period = 3;
        }
        Company co = demo(backend, o);
        host::Connection& c = *co.c;
        if (server) {
            // PostgreSQL triggers call a function, so it must exist before the trigger. FOR EACH
            // ROW is written out because the default there is once per statement, which would fire
            // even when no row is touched.
            exec(c, QStringLiteral("CREATE FUNCTION t_injected() RETURNS trigger LANGUAGE plpgsql AS "
                                   "$$ BEGIN RAISE EXCEPTION 'injected failure'; END $$"));
            exec(
                c,
                QStringLiteral("CREATE TRIGGER t_injected %1 FOR EACH ROW EXECUTE FUNCTION t_injected()").arg(trigger));
        } else {
            addLoneVoucher(c);
            // RAISE(ABORT) undoes only the statement that fired the trigger and leaves the
            // transaction open. The steps before it are undone only if the run itself rolls back,
            // and that is what the comparison of the dumps checks.
            exec(c, QStringLiteral("CREATE TRIGGER t_injected %1 BEGIN SELECT RAISE(ABORT, 'injected failure'); END")
                        .arg(trigger));
        }
        // Taken after the lone voucher and the trigger are in place, so the run is the only thing
        // that could make the later dump differ.
        const QString before = dumpTables(c);
        ledger::UnpostRequest r;
        QString text;
        // The failure's text is checked too. Any other failure would also leave the tables
        // unchanged, and the test would then pass without the injected statement ever being
        // reached.
        QVERIFY(failureNumber([&] { ledger::unpostByFilter(c, r); }, &text) != 0);
        QVERIFY2(text.contains(QLatin1String("injected failure")), qPrintable(text));
        QCOMPARE(dumpTables(c), before);
        // The connection is fit for the next run once the cause is gone.
        if (server)
            exec(c, QStringLiteral("DROP TRIGGER t_injected ON %1").arg(trigger.section(QLatin1Char(' '), -1)));
        else
            exec(c, QStringLiteral("DROP TRIGGER t_injected"));
        // The same connection is used again, so a transaction left open by the failed run would
        // show here. On the server the trigger had to be dropped with its table's name, the last
        // word of the trigger text: "BEFORE UPDATE ON t_Balance" gives t_Balance.
        QVERIFY(runAndCheck(c, false) > 0);
        // The lone account's row went from 12345 on each side to 0 and must have been deleted, not
        // kept as an empty row.
        if (!server) QCOMPARE(scalar(c, QStringLiteral("SELECT COUNT(*) FROM t_Balance WHERE FAccountID = 900")), 0);
    }

    void twoRunsAtOnce() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        // Two processes de-post the same company at the same moment: neither
        // deadlocks; one takes the vouchers, the other finds only those kept.
        const QString path = newPath();
        ledger::DemoOptions o;
        o.vouchers = 6000;
        o.seed = 17;
        const ledger::DemoSummary made = ledger::createDemoCompany(path, o);
        const QString helper =
            QDir(qEnvironmentVariable("GLTOOL_BIN_DIR")).filePath(QStringLiteral("ledger_unpost_helper"));
        QProcess a, b;
        // Each helper opens the company and reports "ready" before either is told to go. Starting
        // a process takes far longer than a write to a pipe, so this handshake is what brings the
        // two runs close together.
        for (QProcess* p : {&a, &b}) {
            p->start(helper, {path});
            QVERIFY(p->waitForStarted(10000));
            QVERIFY(p->waitForReadyRead(20000));
            QCOMPARE(QString::fromUtf8(p->readLine()).trimmed(), QStringLiteral("ready"));
        }
        a.write("go\n");
        b.write("go\n");
        QVERIFY(a.waitForFinished(60000));
        QVERIFY(b.waitForFinished(60000));
        // Either process may come first, so the outputs are sorted before they are compared. The
        // line with "done 0" sorts ahead of one with any other count, because a count above 0 does
        // not begin with 0.
        QStringList outs = {QString::fromUtf8(a.readAll()).trimmed(), QString::fromUtf8(b.readAll()).trimmed()};
        outs.sort();
        const int deposted = made.currentPosted - made.currentWrittenOff;
        // Both lines report the same number kept: written-off vouchers stay posted after the first
        // run, so the second finds exactly those.
        QCOMPARE(outs, (QStringList{QStringLiteral("done 0 kept %1").arg(made.currentWrittenOff),
                                    QStringLiteral("done %1 kept %2").arg(deposted).arg(made.currentWrittenOff)}));
        auto c = openCompany(path);
        QVERIFY(ledger::checkInvariant(*c).isEmpty());
        // Two log rows: a run that de-posts nothing is logged as well.
        QCOMPARE(scalar(*c, QStringLiteral("SELECT COUNT(*) FROM t_log WHERE FFunctionID = 'Gl0407'")), 2);
    }

    void balanceMismatchIsRefused() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        const QString path = newPath();
        ledger::DemoOptions o;
        o.vouchers = 400;
        o.seed = 4;
        ledger::createDemoCompany(path, o);
        auto c = openCompany(path);
        // Removes the current period's balance row of the lowest account that has one. Posted
        // entries on that account then have no row to be taken from, and the run must fail, not
        // skip them or make a new row.
        exec(*c, QStringLiteral("DELETE FROM t_Balance WHERE FYear = %1 AND FPeriod = %2 AND FAdjust = 0 AND "
                                "FAccountID = (SELECT MIN(FAccountID) FROM t_Balance WHERE FYear = %1 AND "
                                "FPeriod = %2 AND FAdjust = 0)")
                     .arg(ledger::currentYear(*c))
                     .arg(ledger::currentPeriod(*c)));
        const QString before = dumpTables(*c);
        // The empty braces are a default request, which takes the current period and not the
        // adjusting vouchers. The row removed above belongs to that selection.
        QVERIFY(failureNumber([&] { ledger::unpostByFilter(*c, {}); }) != 0);
        QCOMPARE(dumpTables(*c), before);
    }

    // The selection's count, its preview and the run take the same vouchers,
    // row for row; also when the server hands the rows over in several pieces.
    void selectionCountsWhatTheRunTakes_data() {
        testbackends::addColumn();
        QTest::addColumn<int>("vouchers");
        for (const QString& b : {testbackends::kSqlite, testbackends::kPostgresql}) {
            if (!testbackends::runs(b)) continue;
            testbackends::newRow(b, QStringLiteral("period 12")) << 1500;
            testbackends::newRow(b, QStringLiteral("period 12, 5,000 selected")) << 12000;
        }
    }
    void selectionCountsWhatTheRunTakes() {
        GL_FETCH_BACKEND(backend);
        QFETCH(int, vouchers);
        // In period 12 the adjusting vouchers share the period number with the current ones. A
        // count, preview or run that ignored the adjust flag would take both kinds and disagree
        // with the others.
        Company co = demo(backend, serverDemo(vouchers, 11, 12));
        host::Connection& c = *co.c;
        // The order inside the loop matters: count and preview only read, while the run clears the
        // flags that they select by. The second pass still finds its vouchers, since the first run
        // took only the other selection.
        for (const bool adjust : {false, true}) {
            const ledger::UnpostSelection selection = ledger::UnpostSelection::current(c, adjust);
            const qlonglong selected = scalar(c, selection.countSql());
            QVERIFY(selected > 0);
            // The rows are copied into plain lists while the preview object still exists; it is a
            // temporary and is gone at the end of this statement.
            const auto previewed = resultRows(*ledger::previewUnpost(c, adjust).rows);
            QCOMPARE(qlonglong(previewed.size()), selected);
            ledger::UnpostRequest r;
            r.adjust = adjust;
            QCOMPARE(resultRows(*ledger::unpostByFilter(c, r)), previewed);
        }
    }

    // The dry run refuses what the run would refuse, with the same failure,
    // and neither changes anything: here the balance row of an entry of a
    // voucher that would lose its posting is missing.
    void dryRunRefusesWhatTheRunRefuses_data() {
        testbackends::addColumn();
        QTest::addColumn<bool>("adjust");
        for (const QString& b : {testbackends::kSqlite, testbackends::kPostgresql}) {
            if (!testbackends::runs(b)) continue;
            testbackends::newRow(b, QStringLiteral("current period")) << false;
            testbackends::newRow(b, QStringLiteral("adjusting period")) << true;
        }
    }
    void dryRunRefusesWhatTheRunRefuses() {
        GL_FETCH_BACKEND(backend);
        QFETCH(bool, adjust);
        Company co = demo(backend, serverDemo(2000, 5, 12));
        host::Connection& c = *co.c;
        // The text from where() refers to the voucher table as v, so each query that includes it
        // must give t_Voucher that alias.
        const ledger::UnpostSelection selection = ledger::UnpostSelection::current(c, adjust);
        QSqlQuery q(c.database());
        // Finds the first entry of the lowest voucher that would lose its posting. Vouchers with a
        // written-off entry are left out, because they stay posted and need no balance row, so a
        // row missing for them would cause no refusal.
        QVERIFY(q.exec(QStringLiteral("SELECT e.FAccountID, v.FPeriod FROM t_Voucher v JOIN t_VoucherEntry e ON "
                                      "e.FVoucherID = v.FVoucherID WHERE %1 AND NOT EXISTS (SELECT 1 FROM "
                                      "t_VoucherEntry w WHERE w.FVoucherID = v.FVoucherID AND w.FWrittenOff = 1) "
                                      "ORDER BY v.FVoucherID, e.FAccountID")
                           .arg(selection.where())));
        QVERIFY(q.next());
        const int account = q.value(0).toInt();
        const int period = q.value(1).toInt();
        // Only the first row was read, so the result is still open. It is closed before the same
        // connection deletes and runs.
        q.finish();
        // The condition on FAdjust matters in period 12, where an account can have a current and
        // an adjusting balance row with the same year and period. Only the tested selection's row
        // goes, so the other selection can still be previewed at the end.
        exec(c, QStringLiteral("DELETE FROM t_Balance WHERE FAccountID = %1 AND FYear = %2 AND FPeriod = %3 AND "
                               "FAdjust = %4")
                    .arg(account)
                    .arg(selection.year())
                    .arg(period)
                    .arg(adjust ? 1 : 0));
        const QString before = dumpTables(c);
        ledger::UnpostRequest r;
        r.adjust = adjust;
        QString runText, previewText;
        // The run goes first and is refused, and its rollback gives the preview the same data to
        // judge. That is why the two texts can be compared word for word.
        QCOMPARE(failureNumber([&] { ledger::unpostByFilter(c, r); }, &runText), ledger::unpost::kBalanceMissing);
        QCOMPARE(failureNumber([&] { ledger::previewUnpost(c, adjust); }, &previewText),
                 ledger::unpost::kBalanceMissing);
        QCOMPARE(previewText, runText);
        QCOMPARE(dumpTables(c), before);
        // The other selection does not need the row, and is previewed as before.
        const ledger::UnpostPreview other = ledger::previewUnpost(c, !adjust);
        QVERIFY(other.rows->recordCount() > 0);
    }

    // The dry run takes each voucher's outcome and the balance rows it needs
    // from that voucher's own entries, as the run does: a voucher without
    // entries is de-posted and needs no row; a voucher that keeps its posting
    // needs none; any entry of one that loses it needs its row. Either both
    // refuse alike, or the dry run shows the run's rows; it changes nothing.
    void dryRunTakesEachVouchersEntries_data() {
        testbackends::addColumn();
        QTest::addColumn<QString>("pick");    // a voucher id; %1 the selection, %2 the write-off condition
        QTest::addColumn<QString>("change");  // %1 the picked voucher
        QTest::addColumn<bool>("refused");
        // Picks the highest voucher id in the selection with no written-off entry; the line below
        // picks one that has such an entry. The test fills in both placeholders, because the
        // selection is known only once the company exists.
        const QString deposted = QStringLiteral("SELECT MAX(v.FVoucherID) FROM t_Voucher v WHERE %1 AND NOT %2");
        const QString kept = QStringLiteral("SELECT MAX(v.FVoucherID) FROM t_Voucher v WHERE %1 AND %2");
        // An account no balance row has.
        const QString away = QStringLiteral("UPDATE t_VoucherEntry SET FAccountID = 990001 WHERE FVoucherID = %1");
        for (const QString& b : {testbackends::kSqlite, testbackends::kPostgresql}) {
            if (!testbackends::runs(b)) continue;
            testbackends::newRow(b, QStringLiteral("a voucher without entries"))
                << deposted << QStringLiteral("DELETE FROM t_VoucherEntry WHERE FVoucherID = %1") << false;
            testbackends::newRow(b, QStringLiteral("a kept voucher's entries without balance rows"))
                << kept << away << false;
            // Only the last entry is moved to an account without a balance row. A check that
            // stopped at a voucher's first entry would miss it.
            testbackends::newRow(b, QStringLiteral("a de-posted voucher's last entry without its balance row"))
                << deposted
                << away + QStringLiteral(
                              " AND FEntryID = (SELECT MAX(FEntryID) FROM t_VoucherEntry WHERE "
                              "FVoucherID = %1)")
                << true;
        }
    }
    void dryRunTakesEachVouchersEntries() {
        GL_FETCH_BACKEND(backend);
        QFETCH(QString, pick);
        QFETCH(QString, change);
        QFETCH(bool, refused);
        const QString writtenOff = QStringLiteral(
            "EXISTS (SELECT 1 FROM t_VoucherEntry w WHERE w.FVoucherID = v.FVoucherID AND w.FWrittenOff = 1)");
        // Each selection gets a new company, because the change and the run of the first pass
        // would otherwise carry over into the second.
        for (const bool adjust : {false, true}) {
            Company co = demo(backend, serverDemo(1500, 6, 12));
            host::Connection& c = *co.c;
            const ledger::UnpostSelection selection = ledger::UnpostSelection::current(c, adjust);
            // The two-argument form of arg fills both placeholders in one pass, so a percent sign
            // in the inserted SQL is not taken for a placeholder. If no voucher fits, MAX is null;
            // the check on the id stops the test before it changes anything.
            const qlonglong id = scalar(c, pick.arg(selection.where(), writtenOff));
            QVERIFY(id > 0);
            exec(c, change.arg(id));
            const QString before = dumpTables(c);
            QList<QList<int32_t>> previewed, ran;
            QString previewText, runText;
            // The preview goes first because it must leave the tables as they are, which the dump
            // after it confirms; the run then starts from the same data. When both refuse, both
            // lists stay empty and still compare equal.
            const int32_t previewFailure =
                failureNumber([&] { previewed = resultRows(*ledger::previewUnpost(c, adjust).rows); }, &previewText);
            QCOMPARE(dumpTables(c), before);
            QCOMPARE(previewFailure, refused ? ledger::unpost::kBalanceMissing : 0);
            ledger::UnpostRequest r;
            r.adjust = adjust;
            QCOMPARE(failureNumber([&] { ran = resultRows(*ledger::unpostByFilter(c, r)); }, &runText), previewFailure);
            QCOMPARE(previewText, runText);
            QCOMPARE(previewed, ran);
            // The picked voucher must be among the rows in either accepted case, since a kept
            // voucher is listed as well as a de-posted one. The first field of a row is the
            // voucher id.
            if (!refused)
                QVERIFY(std::any_of(previewed.cbegin(), previewed.cend(),
                                    [id](const auto& row) { return row.first() == id; }));
        }
    }

    // A stored field of a selected voucher that is no 32-bit whole number is
    // a failure that names the voucher, in the run and in the dry run alike,
    // never a number made up from it; nothing changes. (A server's INTEGER
    // columns cannot hold such values.)
    void unsoundStoredValueIsRefused_data() {
        // The value column is SQL put into an UPDATE as it stands, so text values carry their own
        // quotes. The shown column is how the failure's text must quote the stored value.
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("failure");
        QTest::addColumn<QString>("shown");
        // 2^40+7 has 7 in its low 32 bits, so cutting it to 32 bits would give the believable
        // number 7. In the next row -2147483649, one below the smallest 32-bit value, would turn
        // into 2147483647.
        QTest::newRow("number 2^40+7") << "FNumber"
                                       << "1099511627783" << int(host::fail::Overflow) << "'1099511627783'";
        QTest::newRow("number -2^31-1") << "FNumber"
                                        << "-2147483649" << int(host::fail::Overflow) << "'-2147483649'";
        // SQLite stores text in an integer column when it cannot be turned into a number, so such
        // values can really be there. A lenient conversion would read 'abc' as 0, 7.5 as 7 and
        // '1x' as 1.
        QTest::newRow("number 'abc'") << "FNumber"
                                      << "'abc'" << int(host::fail::TypeMismatch) << "'abc'";
        QTest::newRow("number 7.5") << "FNumber"
                                    << "7.5" << int(host::fail::TypeMismatch) << "'7.5'";
        // A blob of the single byte 7. The failure's text shows that byte as a character, which in
        // C++ is written \a.
        QTest::newRow("number blob") << "FNumber"
                                     << "x'07'" << int(host::fail::TypeMismatch) << "'\a'";
        QTest::newRow("group 2^40+1") << "FGroupID"
                                      << "1099511627777" << int(host::fail::Overflow) << "'1099511627777'";
        QTest::newRow("group '1x'") << "FGroupID"
                                    << "'1x'" << int(host::fail::TypeMismatch) << "'1x'";
    }
    void unsoundStoredValueIsRefused() {
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(int, failure);
        QFETCH(QString, shown);
        auto c = unsoundValueCompany();
        // The voucher spoiled in the first pass stays spoiled. The second pass still gets the
        // failure for its own voucher, because the two selections have no voucher in common and a
        // run reads only its own.
        for (const bool adjust : {false, true}) {
            const ledger::UnpostSelection selection = ledger::UnpostSelection::current(*c, adjust);
            // A voucher in the middle of the selection.
            const qlonglong id = scalar(*c, QStringLiteral("SELECT v.FVoucherID FROM t_Voucher v WHERE %1 ORDER BY "
                                                           "v.FVoucherID LIMIT 1 OFFSET (SELECT COUNT(*) / 2 FROM "
                                                           "t_Voucher v WHERE %1)")
                                                .arg(selection.where()));
            exec(*c, QStringLiteral("UPDATE t_Voucher SET %1 = %2 WHERE FVoucherID = %3").arg(field, value).arg(id));
            const QString before = dumpTables(*c);
            ledger::UnpostRequest r;
            r.adjust = adjust;
            QString runText, previewText;
            QCOMPARE(failureNumber([&] { ledger::unpostByFilter(*c, r); }, &runText), failure);
            // The text must begin with the voucher's id, the field and the quoted stored value, so
            // a user can find the row. What follows the comma is left open.
            QVERIFY2(runText.startsWith(QStringLiteral("Voucher %1 holds %2 %3,").arg(id).arg(field, shown)),
                     qPrintable(runText));
            QCOMPARE(failureNumber([&] { ledger::previewUnpost(*c, adjust); }, &previewText), failure);
            QCOMPARE(previewText, runText);
            QCOMPARE(dumpTables(*c), before);
        }
    }

    // The same for an entry of a selected voucher that loses its posting: an
    // account stored as '4x' is not account 4, whose balance would lose the
    // entry's amount. The run refuses, naming the voucher, and changes nothing.
    void unsoundStoredEntryIsRefused_data() {
        // The values are worked out from the entry's own stored value, so each keeps something
        // believable at its start or in its low bits: account 4 becomes '4x', or 2^40+4, whose low
        // 32 bits are 4.
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");  // SQL of the entry's stored value, `e` the entry as it was
        QTest::addColumn<int>("failure");
        QTest::newRow("account as text") << "FAccountID"
                                         << "CAST(FAccountID AS TEXT) || 'x'" << int(host::fail::TypeMismatch);
        QTest::newRow("account 2^40") << "FAccountID"
                                      << "1099511627776 + FAccountID" << int(host::fail::Overflow);
        QTest::newRow("side as text") << "FDC"
                                      << "CAST(FDC AS TEXT) || 'x'" << int(host::fail::TypeMismatch);
        QTest::newRow("amount as text") << "FAmount"
                                        << "CAST(FAmount AS TEXT) || 'abc'" << int(host::fail::TypeMismatch);
        QTest::newRow("amount 7.5") << "FAmount"
                                    << "7.5" << int(host::fail::TypeMismatch);
        // A lenient conversion would read '0x' as 0, not written off, and the voucher would lose
        // its posting on the strength of a value that is no number.
        QTest::newRow("written-off flag as text") << "FWrittenOff"
                                                  << "'0x'" << int(host::fail::TypeMismatch);
    }
    void unsoundStoredEntryIsRefused() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(int, failure);
        auto c = unsoundValueCompany();
        const ledger::UnpostSelection selection = ledger::UnpostSelection::current(*c, false);
        // The last entry of a voucher in the middle of the selection that loses its posting.
        const qlonglong id = scalar(
            *c, QStringLiteral("SELECT v.FVoucherID FROM t_Voucher v WHERE %1 AND NOT EXISTS (SELECT 1 FROM "
                               "t_VoucherEntry w WHERE w.FVoucherID = v.FVoucherID AND w.FWrittenOff = 1) ORDER BY "
                               "v.FVoucherID LIMIT 1 OFFSET 5")
                    .arg(selection.where()));
        // The last entry is spoiled, so the voucher's earlier entries are sound. The right side of
        // SET sees the old value of the row, which lets the new value be built from it.
        exec(*c, QStringLiteral("UPDATE t_VoucherEntry SET %1 = %2 WHERE FVoucherID = %3 AND FEntryID = (SELECT "
                                "MAX(FEntryID) FROM t_VoucherEntry WHERE FVoucherID = %3)")
                     .arg(field, value)
                     .arg(id));
        const QString before = dumpTables(*c);
        QString runText;
        QCOMPARE(failureNumber([&] { ledger::unpostByFilter(*c, ledger::UnpostRequest{}); }, &runText), failure);
        // Only the voucher and the field are compared. The stored value differs from entry to
        // entry, as it is built from what was there.
        QVERIFY2(runText.startsWith(QStringLiteral("Voucher %1 holds %2 ").arg(id).arg(field)), qPrintable(runText));
        QCOMPARE(dumpTables(*c), before);
    }

    void glData() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        const QString path = newPath();
        // Year 2025 and period 11 are set here so that the answers of the SystemProfile object
        // further down can be told to come from this company.
        ledger::DemoOptions o;
        o.vouchers = 20;
        o.year = 2025;
        o.period = 11;
        ledger::createDemoCompany(path, o);
        // Nothing published: a clear failure.
        QString text;
        // Creating the object and reading the property are both inside the callable, so the
        // failure may come from either step. The text must say that nothing was published, not
        // just fail somehow.
        QVERIFY(failureNumber(
                    [&] {
                        host::get(host::createObject(QStringLiteral("WQPGLView.GLData")),
                                  QStringLiteral("SystemProfile"));
                    },
                    &text) != 0);
        QVERIFY2(text.contains(QLatin1String("published")), qPrintable(text));

        // GLData takes no connection argument. It finds the company through the props string
        // published under this process's id, so publishing must come before the object below is
        // used.
        ledger::attrs::add(host::process::id(), QStringLiteral("PropsString"),
                           host::Variant(props(ledger::sqliteConnectionString(path))));
        const host::ObjectRef gl = host::createObject(QStringLiteral("WQPGLView.GLData"));
        QCOMPARE(
            host::call(host::get(gl, QStringLiteral("SystemProfile")), QStringLiteral("GLGetCurrentYear")).toInt32(),
            2025);
        QCOMPARE(
            host::call(host::get(gl, QStringLiteral("SystemProfile")), QStringLiteral("GLGetCurrentPeriod")).toInt32(),
            11);
        // The set is walked through its elements, and each group is read by property name. The
        // comparison below also fixes the order, 1 to 4.
        const host::ObjectRef set = host::get(gl, QStringLiteral("VoucherGroupSet")).toObject();
        QStringList groups;
        for (const host::Variant& e : set->elements())
            groups << host::get(e, QStringLiteral("VoucherGroupID")).toText() + QLatin1Char('=') +
                          host::get(e, QStringLiteral("Name")).toText();
        QCOMPARE(groups, (QStringList{QStringLiteral("1=记"), QStringLiteral("2=收"), QStringLiteral("3=付"),
                                      QStringLiteral("4=转")}));
    }

    void propsString_data() {
        QTest::addColumn<QString>("props");
        QTest::addColumn<QString>("connection");
        QTest::addColumn<QString>("user");
        QTest::addColumn<int>("userId");
        // The braces keep the connection string's own semicolon from ending the value; the
        // semicolon after the closing brace starts the next key.
        QTest::newRow("full") << QStringLiteral(
                                     "ConnectString={Provider=SQLite;Data Source=/x/a.db};UserName=张三;UserID=16;"
                                     "AcctID=A1;AcctName=公司;SubID=GL;Setuptype=demo;AcctClosed=0")
                              << QStringLiteral("Provider=SQLite;Data Source=/x/a.db") << QStringLiteral("张三") << 16;
        QTest::newRow("keys in any case") << QStringLiteral("connectstring={DSN=x};username=u;USERID=3")
                                          << QStringLiteral("DSN=x") << QStringLiteral("u") << 3;
        // The value ends at the first closing brace, so {DSN=a}b} gives DSN=a. The leftover up to
        // the semicolon is passed over, UserName is still read, and the absent UserID comes out as
        // 0.
        QTest::newRow("cut at the first brace") << QStringLiteral("ConnectString={DSN=a}b};UserName=v")
                                                << QStringLiteral("DSN=a") << QStringLiteral("v") << 0;
    }
    void propsString() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        QFETCH(QString, props);
        QFETCH(QString, connection);
        QFETCH(QString, user);
        QFETCH(int, userId);
        const ledger::Session s = ledger::parsePropsString(props);
        QCOMPARE(s.connectionString, connection);
        QCOMPARE(s.userName, user);
        QCOMPARE(s.userId, userId);
        // Writing the session out and parsing it again must give the same connection string,
        // including the semicolons inside it.
        QCOMPARE(ledger::parsePropsString(ledger::makePropsString(s)).connectionString, connection);
    }
    void propsStringRefused() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        // A props string must name a company: a missing ConnectString and an empty one are both
        // refused.
        QVERIFY(failureNumber([] { ledger::parsePropsString(QStringLiteral("UserName=x")); }) != 0);
        QVERIFY(failureNumber([] { ledger::parsePropsString(QStringLiteral("ConnectString={};UserName=x")); }) != 0);
        ledger::Session s;
        // Parsing ends at the first closing brace, so this string would come back as
        // Driver=x;PWD=a. Such a value is refused when the string is made, before it could be cut
        // short unnoticed.
        s.connectionString = QStringLiteral("Driver=x;PWD=a}b");
        QString text;
        QVERIFY(failureNumber([&] { ledger::makePropsString(s); }, &text) != 0);
        // The connection string can hold a password, so the failure's text must not repeat it.
        QVERIFY(!text.contains(QLatin1String("a}b")));
    }

    void exesql_data() {
        testbackends::addColumn();
        QTest::addColumn<QString>("sql");
        QTest::addColumn<int>("logRowsLeft");  // -1: the statement fails; -2: those outside the range
        // Both bounds are midnights and both are included, so rows at exactly 00:00:00 on 1 July
        // and on 2 July are deleted too. The test counts with the same condition.
        const QString range = QStringLiteral(
            "Delete from t_log Where FDate>='2026-07-01T00:00:00' and "
            "FDate<='2026-07-02T00:00:00'");
        const QString& lite = testbackends::kSqlite;
        if (testbackends::runs(lite)) {
            // SQLite has no TRUNCATE statement, so this works there only because the component
            // rewrites it; adaptStatement below tests that rewriting by itself.
            testbackends::newRow(lite, QStringLiteral("truncate")) << QStringLiteral("Truncate Table t_log") << 0;
            testbackends::newRow(lite, QStringLiteral("truncate, other case and spacing"))
                << QStringLiteral("  TRUNCATE\ttable   T_LOG ; ") << 0;
            testbackends::newRow(lite, QStringLiteral("range delete")) << range << -2;
            testbackends::newRow(lite, QStringLiteral("no such table"))
                << QStringLiteral("Truncate Table t_nothing") << -1;
            testbackends::newRow(lite, QStringLiteral("bad statement")) << QStringLiteral("Delete frm t_log") << -1;
        }
        const QString& pg = testbackends::kPostgresql;
        if (testbackends::runs(pg)) {
            testbackends::newRow(pg, QStringLiteral("truncate")) << QStringLiteral("Truncate Table t_log") << 0;
            testbackends::newRow(pg, QStringLiteral("range delete")) << range << -2;
            testbackends::newRow(pg, QStringLiteral("no such table"))
                << QStringLiteral("Truncate Table t_nothing") << -1;
            // PostgreSQL refuses this text as a date. SQLite has no date type and would just
            // compare it as text, so the case is given for the server only.
            testbackends::newRow(pg, QStringLiteral("not a date"))
                << QStringLiteral("Delete from t_log Where FDate>='2026-13-45'") << -1;
        }
    }
    void exesql() {
        GL_FETCH_BACKEND(backend);
        QFETCH(QString, sql);
        QFETCH(int, logRowsLeft);
        // The server's options are used on both backends because they fix today at 2026-07-20,
        // which puts the first days of July inside the log. The check on inRange makes sure that
        // the range delete has rows to delete.
        Company co = demo(backend, serverDemo(5, 1, 7));
        host::Connection& c = *co.c;
        const qlonglong all = scalar(c, QStringLiteral("SELECT COUNT(*) FROM t_log"));
        const qlonglong inRange = scalar(c, QStringLiteral("SELECT COUNT(*) FROM t_log WHERE FDate >= "
                                                           "'2026-07-01T00:00:00' AND FDate <= '2026-07-02T00:00:00'"));
        QVERIFY(inRange > 0);
        const host::ObjectRef bill = host::createObject(QStringLiteral("wqnarBill.NewBillInfo"));
        // The component gets the company through the props string, while the test counts through
        // its own connection, so the counts show what was really committed.
        host::Variant p(props(co.connection)), s(sql);
        const int32_t number = failureNumber([&] {
            host::call(bill, QStringLiteral("exesql"), {host::Arg::byRef(p), host::Arg::byRef(s)});
        });
        const qlonglong left = scalar(c, QStringLiteral("SELECT COUNT(*) FROM t_log"));
        if (logRowsLeft == -1) {
            QVERIFY(number != 0);
            QCOMPARE(left, all);
        } else {
            QCOMPARE(number, 0);
            // For the range delete everything outside the range must remain: with 300 rows and 4
            // of them in the range, 296. Otherwise the row's own number is the expected count.
            QCOMPARE(left, logRowsLeft == -2 ? all - inRange : qlonglong(logRowsLeft));
        }
    }
    void adaptStatement() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        // The table name, here with its schema, is carried over as written, and the keywords match
        // in any letter case.
        QCOMPARE(ledger::adaptStatement(host::Backend::SQLite, QStringLiteral("truncate table main.t_log")),
                 QStringLiteral("DELETE FROM main.t_log"));
        // Only one table name is taken: anything more stays a statement SQLite refuses.
        const QString two = QStringLiteral("Truncate Table t_log; DROP TABLE t_User");
        // The text comes back unchanged, and SQLite then fails at its first word. Rewriting only
        // the beginning would give a valid DELETE followed by the DROP.
        QCOMPARE(ledger::adaptStatement(host::Backend::SQLite, two), two);
        // PostgreSQL has its own TRUNCATE, so the statement is passed on as it is.
        QCOMPARE(ledger::adaptStatement(host::Backend::PostgreSQL, QStringLiteral("Truncate Table t_log")),
                 QStringLiteral("Truncate Table t_log"));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestLedgerData)
#include "tst_ledger_data.moc"
