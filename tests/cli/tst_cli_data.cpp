// gltool-cli's preview run, results as data and archive before clearing, end
// to end through the built program on SQLite demo companies: a dry run changes
// no table and prints what the following run prints; each JSON document
// parses and its counts are the database's; an archive holds exactly the
// removed entries, and an archive that cannot be written leaves the log whole.
// Against a PostgreSQL company (the rows of tst_cli_data_server, the backend as
// in tests/support/backends.h): the read transaction of the dry run, and the
// hold on the log that keeps the archive exactly the rows removed while
// another session keeps writing the log.

#include "host/database.h"
#include "ledger/demo.h"
#include "ledger/schema.h"
#include "ledger/tasklock.h"
#include "tests/cli/clirun.h"
#include "tests/cli/datacheck.h"
#include "tests/support/backends.h"
#include "tests/support/pgtest.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

#include <unistd.h>
#include <atomic>
#include <thread>

using clitest::program;
using clitest::Result;
using clitest::runCli;

namespace {

// The wording that ends a de-posted voucher's line in the text report. documentLines appends it,
// and kWrittenOff for a kept voucher, so that a JSON document can be compared with the report line
// by line.
const QString kDeposted = QStringLiteral(u"成功反过账");
const QString kWrittenOff = QStringLiteral(u"已进行核销处理");
// What a dry run prints beyond the run itself. The text tests compare whole outputs byte for byte,
// so the trailing newline belongs to the constant.
const QByteArray kDryRunLine = "dry run: nothing was changed\n";

// Returns the first column of the first row. A failing query, or one without a row, ends the whole
// test program through qFatal: QVERIFY returns without a value, so it cannot be used in a helper
// that returns one.
qint64 number(host::Connection& c, const QString& sql) {
    QSqlQuery q(c.database());
    if (!q.exec(sql) || !q.next()) qFatal("query failed: %s", qPrintable(sql));
    return q.value(0).toLongLong();
}

// Reads one GL setting as a number, afresh at each call. The key is pasted into the SQL text, so
// pass plain literals without quotes. A key without a row ends the program in number().
int profile(host::Connection& c, const char* key) {
    return int(number(c, QStringLiteral("SELECT FValue FROM t_SystemProfile WHERE FCategory='GL' AND FKey='%1'")
                             .arg(QLatin1String(key))));
}

// The tests' own statement of which vouchers an unpost run selects; the query around it must name
// t_Voucher as v. With year 2026 and period 3 the ordinary choice is posted, year 2026, period 3
// and FAdjust 0. The adjusting choice leaves the period out, so it covers the adjusting vouchers
// of the whole year.
QString postedWhere(host::Connection& c, bool adjust) {
    return adjust ? QStringLiteral("v.FPosted=1 AND v.FYear=%1 AND v.FAdjust=1").arg(profile(c, "CurrentYear"))
                  : QStringLiteral("v.FPosted=1 AND v.FYear=%1 AND v.FPeriod=%2 AND v.FAdjust=0")
                        .arg(profile(c, "CurrentYear"))
                        .arg(profile(c, "CurrentPeriod"));
}
qint64 posted(host::Connection& c, bool adjust) {
    return number(c, QStringLiteral("SELECT COUNT(*) FROM t_Voucher v WHERE ") + postedWhere(c, adjust));
}
// Counts vouchers, not entries: through EXISTS a voucher with two written-off entries still counts
// once, where a join would count it twice. These are the vouchers a run is expected to keep
// posted.
qint64 writtenOff(host::Connection& c, bool adjust) {
    return number(c, QStringLiteral("SELECT COUNT(*) FROM t_Voucher v WHERE ") + postedWhere(c, adjust) +
                         QStringLiteral(" AND EXISTS (SELECT 1 FROM t_VoucherEntry e WHERE e.FVoucherID = "
                                        "v.FVoucherID AND e.FWrittenOff = 1)"));
}

// The log's rows as the archive writes them: FDate, FUserID, FFunctionID,
// FDescription, FMachineName, as text (null as the empty text).
QList<QStringList> logRows(host::Connection& c) {
    QList<QStringList> rows;
    // In SQL a null compared with <> is not true, so the separate IS NULL test is what keeps rows
    // without a function in the result.
    QSqlQuery q(c.database());
    // Without the rows of the clearings themselves.
    if (!q.exec(QStringLiteral("SELECT FDate, FUserID, FFunctionID, FDescription, FMachineName FROM t_log WHERE "
                               "FFunctionID IS NULL OR FFunctionID <> 'GlClearLog'")))
        qFatal("cannot read the log");
    while (q.next()) {
        QStringList r;
        // toString() turns a null into the empty text, so a null and an empty value look the same
        // here, just as they do once read back from a CSV field.
        for (int i = 0; i < 5; ++i) r << q.value(i).toString();
        rows << r;
    }
    // The query names no order, so the rows are sorted by their fields to make two readings
    // comparable as lists.
    std::sort(rows.begin(), rows.end());
    return rows;
}

// The voucher lines of a text report, without their CR LF.
QStringList reportLines(const QByteArray& report) {
    // Matches lines such as "2026.3 G - 12 status". The multiline option makes ^ and $ work at
    // each line, and the lookahead demands the CR without taking it into the match. Lines of
    // another form, such as headings, are passed over.
    static const QRegularExpression line(QStringLiteral("^\\d+\\.\\d+ .* - \\d+ .*(?=\\r$)"),
                                         QRegularExpression::MultilineOption);
    QStringList out;
    for (auto it = line.globalMatch(QString::fromUtf8(report)); it.hasNext();) out << it.next().captured(0);
    return out;
}

// The same lines made from a JSON document's vouchers.
QStringList documentLines(const QJsonObject& d) {
    QStringList out;
    // The de-posted vouchers come first and the kept ones after them, each list in document order.
    // dryRun compares the result with the report as an ordered list, so swapping the two pairs
    // would break that comparison.
    for (const auto& [key, status] : {std::pair{"dePosted", kDeposted}, std::pair{"kept", kWrittenOff}})
        for (const auto& v : d[QLatin1String(key)].toArray()) {
            const QJsonObject o = v.toObject();
            out << QStringLiteral("%1.%2 %3 - %4 %5")
                       .arg(o[QLatin1String("year")].toInt())
                       .arg(o[QLatin1String("period")].toInt())
                       .arg(o[QLatin1String("group")].toString())
                       .arg(o[QLatin1String("number")].toInt())
                       .arg(status);
        }
    return out;
}

// Every value a voucher of the document must have, of the right kind.
bool wellFormedVouchers(const QJsonArray& list, bool kept) {
    for (const auto& v : list) {
        const QJsonObject o = v.toObject();
        // isDouble() is Qt's test for any JSON number, whole ones included. A number written as a
        // quoted text fails it.
        for (const char* k : {"id", "number", "year", "period"})
            if (!o[QLatin1String(k)].isDouble()) return false;
        if (!o[QLatin1String("group")].isString()) return false;
        // A reason must be there for a kept voucher and must be absent for a de-posted one.
        if (kept != o.contains(QLatin1String("reason"))) return false;
        if (kept && o[QLatin1String("reason")].toString() != QLatin1String("written-off")) return false;
        // With the named members already checked, the exact size rules out any further one: id,
        // number, year, period and group make 5, and the reason of a kept voucher makes 6.
        if (o.size() != (kept ? 6 : 5)) return false;
    }
    return true;
}

// Declares var and varError in the calling scope, so a name can be used once per scope. It is a
// macro so that a failing QVERIFY2 leaves the test function itself. The result argument is
// expanded twice, so a call passed there may be made twice and must be harmless to repeat.
#define PARSE(var, result)                                                  \
    QString var##Error;                                                     \
    const QJsonObject var = datacheck::document((result).out, &var##Error); \
    QVERIFY2(var##Error.isEmpty(), qPrintable(var##Error + QStringLiteral(": ") + (result).outText()))

}  // namespace

// QtTest calls the private slots in the order of their declaration, initTestCase first, and runs a
// test once for each row of its _data function. The SQLite tests make new companies for each row.
// Two of the PostgreSQL tests share srv_, so what one leaves in it is the starting point of the
// next; doneJobWhileSettingsLocked makes a database of its own. All files lie in dir_, which is
// removed at the end.
class TestCliData : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    // Counts the companies made so far, which gives each its own file name. archive() uses it for
    // the archive's name too.
    int made_ = 0;

    // Makes a company through the program's own demo command and returns its path. Calls with the
    // same count and seed must give companies with the same vouchers: dryRun runs one in text and
    // the other as JSON and compares the results.
    QString demo(int vouchers, int seed = 11) {
        const QString path = dir_.filePath(QStringLiteral("company%1.db").arg(++made_));
        const Result r = runCli({QStringLiteral("demo"), path, QStringLiteral("--vouchers"), QString::number(vouchers),
                                 QStringLiteral("--seed"), QString::number(seed)});
        if (r.status != 0) qFatal("demo failed: %s", r.err.constData());
        return path;
    }
    static QStringList session(const QString& path) { return {QStringLiteral("--company"), path}; }
    // A connection of the test's own beside the program's, so that results are checked against the
    // database and not against what the program says of itself.
    static host::ConnectionRef open(const QString& path) {
        return host::Connection::open(ledger::sqliteConnectionString(path));
    }

    // The server's company, made at the first server function.
    struct ServerCompany {
        // Empty until prepareServer() has run; that function takes a filled string as the sign
        // that the company exists.
        QString cs;
        host::ConnectionRef c;
        // The counts and the period as the company was filled. They are not updated by later runs,
        // so they serve as the expected values of a first unpost run.
        ledger::DemoSummary made;
        QStringList session;

        qint64 number(const QString& sql) {
            QSqlQuery q(c->database());
            if (!q.exec(sql) || !q.next()) qFatal("query failed: %s", qPrintable(sql));
            return q.value(0).toLongLong();
        }
        // Takes the year and period from the summary of the filling, not from the company's
        // settings as the file's posted() does.
        qint64 posted() {
            return number(QStringLiteral("SELECT COUNT(*) FROM t_Voucher WHERE FPosted=1 AND FYear=%1 AND FPeriod=%2 "
                                         "AND FAdjust=0")
                              .arg(made.year)
                              .arg(made.period));
        }
        // The description stands for the entry in archiveWhileAnotherSessionWrites, which matches
        // archive and log by it. The entry of the clearing itself is left out because it would be
        // one more than the test put there.
        QStringList descriptions() {
            QStringList out;
            QSqlQuery q(c->database());
            if (!q.exec(QStringLiteral("SELECT FDescription FROM t_log WHERE FFunctionID <> 'GlClearLog'")))
                qFatal("cannot read the log");
            while (q.next()) out << q.value(0).toString();
            return out;
        }
    } srv_;
    // Makes the shared company once and returns at once on later calls. Its QVERIFY ends this
    // function alone, so a caller has to ask currentTestFailed() before it goes on.
    void prepareServer() {
        if (!srv_.cs.isEmpty()) return;
        srv_.cs = pgtest::freshDatabase();
        srv_.c = host::Connection::open(srv_.cs);
        ledger::DemoOptions o;
        o.vouchers = 400;
        o.seed = 9;
        srv_.made = ledger::fillDemoCompany(*srv_.c, o);
        // There must be vouchers to de-post as well as vouchers to keep. If either count were 0,
        // the tests could pass without having exercised that side.
        QVERIFY(srv_.made.currentPosted > srv_.made.currentWrittenOff && srv_.made.currentWrittenOff > 0);
        srv_.session = pgtest::propsFileSession(dir_.filePath(QStringLiteral("props")), srv_.cs);
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        // Checked once up front, so that a program that was not built gives one failure with its
        // path instead of a failure in each test.
        QVERIFY2(QFileInfo(program()).isExecutable(), qPrintable(program()));
    }

    // ---- unpost --dry-run ----

    void dryRun_data() {
        QTest::addColumn<int>("vouchers");
        QTest::addColumn<bool>("adjust");
        QTest::addColumn<int>("runsBefore");
        QTest::newRow("current period") << 300 << false << 0;
        QTest::newRow("adjusting period") << 300 << true << 0;
        // One full run beforehand leaves just the written-off vouchers posted. The selection is
        // then not empty, yet nothing is de-posted, which is the case where the run member must be
        // null.
        QTest::newRow("only kept vouchers left") << 300 << false << 1;
        // Without vouchers both lists and both counts are empty or zero, which differs from the
        // row above, where the kept list still has entries.
        QTest::newRow("nothing posted") << 0 << false << 0;
        QTest::newRow("nothing in the adjusting period") << 0 << true << 0;
    }
    // A dry run, in text and as JSON, while another holder has the function
    // lock: no table changes, and it shows what the real run then shows. Two
    // companies made alike take the real run in text and as JSON.
    void dryRun() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        QFETCH(int, vouchers);
        QFETCH(bool, adjust);
        QFETCH(int, runsBefore);
        // The real run can be made once per company, so text and JSON each get their own. Both
        // come from the same count and default seed, and the earlier runs below go to both to keep
        // them alike.
        const QString textPath = demo(vouchers), jsonPath = demo(vouchers);
        QStringList unpost{QStringLiteral("unpost")};
        if (adjust) unpost << QStringLiteral("--adjust");
        for (int i = 0; i < runsBefore; ++i)
            for (const QString& path : {textPath, jsonPath})
                CHECK_STATUS(runCli(session(path) + unpost + QStringList{QStringLiteral("--yes")}), 0);

        auto c = open(textPath);
        const auto before = datacheck::everyTable(*c);
        // Taken before any run under test, as the expected numbers: with 40 selected and 3 written
        // off, the document must count 37 de-posted and 3 kept.
        const qint64 selected = posted(*c, adjust), kept = writtenOff(*c, adjust);

        Result dry, dryJson;
        {
            ledger::TaskLock lock(ledger::sqliteConnectionString(QFileInfo(textPath).absoluteFilePath()));
            const int32_t handle = lock.acquire(QStringLiteral("Gl0407"), QStringLiteral("elsewhere"),
                                                profile(*c, "CurrentYear"), profile(*c, "CurrentPeriod"));
            // Without the lock truly held by this process, the dry runs that follow would prove
            // nothing about working beside a holder.
            QVERIFY(handle > 0);
            dry = runCli(session(textPath) + unpost + QStringList{QStringLiteral("--dry-run")});
            dryJson =
                runCli(session(textPath) + unpost +
                       QStringList{QStringLiteral("--dry-run"), QStringLiteral("--format"), QStringLiteral("json")});
            QVERIFY(lock.release(handle));
        }
        CHECK_STATUS(dry, 0);
        CHECK_STATUS(dryJson, 0);
        QVERIFY2(dry.err.isEmpty() && dryJson.err.isEmpty(), dry.err + dryJson.err);
        // The state was read before the lock was taken and is compared after its release, so a
        // difference is not owed to a lock still held.
        QCOMPARE(datacheck::everyTable(*c), before);

        PARSE(preview, dryJson);
        QCOMPARE(preview[QLatin1String("dryRun")].toBool(true), true);
        // The default is the opposite of the expected value, so a missing or wrongly typed member
        // fails instead of passing as false. The -1 defaults of the counts below do the same where
        // 0 is expected.
        QCOMPARE(preview[QLatin1String("adjust")].toBool(!adjust), adjust);
        QCOMPARE(preview[QLatin1String("year")].toInt(), profile(*c, "CurrentYear"));
        QCOMPARE(preview[QLatin1String("period")].toInt(), profile(*c, "CurrentPeriod"));
        const QJsonObject counts = preview[QLatin1String("counts")].toObject();
        QCOMPARE(counts[QLatin1String("dePosted")].toInteger(-1), selected - kept);
        QCOMPARE(counts[QLatin1String("kept")].toInteger(-1), kept);
        QCOMPARE(preview[QLatin1String("dePosted")].toArray().size(), selected - kept);
        QVERIFY(wellFormedVouchers(preview[QLatin1String("dePosted")].toArray(), false));
        QVERIFY(wellFormedVouchers(preview[QLatin1String("kept")].toArray(), true));

        // The real runs.
        const Result real = runCli(session(textPath) + unpost + QStringList{QStringLiteral("--yes")});
        CHECK_STATUS(real, 0);
        // The preview must be the run's report to the byte, followed by the one closing line. The
        // dry run came first, so it cannot have copied its text from the run's result.
        QCOMPARE(dry.out, real.out + kDryRunLine);
        QCOMPARE(posted(*c, adjust), kept);

        const Result realJson =
            runCli(session(jsonPath) + unpost +
                   QStringList{QStringLiteral("--yes"), QStringLiteral("--format"), QStringLiteral("json")});
        CHECK_STATUS(realJson, 0);
        PARSE(done, realJson);
        QCOMPARE(done[QLatin1String("dryRun")].toBool(true), false);
        // The real document is expected to be the preview with just two members replaced.
        // Comparing the whole objects also covers each voucher, its id and the order of the lists,
        // which holds because the two companies were made alike.
        QJsonObject expected = preview;
        expected[QLatin1String("dryRun")] = false;
        // The first run of the company's journal of runs; none for a run that de-posts nothing.
        expected[QLatin1String("run")] = selected > kept ? QJsonValue(1) : QJsonValue(QJsonValue::Null);
        QCOMPARE(done, expected);
        auto cj = open(jsonPath);
        QCOMPARE(posted(*cj, adjust), kept);

        // The document names the vouchers as the report does, in its order.
        QCOMPARE(documentLines(done), reportLines(real.out));
        // The output format must make no difference to the vouchers: the company run in text and
        // the one run as JSON end with the same table.
        QCOMPARE(datacheck::everyTable(*c).value(QStringLiteral("t_Voucher")),
                 datacheck::everyTable(*cj).value(QStringLiteral("t_Voucher")));
    }

    // ---- --format json of status and switch, and what it leaves as it was ----

    void statusAndSwitchAsJson() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        const QString path = demo(200);
        auto c = open(path);
        const QStringList json{QStringLiteral("--format"), QStringLiteral("json")};
        const Result status = runCli(session(path) + QStringList{QStringLiteral("status")} + json);
        CHECK_STATUS(status, 0);
        PARSE(s, status);
        // keys() returns the names in sorted order, so the expected list is alphabetical. The
        // comparison fails on an extra member as well as on a missing one.
        QCOMPARE(s.keys(),
                 (QStringList{"company", "logEntries", "period", "posted", "postedAdjusting", "switch", "year"}));
        for (const char* k : {"year", "period", "posted", "postedAdjusting", "logEntries"})
            QVERIFY2(s[QLatin1String(k)].isDouble(), k);
        // The company's name is the file name without its last suffix: "company3" for company3.db.
        QCOMPARE(s[QLatin1String("company")].toString(), QFileInfo(path).completeBaseName());
        QCOMPARE(s[QLatin1String("year")].toInt(), profile(*c, "CurrentYear"));
        QCOMPARE(s[QLatin1String("period")].toInt(), profile(*c, "CurrentPeriod"));
        QCOMPARE(s[QLatin1String("posted")].toInteger(), posted(*c, false));
        QCOMPARE(s[QLatin1String("postedAdjusting")].toInteger(), posted(*c, true));
        QCOMPARE(s[QLatin1String("logEntries")].toInteger(), number(*c, QStringLiteral("SELECT COUNT(*) FROM t_log")));
        QCOMPARE(s[QLatin1String("switch")].toString(), QStringLiteral("disabled"));

        // The steps build on each other: switching on, switching on again without effect, asking
        // with no argument, which must leave the switch as it is, and switching off. Reordering
        // them changes what the step without an argument has to answer.
        for (const auto& [arg, word] : {std::pair{"on", "enabled"}, std::pair{"on", "enabled"},
                                        std::pair{"", "enabled"}, std::pair{"off", "disabled"}}) {
            QStringList a = session(path) + QStringList{QStringLiteral("switch")};
            // Tests the first character, so the empty text adds no argument at all rather than an
            // empty one.
            if (*arg) a << QString::fromLatin1(arg);
            const Result r = runCli(a + json);
            CHECK_STATUS(r, 0);
            // Compared as bytes, which fixes the compact form and the single newline at the end as
            // part of the output.
            QCOMPARE(r.out, QByteArray("{\"switch\":\"") + word + "\"}\n");
            // A new process reads the setting back, so it must have been stored in the company and
            // not just echoed by the run before.
            PARSE(after, runCli(session(path) + QStringList{QStringLiteral("status")} + json));
            QCOMPARE(after[QLatin1String("switch")].toString(), QString::fromLatin1(word));
        }
    }

    // Failures stay on standard error with their exit status; standard output stays empty.
    void jsonFailures_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        const QStringList json{QStringLiteral("--format"), QStringLiteral("json")};
        const QString missing = QStringLiteral("/nonexistent/company.db");
        // The expected statuses fall into three kinds: 1 when the work itself fails, 2 for
        // arguments the program does not accept, and 3 for a change that was not confirmed.
        QTest::newRow("status of a missing company")
            << session(missing) + QStringList{QStringLiteral("status")} + json << 1 << "error 53: ";
        QTest::newRow("unpost of a missing company")
            << session(missing) + QStringList{QStringLiteral("unpost"), QStringLiteral("--dry-run")} + json << 1
            << "error 53: ";
        QTest::newRow("unpost not confirmed") << QStringList{QStringLiteral("unpost")} + json << 3 << "not confirmed";
        QTest::newRow("clear-log not confirmed")
            << QStringList{QStringLiteral("clear-log"), QStringLiteral("--all")} + json << 3 << "not confirmed";
        QTest::newRow("json for demo") << QStringList{"demo", "x.db", "--format", "json"} << 2
                                       << "gltool-cli: --format";
        QTest::newRow("another format") << QStringList{"status", "--format", "xml"} << 2 << "gltool-cli: --format";
        QTest::newRow("format twice") << QStringList{"status", "--format", "json", "--format", "text"} << 2
                                      << "gltool-cli: --format given twice";
        QTest::newRow("dry run with --yes") << QStringList{"unpost", "--dry-run", "--yes"} << 2 << "gltool-cli: give";
        QTest::newRow("dry run of status") << QStringList{"status", "--dry-run"} << 2 << "gltool-cli: --dry-run";
        QTest::newRow("archive of unpost")
            << QStringList{"unpost", "--archive", "a.csv"} << 2 << "gltool-cli: --archive";
        // The form with an equals sign passes a value that is present but empty, which must be
        // refused like a missing one.
        QTest::newRow("archive without a file")
            << QStringList{"clear-log", "--all", "--archive="} << 2 << "gltool-cli: --archive needs";
    }
    void jsonFailures() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        QFETCH(QStringList, args);
        QFETCH(int, status);
        QFETCH(QString, error);
        // Rows that name no company get a small real one, so that the failure comes from the
        // arguments under test and not from an absent company. The demo command takes its path as
        // an argument of its own and is left alone.
        if (!args.contains(QStringLiteral("--company")) && args.first() != QLatin1String("demo"))
            args = session(demo(20)) + args;
        const Result r = runCli(args);
        CHECK_STATUS(r, status);
        QVERIFY(r.out.isEmpty());
        // Just the start of the message is fixed, so the rest of its wording can change without
        // touching the rows.
        QVERIFY2(r.errText().startsWith(error), qPrintable(r.errText()));
    }

    void helpNamesTheNewOptions_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("options");
        QTest::newRow("overview") << QString() << QStringList{"--dry-run", "--format json", "--archive FILE"};
        QTest::newRow("status") << "status" << QStringList{"--format json", "\"postedAdjusting\""};
        QTest::newRow("switch") << "switch" << QStringList{"--format json"};
        QTest::newRow("unpost") << "unpost" << QStringList{"--dry-run", "--format json", "\"written-off\""};
        QTest::newRow("clear-log") << "clear-log" << QStringList{"--archive FILE", "--format json", "0600"};
    }
    void helpNamesTheNewOptions() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        QFETCH(QString, command);
        QFETCH(QStringList, options);
        QStringList args{QStringLiteral("--help")};
        // The command goes before the option, as in "status --help". The row with an empty command
        // asks for the general help with "--help" alone.
        if (!command.isEmpty()) args.prepend(command);
        const Result r = runCli(args);
        CHECK_STATUS(r, 0);
        for (const QString& o : options) QVERIFY2(r.outText().contains(o), qPrintable(o));
    }

    // ---- clear-log --archive ----

    void archive_data() {
        QTest::addColumn<QStringList>("choice");
        QTest::addColumn<bool>("json");
        QTest::addColumn<bool>("archived");  // with --archive
        // The first and the last day are the same, so the range is one whole day, which the rows
        // in archive() surround closely.
        const QStringList range{"--from", "2026-03-10", "--to", "2026-03-10"};
        QTest::newRow("a day, text") << range << false << true;
        QTest::newRow("a day, json") << range << true << true;
        QTest::newRow("all, text") << QStringList{"--all"} << false << true;
        QTest::newRow("all, json") << QStringList{"--all"} << true << true;
        // Even with nothing to remove an archive is expected: a file holding the heading record
        // and no other, with a removed count of 0.
        QTest::newRow("nothing in the range")
            << QStringList{"--from", "2020-01-01", "--to", "2020-01-02"} << true << true;
        // No archive asked for: the document says so with a null, the text with no line.
        QTest::newRow("a day, json, no archive") << range << true << false;
        QTest::newRow("a day, text, no archive") << range << false << false;
    }
    // The archive read back is exactly the rows the clearing removed: texts
    // that need quoting, Chinese, line breaks, a null, a time in the SQL form.
    void archive() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        QFETCH(QStringList, choice);
        QFETCH(bool, json);
        QFETCH(bool, archived);
        const QString path = demo(10);
        auto c = open(path);
        // Drops the entries the demo brought along, so that the rows inserted below are the whole
        // log.
        c->execute(QStringLiteral("DELETE FROM t_log"));
        QSqlQuery ins(c->database());
        QVERIFY(
            ins.prepare(QStringLiteral("INSERT INTO t_log (FDate, FUserID, FFunctionID, FDescription, "
                                       "FMachineName) VALUES (?, ?, ?, ?, ?)")));
        // The times lie on both sides of the day's limits: a second before its midnight, that
        // midnight, the next midnight and a second past it. The user numbers 1 to 10 keep all rows
        // distinct.
        const QList<QVariantList> rows{
            {"2026-03-09T23:59:59", 1, "Gl0401", "before, the range", "PC-1"},
            {"2026-03-10T00:00:00", 2, "Gl0407", "a \"quoted\" word", "PC-2"},
            {"2026-03-10T12:00:00", 3, "Gl0301", "two\r\nlines\nand a third", QStringLiteral(u"财务室")},
            {"2026-03-10T18:30:00", 4, "Gl0301", QStringLiteral(u"凭证反过账，逗号,半角"), QVariant()},
            {"2026-03-11T00:00:00", 5, "Gl0402", "", "PC-5"},
            {"2026-03-11T00:00:01", 6, "Gl0402", "after", "PC-6"},
            {"2026-03-12 08:00:00", 7, "Gl0402", " spaces ", "PC-7"},
            // other ISO forms other clients write: judged by their point in time
            {"2026-03-10 12:30:00", 8, "Gl0402", "a blank before the time", "PC-8"},
            {"2026-03-10", 9, "Gl0402", "a day alone", "PC-9"},
            {"2026-03-11 00:00:01", 10, "Gl0402", "a blank, after the range", "PC-10"},
        };
        for (const QVariantList& r : rows) {
            // The values are bound by position in the order of the column list. The statement is
            // prepared once, and each exec() starts a new round of binding.
            for (const QVariant& v : r) ins.addBindValue(v);
            QVERIFY2(ins.exec(), qPrintable(ins.lastError().text()));
        }
        const QList<QStringList> before = logRows(*c);
        // demo() has just raised made_, so each row of the test gets a new name. That matters
        // because an archive onto an existing file is refused.
        const QString archive = dir_.filePath(QStringLiteral("archive%1.csv").arg(made_));

        QStringList args =
            session(path) + QStringList{QStringLiteral("clear-log")} + choice + QStringList{QStringLiteral("--yes")};
        if (archived) args << QStringLiteral("--archive") << archive;
        if (json) args << QStringLiteral("--format") << QStringLiteral("json");
        const Result r = runCli(args);
        CHECK_STATUS(r, 0);

        QList<QStringList> removed = before;
        // What left the log is computed as the rows before less the rows still there. removeOne()
        // takes away one copy for each remaining row, and it fails if the log now holds a row that
        // was not there before or was altered.
        for (const QStringList& left : logRows(*c)) QVERIFY(removed.removeOne(left));
        // The archive writes times in one form, so the expected rows are brought to it:
        // "2026-03-12 08:00:00" becomes "2026-03-12T08:00:00", and "2026-03-10" gains "T00:00:00".
        // This has to come after the subtraction above, which needs the texts as they stand in the
        // log.
        for (QStringList& row : removed)
            if (row[0].size() > 10 && row[0][10] == u' ')
                row[0][10] = u'T';  // times in ISO 8601
            else if (row[0].size() == 10)
                row[0] += QStringLiteral("T00:00:00");  // a day alone is its midnight
        // Sorted anew because the rewriting can change the order: a blank sorts before the letter
        // T.
        std::sort(removed.begin(), removed.end());

        if (json) {
            PARSE(d, r);
            QVERIFY(d.contains(QLatin1String("archive")));
            QCOMPARE(d[QLatin1String("removed")].toInteger(-1), removed.size());
            if (archived)
                QCOMPARE(d[QLatin1String("archive")].toString(), QFileInfo(archive).absoluteFilePath());
            else
                QVERIFY2(d[QLatin1String("archive")].isNull(), r.out.constData());
        } else if (archived) {
            QCOMPARE(r.outText(), QStringLiteral(u"成功清除日志！\nremoved: %1\narchive: %2\n")
                                      .arg(removed.size())
                                      .arg(QFileInfo(archive).absoluteFilePath()));
        } else {
            QCOMPARE(r.outText(), QStringLiteral(u"成功清除日志！\nremoved: %1\n").arg(removed.size()));
        }
        if (!archived) {
            QVERIFY(!QFileInfo::exists(archive));
            return;
        }

        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(archive).constData(), &st), 0);
        // The mask drops the file type and keeps the permission bits together with the setuid,
        // setgid and sticky bits, so the archive must be readable and writable by its owner and
        // nothing more.
        QCOMPARE(st.st_mode & 07777, mode_t(0600));
        QFile f(archive);
        QVERIFY(f.open(QIODevice::ReadOnly));
        bool ok = false;
        QList<QStringList> records = datacheck::csvRecords(QString::fromUtf8(f.readAll()), &ok);
        QVERIFY(ok);
        QVERIFY(!records.isEmpty());
        // Checks the heading and takes it off, so that the remaining records can be compared with
        // the removed rows alone.
        QCOMPARE(records.takeFirst(), QStringList({"FDate", "FUserID", "FFunctionID", "FDescription", "FMachineName"}));
        // Both lists are sorted, so the order of the records within the archive is not tested
        // here.
        std::sort(records.begin(), records.end());
        QCOMPARE(records, removed);
    }

    void failingArchive_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        // A path that is already taken is refused as a wrong argument, status 2. The folders
        // further down fail when the archive is to be written, status 1.
        QTest::newRow("an existing file") << "exists" << 2 << "gltool-cli: --archive: ";
        QTest::newRow("a dangling link") << "link" << 2 << "gltool-cli: --archive: ";
        QTest::newRow("a folder that does not exist") << "no-folder" << 1 << "error 76: ";
        QTest::newRow("a read-only folder") << "read-only" << 1 << "error 70: ";
        QTest::newRow("no space left") << "full" << 1 << "error 61: ";
    }
    // Nothing leaves the log, and no archive is left (an existing file is
    // left as it was). The folders that cannot take the archive are file
    // systems mounted for the run alone: read-only, or too small for it.
    void failingArchive() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        QFETCH(QString, kind);
        QFETCH(int, status);
        QFETCH(QString, error);
        const QString path = demo(10);
        auto c = open(path);
        const QList<QStringList> before = logRows(*c);
        QVERIFY(before.size() > 1000);  // far more than the small file system takes
        // A folder for this row alone, so that whatever is found in it at the end was left by this
        // run.
        const QString folder = dir_.filePath(QStringLiteral("archives-%1").arg(kind));
        QVERIFY(QDir().mkpath(folder));
        QString archive = folder + QStringLiteral("/log.csv");
        const QByteArray old = "an older archive\r\n";
        // The file object closes at the end of this block, so the old content is written out
        // before the program starts.
        if (kind == QLatin1String("exists")) {
            QFile f(archive);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(old);
        }
        if (kind == QLatin1String("link")) QVERIFY(QFile::link(folder + QStringLiteral("/elsewhere.csv"), archive));
        // Just the inner folder is missing. The outer one exists and must still be empty
        // afterwards, so a folder created on the way would be noticed.
        if (kind == QLatin1String("no-folder")) archive = folder + QStringLiteral("/none/log.csv");
        const QStringList args = session(path) + QStringList{"clear-log", "--all", "--yes", "--archive", archive};

        Result r;
        if (kind == QLatin1String("read-only") || kind == QLatin1String("full")) {
            const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
            if (unshare.isEmpty()) QSKIP("unshare (util-linux) is not installed");
            // In a mount namespace of its own: the file system over the
            // folder, the run, and whether the run left anything in it.
            const QString script =
                QStringLiteral(
                    "mount -t tmpfs -o %1 tmpfs \"$0\" || exit 99; \"$@\"; rc=$?; "
                    "if [ -n \"$(ls -A \"$0\")\" ]; then echo \"LEFT: $(ls -A \"$0\")\" >&2; fi; exit $rc")
                    .arg(kind == QLatin1String("full") ? QStringLiteral("size=16k") : QStringLiteral("ro,size=16k"));
            // After -c and the script, sh takes the folder as $0 and the program with its
            // arguments as "$@". The options -r and -m give the user root rights within new
            // namespaces, so no real root is needed. The mount vanishes with them, which is why
            // the script itself looks for leftovers and reports them on standard error. The
            // company's database lies outside the folder and stays writable.
            r = clitest::runProgram(unshare, QStringList{"-r", "-m", "sh", "-c", script, folder, program()} + args);
            // The script ends with 99 when the mount fails, which says something about the machine
            // and not about the program, so the row is skipped.
            if (r.status == 99 || r.status == -1) QSKIP("no mount namespace here to mount a small file system in");
        } else {
            r = runCli(args);
        }
        CHECK_STATUS(r, status);
        QVERIFY2(r.errText().startsWith(error), qPrintable(r.errText()));
        QVERIFY2(!r.errText().contains(QStringLiteral("LEFT:")), qPrintable(r.errText()));
        QVERIFY(r.out.isEmpty());
        QCOMPARE(logRows(*c), before);

        // QDir::System is needed for the dangling link: Qt counts a link to a missing target among
        // the system entries and would otherwise leave it out.
        QStringList left = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
        if (kind == QLatin1String("exists")) {
            QCOMPARE(left, QStringList{QStringLiteral("log.csv")});
            QFile f(archive);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), old);
        } else if (kind == QLatin1String("link")) {
            QCOMPARE(left, QStringList{QStringLiteral("log.csv")});
            // Creating the file through the link would have made its target appear, so the target
            // must still be missing while the link itself stays.
            QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/elsewhere.csv")));
        } else {
            QCOMPARE(left, QStringList());
        }
    }

    // ---- a PostgreSQL company ----

    // While another session holds the server's function lock the dry run
    // still reads, changes no table, and prints what the real run then prints.
    void dryRunThenRun() {
        GL_REQUIRE_BACKEND(testbackends::kPostgresql);
        prepareServer();
        // A failed check in prepareServer() returns from that function alone; without this line
        // the test would go on with a company that is not ready.
        if (QTest::currentTestFailed()) return;
        const auto before = datacheck::everyTable(*srv_.c);
        Result dry, json;
        {
            ledger::TaskLock lock(srv_.cs);
            const int32_t handle =
                lock.acquire(QStringLiteral("Gl0407"), QStringLiteral("elsewhere"), srv_.made.year, srv_.made.period);
            QVERIFY(handle > 0);
            dry = runCli(srv_.session + QStringList{QStringLiteral("unpost"), QStringLiteral("--dry-run")});
            json = runCli(srv_.session + QStringList{"unpost", "--dry-run", "--format", "json"});
            QVERIFY(lock.release(handle));
        }
        CHECK_STATUS(dry, 0);
        CHECK_STATUS(json, 0);
        QCOMPARE(datacheck::everyTable(*srv_.c), before);
        QString error;
        const QJsonObject d = datacheck::document(json.out, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const QJsonObject counts = d[QLatin1String("counts")].toObject();
        QCOMPARE(counts[QLatin1String("dePosted")].toInteger(),
                 qint64(srv_.made.currentPosted - srv_.made.currentWrittenOff));
        QCOMPARE(counts[QLatin1String("kept")].toInteger(), qint64(srv_.made.currentWrittenOff));

        // This uses up the shared company: its vouchers are de-posted from here on, so the counts
        // in srv_.made fit one such run.
        const Result run = runCli(srv_.session + QStringList{QStringLiteral("unpost"), QStringLiteral("--yes")});
        CHECK_STATUS(run, 0);
        QCOMPARE(dry.out, run.out + "dry run: nothing was changed\n");
        QCOMPARE(srv_.posted(), qint64(srv_.made.currentWrittenOff));

        const Result status = runCli(srv_.session + QStringList{"status", "--format", "json"});
        CHECK_STATUS(status, 0);
        const QJsonObject s = datacheck::document(status.out, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(s[QLatin1String("posted")].toInteger(), srv_.posted());
        QCOMPARE(s[QLatin1String("logEntries")].toInteger(), srv_.number(QStringLiteral("SELECT COUNT(*) FROM t_log")));
    }

    // Another session adds entries to the cleared day, one commit each, all
    // through the clearing: every entry is either in the archive or still in
    // the log, never both and never neither.
    void archiveWhileAnotherSessionWrites() {
        GL_REQUIRE_BACKEND(testbackends::kPostgresql);
        prepareServer();
        if (QTest::currentTestFailed()) return;
        QSqlQuery q(srv_.c->database());
        // The 30000 rows lie one second apart from midnight on. The last, at 29999 seconds, falls
        // on 08:19:59, so all of them are within the day that is cleared.
        QVERIFY(q.exec(QStringLiteral(
            "INSERT INTO t_log (FDate, FUserID, FFunctionID, FDescription, FMachineName) "
            "SELECT TIMESTAMP '2026-03-10 00:00:00' + g * INTERVAL '1 second', 1, 'Gl0401', 'filled-' || g, 'PC' "
            "FROM generate_series(0, 29999) AS g")));
        // Read before the writer starts, so it holds the demo's entries and the filled ones but
        // none of the writer's.
        const QStringList before = srv_.descriptions();

        QProcess writer;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("GLTOOL_WRITER_CS"), srv_.cs);
        writer.setProcessEnvironment(e);
        writer.start(qEnvironmentVariable("GLTOOL_BIN_DIR") + QStringLiteral("/cli_log_writer"), QStringList());
        QVERIFY(writer.waitForStarted());
        QVERIFY(writer.waitForReadyRead(20000));
        // The clearing starts after the writer has reported itself, so that the two sessions
        // overlap.
        QCOMPARE(writer.readLine(), QByteArray("started\n"));

        const QString archive = dir_.filePath(QStringLiteral("log.csv"));
        const Result cleared =
            runCli(srv_.session + QStringList{"clear-log", "--from", "2026-03-10", "--to", "2026-03-10", "--yes",
                                              "--archive", archive, "--format", "json"});
        // The end of its standard input tells the writer to stop. Closing it after the clearing
        // returns keeps the entries coming for as long as the clearing runs.
        writer.closeWriteChannel();
        QVERIFY(writer.waitForFinished(20000));
        QCOMPARE(writer.exitCode(), 0);
        // After its first line the writer prints how many entries it added. They are named
        // writer-0 up to that number less one, which is how the expected list below is built.
        const int written = writer.readAll().trimmed().toInt();
        CHECK_STATUS(cleared, 0);

        QFile f(archive);
        QVERIFY(f.open(QIODevice::ReadOnly));
        bool ok = false;
        QList<QStringList> records = datacheck::csvRecords(QString::fromUtf8(f.readAll()), &ok);
        QVERIFY(ok && !records.isEmpty());
        records.removeFirst();
        QString error;
        const QJsonObject d = datacheck::document(cleared.out, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(d[QLatin1String("removed")].toInteger(), qint64(records.size()));

        // The comparison keeps duplicates: an entry both archived and still in the log would occur
        // once too often in found, and an entry lost from both would be missing there.
        QStringList everything = before;
        for (int i = 0; i < written; ++i) everything << QStringLiteral("writer-%1").arg(i);
        QStringList found = srv_.descriptions();
        for (const QStringList& r : records) {
            // Checked before the fields are used, since indexing a shorter record would be out of
            // range.
            QCOMPARE(r.size(), 5);
            QVERIFY2(r[0].startsWith(QLatin1String("2026-03-10T")), qPrintable(r[0]));
            found << r[3];
        }
        std::sort(everything.begin(), everything.end());
        std::sort(found.begin(), found.end());
        QCOMPARE(found, everything);
        // The comparison above would also hold if nothing had been cleared. This shows that the
        // clearing really moved at least as many rows as were filled in.
        QVERIFY(records.size() >= 30000);
    }
    // The settings locked by another session right after the run committed:
    // the run's output needs nothing read after its commit, so the done job
    // is reported done, with the period it de-posted.
    void doneJobWhileSettingsLocked() {
        GL_REQUIRE_BACKEND(testbackends::kPostgresql);
        // A database of its own, because the vouchers of the shared company may already have been
        // de-posted by dryRunThenRun.
        const QString cs = pgtest::freshDatabase();
        auto c = host::Connection::open(cs);
        ledger::DemoOptions o;
        o.vouchers = 300;
        o.seed = 4;
        const ledger::DemoSummary made = ledger::fillDemoCompany(*c, o);
        const QStringList session = pgtest::propsFileSession(dir_.filePath(QStringLiteral("props-locked")), cs);
        // Counts the sessions of this database that are waiting for a lock at the moment. The
        // tests use it to know that a session has reached its lock, instead of guessing with a
        // fixed pause.
        const auto waiting = [&c] {
            return number(*c, QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = "
                                             "current_database() AND wait_event_type = 'Lock'"));
        };
        // Asks every 10 ms for up to 20 seconds and returns the outcome instead of failing the
        // test, because it is also called while the locker thread runs and the test must not
        // return.
        const auto waitFor = [&](qint64 sessions) {
            QElapsedTimer t;
            t.start();
            while (waiting() < sessions && t.elapsed() < 20000) QThread::msleep(10);
            return waiting() >= sessions;
        };

        // The run waits for the balances that another session holds.
        auto holder = host::Connection::open(cs);
        holder->beginTransaction();
        QSqlQuery hold(holder->database());
        // In PostgreSQL this mode still lets others read the table but blocks their writes, so the
        // run gets as far as the balances and stops there with its transaction open.
        QVERIFY(hold.exec(QStringLiteral("LOCK TABLE t_Balance IN EXCLUSIVE MODE")));
        QProcess run;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.remove(QStringLiteral("GLTOOL_PROPS"));
        e.insert(QStringLiteral("LEDGER_LANGUAGE"), QStringLiteral("chs"));
        e.insert(QStringLiteral("GLTOOL_LOCK_TIMEOUT"), QStringLiteral("4"));
        run.setProcessEnvironment(e);
        run.start(program(), session + QStringList{"unpost", "--yes", "--format", "json"});
        QVERIFY(run.waitForStarted());
        // One waiting session means the run has reached the held table. The locker may start after
        // that and no sooner, or it could take the settings before the run has read them.
        QVERIFY(waitFor(1));

        // A third session asks for the settings whole; it gets them when the
        // run's transaction ends and keeps them beyond the run's lock bound.
        std::atomic<bool> release{false};
        // The connection is opened inside the thread, because a Qt SQL connection may be used just
        // by the thread that created it. ACCESS EXCLUSIVE shuts out even plain reads, so a run
        // that read the settings after its commit would get stuck here.
        std::thread locker([&] {
            auto l = host::Connection::open(cs);
            l->beginTransaction();
            QSqlQuery q(l->database());
            q.exec(QStringLiteral("LOCK TABLE t_SystemProfile IN ACCESS EXCLUSIVE MODE"));
            while (!release) QThread::msleep(10);
            l->rollback();
        });
        // Two waiting sessions are the run at the balances and the locker at the settings. The
        // holder lets go after that, so the locker is already in the queue when the run commits.
        // The result is kept and checked after the join.
        const bool bothWait = waitFor(2);
        holder->rollback();
        const bool finished = run.waitForFinished(60000);
        // Set after the run has ended, so the settings stay locked through its output. It must
        // come before join(), or the thread would loop for ever, and both come before the checks:
        // leaving the function with an unjoined std::thread ends the program.
        release = true;
        locker.join();
        QVERIFY(bothWait);
        QVERIFY(finished);

        const QByteArray err = run.readAllStandardError();
        QVERIFY2(run.exitCode() == 0, err.constData());
        QString error;
        const QJsonObject d = datacheck::document(run.readAllStandardOutput(), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // The year and period come from the company's settings, which were locked when the
        // document was printed, so the run must have kept them from before its commit.
        QCOMPARE(d[QLatin1String("year")].toInt(), made.year);
        QCOMPARE(d[QLatin1String("period")].toInt(), made.period);
        QCOMPARE(d[QLatin1String("counts")].toObject()[QLatin1String("dePosted")].toInteger(),
                 qint64(made.currentPosted - made.currentWrittenOff));
        QCOMPARE(ledger::checkInvariant(*c), QStringList());
    }
};

// Runs the tests with a core application and no GUI. The class with Q_OBJECT is declared in this
// source file, so the moc output has to be included after it.
QTEST_GUILESS_MAIN(TestCliData)
#include "tst_cli_data.moc"
