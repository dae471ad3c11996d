// gltool-cli unpost narrowed (--group, --numbers, --from/--to) and with a
// reason, end to end through the built program, on an SQLite company file and
// on a PostgreSQL company (the rows of tst_cli_narrow_server): the dry run and
// the run take what a selection written here in plain SQL takes and leave the
// rest of the company as it was; their JSON documents say the selection; the
// reason lands in the run's log row; every usage error exits 2 and changes
// nothing.

#include "host/database.h"
#include "ledger/demo.h"
#include "ledger/schema.h"
#include "tests/cli/clirun.h"
#include "tests/cli/datacheck.h"
#include "tests/support/backends.h"
#include "tests/support/pgtest.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <set>

using clitest::Result;
using clitest::runCli;

namespace {

// Runs gltool-cli unpost on demo companies and judges it by the database before and after, with
// selections written in plain SQL as the measure. The tests build their company through company(),
// so no case sees the changes of another. The path is the same throughout: read the expected
// vouchers and a snapshot, start the program with the company's session arguments, parse its JSON
// document, then read the tables again over the test's own connection. The last test replaces
// runCli with a QProcess, because it has to act while the program is still running.
constexpr int kYear = 2026;
// Year and period go both into the demo data and into the SQL of the tests. The dates written out
// in the data rows lie in this month on purpose, so they have to move with it.
constexpr int kPeriod = 12;

// The test's own connection to a company, together with the arguments that point the program at
// the same one. For an SQLite company cs stays empty, so a second session can be opened from it
// only on PostgreSQL.
struct Company {
    QString cs;  // a server company's connection string
    host::ConnectionRef c;
    QStringList session;
};

// Every table but the log, the vouchers `ids` and the balances (which the
// invariant checks) as they stand.
QMap<QString, QStringList> rest(host::Connection& c, const std::set<int>& ids) {
    QMap<QString, QStringList> all = datacheck::everyTable(c);
    // keys() returns a copy of the names, so removing entries from the map inside the loop does
    // not disturb the iteration.
    for (const QString& t : all.keys())
        if (t.compare(QLatin1String("t_log"), Qt::CaseInsensitive) == 0 ||
            t.compare(QLatin1String("t_Balance"), Qt::CaseInsensitive) == 0 ||
            t.startsWith(QLatin1String("t_UnpostRun"), Qt::CaseInsensitive))  // the journal of runs
            all.remove(t);
    // The vouchers in ids are expected to change and are left out, while the other voucher rows
    // stay in the comparison. The voucher entries are not filtered at all, so even those of a
    // de-posted voucher must stay as they were.
    for (auto it = all.begin(); it != all.end(); ++it) {
        if (it.key().compare(QLatin1String("t_Voucher"), Qt::CaseInsensitive) != 0) continue;
        QStringList kept;
        // The id comes from the row's first field: the text before the first 0x1f is split at its
        // first colon, so a field "x:17" gives 17.
        for (const QString& row : it.value())
            if (!ids.count(row.section(QChar(0x1f), 0, 0).section(u':', 1).toInt())) kept << row;
        it.value() = kept;
    }
    return all;
}

// Values come back as text in the order of the query, and a NULL turns into an empty string. A
// failing query ends the test program.
QStringList column(host::Connection& c, const QString& sql) {
    QSqlQuery q(c.database());
    if (!q.exec(sql)) qFatal("%s", qPrintable(sql));
    QStringList out;
    while (q.next()) out << q.value(0).toString();
    return out;
}

}  // namespace

// The data functions repeat their cases for the backends that testbackends::here() returns, except
// for the waiting test, which needs two server sessions and runs on PostgreSQL alone.
class TestCliNarrow : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    // Counts the companies made so far; it goes into the file names, so that companies sharing
    // dir_ do not overwrite each other.
    int made_ = 0;

    // Builds a new company on each call from the same options and seed. On PostgreSQL the test
    // connects first and fills the empty database through that connection; on SQLite the file is
    // created first and then opened. The program finds the server company through a props file and
    // the SQLite one through --company.
    Company company(const QString& backend) {
        ledger::DemoOptions o;
        o.vouchers = 600;
        o.seed = 23;
        o.year = kYear;
        o.period = kPeriod;
        o.logEntries = 20;
        // A fixed day within the period keeps the demo data independent of the date on which the
        // test runs. The month is written out here and has to follow kPeriod.
        o.today = QDate(kYear, 12, 20);
        Company out;
        if (backend == testbackends::kPostgresql) {
            const QString cs = pgtest::freshDatabase();
            out.cs = cs;
            out.c = host::Connection::open(cs);
            ledger::fillDemoCompany(*out.c, o);
            out.session = pgtest::propsFileSession(dir_.filePath(QStringLiteral("props%1").arg(++made_)), cs);
        } else {
            const QString path = dir_.filePath(QStringLiteral("company%1.db").arg(++made_));
            ledger::createDemoCompany(path, o);
            out.c = host::Connection::open(ledger::sqliteConnectionString(path));
            out.session = QStringList{QStringLiteral("--company"), path};
        }
        return out;
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        // If the program has not been built, the test stops here and shows the path, instead of
        // failing in each case that follows.
        QVERIFY2(QFileInfo(clitest::program()).isExecutable(), qPrintable(clitest::program()));
    }

    void usageErrors_data() {
        testbackends::addColumn();
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("named");  // what standard error names
        // One character over the limit. The character takes three bytes in UTF-8, so a check that
        // counted bytes would report 603, not the 201 that the case expects in the message.
        const QString tooLong(201, u'因');
        for (const QString& b : testbackends::here()) {
            testbackends::newRow(b, QStringLiteral("unknown group"))
                << QStringList{"--group", QStringLiteral(u"无此字"), "--yes"} << QStringList{QStringLiteral(u"无此字")};
            // The first group is known, so one good name must not let the rest through. The second
            // holds quotes and SQL words and has to come back in the message as just another
            // unknown name.
            testbackends::newRow(b, QStringLiteral("an unknown group among known ones"))
                << QStringList{"--group", QStringLiteral(u"记"), "--group", "x' OR '1'='1", "--yes"}
                << QStringList{"x' OR '1'='1"};
            testbackends::newRow(b, QStringLiteral("unknown group, dry run"))
                << QStringList{"--group", "nope", "--dry-run", "--format", "json"} << QStringList{"nope"};
            testbackends::newRow(b, QStringLiteral("numbers without a group"))
                << QStringList{"--numbers", "1-5", "--yes"} << QStringList{"--numbers", "--group"};
            // A range of numbers is accepted with exactly one group; none and two are both
            // refused, and the message names both options.
            testbackends::newRow(b, QStringLiteral("numbers with two groups"))
                << QStringList{"--group", QStringLiteral(u"记"), "--group", QStringLiteral(u"收"), "--numbers", "1-5",
                               "--yes"}
                << QStringList{"--numbers", "--group"};
            testbackends::newRow(b, QStringLiteral("numbers reversed"))
                << QStringList{"--group", QStringLiteral(u"记"), "--numbers", "9-3", "--yes"} << QStringList{"9-3"};
            testbackends::newRow(b, QStringLiteral("numbers of no form"))
                << QStringList{"--group", QStringLiteral(u"记"), "--numbers", "1;5", "--yes"} << QStringList{"1;5"};
            testbackends::newRow(b, QStringLiteral("dates reversed"))
                << QStringList{"--from", "2026-12-10", "--to", "2026-12-01", "--yes"}
                << QStringList{"2026-12-10", "2026-12-01"};
            testbackends::newRow(b, QStringLiteral("dates reversed, dry run"))
                << QStringList{"--from", "2026-12-10", "--to", "2026-12-01", "--dry-run"}
                << QStringList{"2026-12-10", "2026-12-01"};
            testbackends::newRow(b, QStringLiteral("from without to"))
                << QStringList{"--from", "2026-12-10", "--yes"} << QStringList{"--from", "--to"};
            testbackends::newRow(b, QStringLiteral("reason too long"))
                << QStringList{"--reason", tooLong, "--yes"} << QStringList{"201", "200"};
            testbackends::newRow(b, QStringLiteral("reason on two lines"))
                << QStringList{"--reason", "one\ntwo", "--yes"} << QStringList{"--reason"};
        }
    }
    // The snapshots include the log, so a run refused for its arguments may not leave even a log
    // row. Standard output has to stay empty in the JSON cases too, which keeps a reader from
    // taking an error for a document.
    void usageErrors() {
        GL_FETCH_BACKEND(backend);
        QFETCH(QStringList, args);
        QFETCH(QStringList, named);
        Company co = company(backend);
        const auto before = datacheck::everyTable(*co.c);
        const Result r = runCli(co.session + QStringList{QStringLiteral("unpost")} + args);
        CHECK_STATUS(r, 2);
        QVERIFY(r.out.isEmpty());
        for (const QString& n : named) QVERIFY2(r.errText().contains(n), qPrintable(r.errText()));
        QCOMPARE(datacheck::everyTable(*co.c), before);
    }

    void narrowedRun_data() {
        testbackends::addColumn();
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("where");  // the selection's narrowing in plain SQL, %1: the date's day text
        QTest::addColumn<QString>("selection");
        // QJsonObject keeps its keys sorted, so the compact text runs from, groups, numbers, to.
        // An absent group list is an empty array, whereas the other absent parts are null.
        const QString none = QStringLiteral(R"({"from":null,"groups":[],"numbers":null,"to":null})");
        for (const QString& b : testbackends::here()) {
            testbackends::newRow(b, QStringLiteral("no options")) << QStringList() << QString() << none;
            // The command line takes group names and the SQL takes their ids: 记 is 1, 收 is 2, 付 is
            // 3 and 转 is 4. Several groups widen the selection, as IN does.
            testbackends::newRow(b, QStringLiteral("groups"))
                << QStringList{"--group", QStringLiteral(u"收"), "--group", QStringLiteral(u"转")}
                << QStringLiteral("v.FGroupID IN (2, 4)")
                << QStringLiteral(u"{\"from\":null,\"groups\":[\"收\",\"转\"],\"numbers\":null,\"to\":null}");
            // Both ends belong to the range, so 10-60 covers 51 numbers.
            testbackends::newRow(b, QStringLiteral("numbers"))
                << QStringList{"--group", QStringLiteral(u"记"), "--numbers", "10-60"}
                << QStringLiteral("v.FGroupID = 1 AND v.FNumber >= 10 AND v.FNumber <= 60")
                << QStringLiteral(u"{\"from\":null,\"groups\":[\"记\"],\"numbers\":[10,60],\"to\":null}");
            testbackends::newRow(b, QStringLiteral("dates"))
                << QStringList{"--from", "2026-12-07", "--to", "2026-12-09"}
                << QStringLiteral("%1 >= '2026-12-07' AND %1 <= '2026-12-09'")
                << QStringLiteral(R"({"from":"2026-12-07","groups":[],"numbers":null,"to":"2026-12-09"})");
            // Different kinds of narrowing must hold together, hence the AND between them. The
            // reason is no part of the selection and does not appear in its JSON.
            testbackends::newRow(b, QStringLiteral("combined, with a reason"))
                << QStringList{"--group",   QStringLiteral(u"付"),
                               "--numbers", "1-25",
                               "--from",    "2026-12-03",
                               "--to",      "2026-12-28",
                               "--reason",  QStringLiteral(u"汇率错误")}
                << QStringLiteral(
                       "v.FGroupID = 3 AND v.FNumber BETWEEN 1 AND 25 AND %1 >= '2026-12-03' AND %1 <= '2026-12-28'")
                << QStringLiteral(
                       u"{\"from\":\"2026-12-03\",\"groups\":[\"付\"],\"numbers\":[1,25],\"to\":\"2026-12-28\"}");
            // The dates lie outside the company's period. The condition 1 = 0 doubles as the mark
            // by which the test knows that this case should select nothing.
            testbackends::newRow(b, QStringLiteral("matching nothing"))
                << QStringList{"--group", QStringLiteral(u"记"), "--from", "2025-01-01", "--to", "2025-01-31"}
                << QStringLiteral("1 = 0")
                << QStringLiteral(
                       u"{\"from\":\"2025-01-01\",\"groups\":[\"记\"],\"numbers\":null,\"to\":\"2025-01-31\"}");
        }
    }
    // The dry run and then the run, as JSON: both say the selection and list
    // the vouchers the plain SQL selects; the run changes nothing else and
    // its log row keeps the reason. Matching nothing, the text run gives the
    // empty-result message.
    void narrowedRun() {
        GL_FETCH_BACKEND(backend);
        QFETCH(QStringList, args);
        QFETCH(QString, where);
        QFETCH(QString, selection);
        Company co = company(backend);
        host::Connection& c = *co.c;
        // Both forms cut the stored date to its ten-character day, turning 2026-12-07 00:00:00
        // into 2026-12-07. Days written this way sort as text in date order, so the range can be
        // compared as strings.
        const QString day = backend == testbackends::kSqlite ? QStringLiteral("substr(v.FDate, 1, 10)")
                                                             : QStringLiteral("CAST(v.FDate AS VARCHAR(10))");
        // The selection before any narrowing: posted vouchers of the period that are no
        // adjustments. One written-off entry is enough to keep its whole voucher out.
        QString sql = QStringLiteral(
                          "SELECT v.FVoucherID FROM t_Voucher v WHERE v.FPosted = 1 AND v.FYear = %1 AND v.FPeriod = "
                          "%2 AND v.FAdjust = 0 AND NOT EXISTS (SELECT 1 FROM t_VoucherEntry e WHERE e.FVoucherID = "
                          "v.FVoucherID AND e.FWrittenOff = 1)")
                          .arg(kYear)
                          .arg(kPeriod);
        // arg() replaces every %1 in the text, so a date range can use the day expression twice
        // with a single argument.
        if (!where.isEmpty()) sql += QStringLiteral(" AND ") + where.arg(day);
        QStringList expected = column(c, sql + QStringLiteral(" ORDER BY v.FVoucherID"));
        std::set<int> ids;
        for (const QString& id : expected) ids.insert(id.toInt());
        // Guards the data rows themselves: if a narrowing meant to match selected nothing, the
        // comparisons below would pass on empty lists.
        QCOMPARE(expected.isEmpty(), where == QLatin1String("1 = 0"));
        // Taken before the dry run, so the comparison at the end covers the dry run as well as the
        // real one.
        const auto restBefore = rest(c, ids);
        const QStringList json{QStringLiteral("--format"), QStringLiteral("json")};
        // The ids are sorted as numbers to match the SQL's ORDER BY; sorted as text, 10 would come
        // before 9.
        const auto dePosted = [](const QJsonObject& d) {
            QStringList out;
            for (const auto& v : d[QLatin1String("dePosted")].toArray())
                out << QString::number(v.toObject()[QLatin1String("id")].toInt());
            std::sort(out.begin(), out.end(), [](const QString& a, const QString& b) { return a.toInt() < b.toInt(); });
            return out;
        };

        const Result dry =
            runCli(co.session + QStringList{QStringLiteral("unpost"), QStringLiteral("--dry-run")} + args + json);
        CHECK_STATUS(dry, 0);
        QString error;
        const QJsonObject preview = datacheck::document(dry.out, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const QByteArray said =
            QJsonDocument(preview[QLatin1String("selection")].toObject()).toJson(QJsonDocument::Compact);
        QCOMPARE(QString::fromUtf8(said), selection);
        QCOMPARE(dePosted(preview), expected);

        // This extra run is made only when nothing matches, so it de-posts nothing and the JSON
        // run after it still starts from the state that the preview described.
        if (expected.isEmpty()) {
            const Result text =
                runCli(co.session + QStringList{QStringLiteral("unpost"), QStringLiteral("--yes")} + args);
            CHECK_STATUS(text, 0);
            QCOMPARE(text.outText().trimmed(), QStringLiteral(u"没有本期已过账的凭证!"));
        }
        const Result run =
            runCli(co.session + QStringList{QStringLiteral("unpost"), QStringLiteral("--yes")} + args + json);
        CHECK_STATUS(run, 0);
        const QJsonObject done = datacheck::document(run.out, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // The expected document is the preview with two fields replaced. Any other difference
        // between preview and run fails the test, including a different order of the vouchers.
        QJsonObject same = preview;
        same[QLatin1String("dryRun")] = false;
        // The company's first run of the journal; none when nothing was de-posted.
        same[QLatin1String("run")] = expected.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(1);
        QCOMPARE(done, same);
        QCOMPARE(rest(c, ids), restBefore);
        // A de-posted voucher must have lost its poster along with its posted flag. For an empty
        // selection the id 0 fills the list, because PostgreSQL does not accept IN (), and the
        // query is then expected to return no row.
        QCOMPARE(
            column(c, QStringLiteral("SELECT v.FVoucherID FROM t_Voucher v WHERE v.FPosted = 0 AND v.FPosterID = 0 "
                                     "AND v.FVoucherID IN (%1)")
                          .arg(expected.isEmpty() ? QStringLiteral("0") : expected.join(u','))),
            expected);
        // The balances were left out of the snapshot because the run has to change them; this
        // check covers them instead.
        QCOMPARE(ledger::checkInvariant(c), QStringList());

        const QStringList logged = column(
            c, QStringLiteral("SELECT FDescription FROM t_log WHERE FFunctionID = 'Gl0407' ORDER BY FDescription"));
        QVERIFY(!logged.isEmpty());
        const int reasonAt = int(args.indexOf(QStringLiteral("--reason")));
        // With a reason, each of these log rows must end in the label followed by that text.
        // Without one, reasonAt is -1, the suffix shrinks to the bare label, and no row may end in
        // it.
        for (const QString& l : logged)
            QCOMPARE(l.endsWith(QStringLiteral("; 原因: ") + (reasonAt >= 0 ? args[reasonAt + 1] : QString())),
                     reasonAt >= 0);
    }

    void changedWhileTheRunWaits_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("change");  // what the other session does to the voucher it holds
        QTest::newRow("moved to another group")
            << QStringList{"--group", QStringLiteral(u"记")} << QStringLiteral("FGroupID = 2");
        // Only the date changes; the voucher's year and period stay as they were, so nothing but
        // the date range can rule it out.
        QTest::newRow("dated outside the range")
            << QStringList{"--from", "2026-12-01", "--to", "2026-12-31"} << QStringLiteral("FDate = '2026-11-30'");
    }
    // Another session changes a selected voucher so that it leaves the
    // narrowing, and holds it while the run starts: the run waits for it, then
    // leaves it posted and takes the rest, and the ledger's invariant holds.
    void changedWhileTheRunWaits() {
        GL_REQUIRE_BACKEND(testbackends::kPostgresql);
        QFETCH(QStringList, args);
        QFETCH(QString, change);
        Company co = company(testbackends::kPostgresql);
        host::Connection& c = *co.c;
        // The query is limited to group 1 in both cases. In the date case the run takes vouchers
        // of other groups too, so the test later asks only that these ids are among those taken,
        // not that the lists are equal.
        const QString selected = QStringLiteral(
                                     "SELECT v.FVoucherID FROM t_Voucher v WHERE v.FPosted = 1 AND v.FYear = %1 AND "
                                     "v.FPeriod = %2 AND v.FAdjust = 0 AND v.FGroupID = 1 AND NOT EXISTS (SELECT 1 "
                                     "FROM t_VoucherEntry e WHERE e.FVoucherID = v.FVoucherID AND e.FWrittenOff = 1) "
                                     "ORDER BY v.FVoucherID")
                                     .arg(kYear)
                                     .arg(kPeriod);
        const QStringList before = column(c, selected);
        // At least three vouchers are needed, so that the held one, the second, has a selected
        // voucher on either side of it.
        QVERIFY(before.size() > 2);
        const QString held = before[1];

        // The other session changes the voucher and keeps its transaction open.
        auto holder = host::Connection::open(co.cs);
        holder->beginTransaction();
        QSqlQuery hold(holder->database());
        // The uncommitted update locks the row, and any other session that wants to change the
        // voucher waits until the holder commits.
        QVERIFY(hold.exec(QStringLiteral("UPDATE t_Voucher SET %1 WHERE FVoucherID = %2").arg(change, held)));

        QProcess run;
        run.setProcessEnvironment(testproc::environment());
        run.start(clitest::program(), co.session + QStringList{"unpost", "--yes", "--format", "json"} + args);
        QVERIFY(run.waitForStarted());
        // Once the run waits for the held voucher, the change commits.
        const auto waiting = [&c] {
            // Counts the sessions of this database that wait for a lock. Sessions in other
            // databases on the server are left out, and the holder does not count because it
            // already has its lock.
            return column(c, QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = "
                                            "current_database() AND wait_event_type = 'Lock'"))
                .value(0)
                .toInt();
        };
        QElapsedTimer t;
        t.start();
        while (waiting() < 1 && t.elapsed() < 20000 && run.state() == QProcess::Running) QThread::msleep(10);
        // Read before the commit, because the commit releases the run and the wait could no longer
        // be seen. The result is checked only after the run has finished, so a failed check does
        // not leave the program blocked on the held row.
        const bool waited = waiting() >= 1;
        holder->commit();
        QVERIFY(run.waitForFinished(60000));
        QVERIFY(waited);
        const QByteArray err = run.readAllStandardError();
        QVERIFY2(run.exitCode() == 0, err.constData());
        QString error;
        const QJsonObject d = datacheck::document(run.readAllStandardOutput(), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));

        QStringList taken;
        for (const auto& v : d[QLatin1String("dePosted")].toArray())
            taken << QString::number(v.toObject()[QLatin1String("id")].toInt());
        QVERIFY(!taken.contains(held));
        // The voucher must still be posted in the table as well, not merely be missing from the
        // document.
        QCOMPARE(column(c, QStringLiteral("SELECT FPosted FROM t_Voucher WHERE FVoucherID = %1").arg(held)),
                 QStringList{QStringLiteral("1")});
        // Everything else the narrowing names lost its posting.
        for (const QString& id : before)
            if (id != held) QVERIFY2(taken.contains(id), qPrintable(id));
        // If the run had taken the held voucher's amounts out of the balances while leaving it
        // posted, the two would no longer agree here.
        QCOMPARE(ledger::checkInvariant(c), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestCliNarrow)
#include "tst_cli_narrow.moc"
