// gltool-cli end to end: each command through the built program, on real demo
// companies made with "gltool-cli demo", checked against the company file; and
// against a PostgreSQL company, through a property-string file: the same
// commands, the server's function lock, and no password in any output. The
// SQLite functions are the rows of tst_cli, the server's those of
// tst_cli_server (the backend as in tests/support/backends.h).

#include "cli/args.h"
#include "host/database.h"
#include "ledger/demo.h"
#include "ledger/schema.h"
#include "ledger/tasklock.h"
#include "tests/cli/clirun.h"
#include "tests/support/backends.h"
#include "tests/support/pgtest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

using clitest::program;
using clitest::Result;
using clitest::runCli;

namespace {

// Reads the company file directly.
class Company {
public:
    // Qt keeps its database connections in a registry keyed by name, so the counter gives each
    // Company a name of its own. Two of them can then be open in one test without one replacing
    // the other's connection.
    explicit Company(const QString& path) : name_(QStringLiteral("tst_cli_%1").arg(++counter())) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
        db.setDatabaseName(path);
        // Read-only, so that looking at a company cannot change it or create a file that is
        // missing. The busy timeout lets a query wait up to 5000 ms for another connection's lock
        // before it fails.
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
        // qFatal ends the whole test program: a constructor cannot return through QVERIFY, and no
        // number read later would mean anything.
        if (!db.open()) qFatal("cannot open %s", qPrintable(path));
    }
    // The handle returned by database() is a temporary that dies at the end of its statement. None
    // is left when removeDatabase runs, as Qt requires before a connection is dropped.
    ~Company() {
        QSqlDatabase::database(name_).close();
        QSqlDatabase::removeDatabase(name_);
    }
    // Gives the first column of the first row. A query that yields no row ends the program just as
    // a failing one does, so this suits COUNT(*) and keys that must be present.
    qint64 number(const QString& sql) const {
        QSqlQuery q(QSqlDatabase::database(name_));
        if (!q.exec(sql) || !q.next()) qFatal("query failed: %s", qPrintable(sql));
        return q.value(0).toLongLong();
    }
    // Read from the file again at every call, so it follows whatever a command has done to the
    // company in between.
    int year() const {
        return int(number(QStringLiteral("SELECT FValue FROM t_SystemProfile WHERE FKey='CurrentYear'")));
    }
    int period() const {
        return int(number(QStringLiteral("SELECT FValue FROM t_SystemProfile WHERE FKey='CurrentPeriod'")));
    }
    // Posted vouchers of the current period (adjust false) or of the year's adjusting period.
    QString postedWhere(bool adjust) const {
        // For year 2026 and period 3 this gives "FPosted=1 AND FYear=2026 AND FPeriod=3 AND
        // FAdjust=0"; the adjusting form leaves the period out. Keep the capital F to the start of
        // column names here, because writtenOff() puts the table alias before every F.
        return adjust ? QStringLiteral("FPosted=1 AND FYear=%1 AND FAdjust=1").arg(year())
                      : QStringLiteral("FPosted=1 AND FYear=%1 AND FPeriod=%2 AND FAdjust=0").arg(year()).arg(period());
    }
    qint64 posted(bool adjust) const {
        return number(QStringLiteral("SELECT COUNT(*) FROM t_Voucher WHERE ") + postedWhere(adjust));
    }
    // Of those, the ones with an entry taken into write-off processing.
    qint64 writtenOff(bool adjust) const {
        // The replacement turns "FPosted=1 AND FYear=2026" into "v.FPosted=1 AND v.FYear=2026";
        // AND has no F and stays as it is. EXISTS counts a voucher once however many of its
        // entries are written off, so the result compares directly with posted().
        return number(QStringLiteral("SELECT COUNT(*) FROM t_Voucher v WHERE ") +
                      postedWhere(adjust).replace(QStringLiteral("F"), QStringLiteral("v.F")) +
                      QStringLiteral(" AND EXISTS (SELECT 1 FROM t_VoucherEntry e WHERE e.FVoucherID=v.FVoucherID "
                                     "AND e.FWrittenOff=1)"));
    }
    // Covers all years and periods, so allPosted() less posted(adjust) is the number of posted
    // vouchers that a run must leave alone.
    qint64 allPosted() const { return number(QStringLiteral("SELECT COUNT(*) FROM t_Voucher WHERE FPosted=1")); }
    qint64 logEntries() const { return number(QStringLiteral("SELECT COUNT(*) FROM t_log")); }

private:
    // A static inside a function is shared by all instances and starts at zero; the constructor
    // increments before use, so the first connection is tst_cli_1.
    static int& counter() {
        static int n = 0;
        return n;
    }
    // The name is kept and not a QSqlDatabase: a member handle would still be alive while the
    // destructor's body removes the connection.
    QString name_;
};

// Opens the file through the program's own database layer, apart from any Company, and lets go of
// that connection on return. An empty list means that the invariant holds.
QStringList invariantViolations(const QString& path) {
    auto c = host::Connection::open(ledger::sqliteConnectionString(path));
    return ledger::checkInvariant(*c);
}

// The voucher lines of a report: "year.period group - number status", CR LF.
QStringList reportLines(const QString& report, const QString& status) {
    // In "2026.3 G - 12 S\r" the first capture is S. The greedy middle part runs to the last " -
    // number ", so a group name may itself hold a dash. The CR belongs to the pattern, which
    // leaves out a line that ends in a bare LF.
    static const QRegularExpression line(QStringLiteral("^\\d+\\.\\d+ .* - \\d+ (.*)\\r$"),
                                         QRegularExpression::MultilineOption);
    QStringList out;
    for (auto it = line.globalMatch(report); it.hasNext();) {
        const auto m = it.next();
        // The status is compared whole, not as a part of the text. An empty status takes every
        // voucher line, which lets a test find lines with a status it did not expect.
        if (status.isEmpty() || m.captured(1) == status) out << m.captured(0);
    }
    return out;
}

// Looks at each LF and wants a CR right before it; the test for i == 0 keeps the first byte from
// reading before the array. A CR alone passes, and so does empty output.
bool everyLineEndsInCrLf(const QByteArray& bytes) {
    for (qsizetype i = 0; i < bytes.size(); ++i)
        if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) return false;
    return true;
}

// The two status texts as the report prints them in simplified Chinese, the language "chs" set for
// the runs. reportLines() compares them exactly, so a changed wording in the program has to be
// changed here too.
const QString kDeposted = QStringLiteral(u"成功反过账");
const QString kWrittenOff = QStringLiteral(u"已进行核销处理");

// Runs the built gltool-cli as runCli does, with its standard output going to `outFile`.
Result runCliInto(const QStringList& args, const QString& outFile) {
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    // A GLTOOL_PROPS left in the environment of whoever runs the tests would be a second source
    // for the session beside the arguments.
    e.remove(QStringLiteral("GLTOOL_PROPS"));
    // The expected texts are Chinese, so the language is fixed here and not taken from the
    // machine.
    e.insert(QStringLiteral("LEDGER_LANGUAGE"), QStringLiteral("chs"));
    p.setProcessEnvironment(e);
    // A new session has no controlling terminal, so the program cannot reach the one the tests
    // were started from. This runs in the child between fork and exec, where little more than a
    // plain system call is allowed.
    p.setChildProcessModifier([] { ::setsid(); });
    // Has to be set before start(). The child writes straight to the file, so the Result carries
    // the status and the error text, and its `out` is not filled.
    p.setStandardOutputFile(outFile);
    p.start(program(), args);
    Result r;
    // Ten seconds to start, two minutes to finish. After either limit the Result goes back as it
    // was constructed, without a status or error text from the run.
    if (!p.waitForStarted(10000) || !p.waitForFinished(120000)) {
        p.kill();
        // Waits for the killed child to be gone, so that the QProcess is not destroyed while its
        // process still runs.
        p.waitForFinished();
        return r;
    }
    // A crash has no exit code of its own; -1 matches none of the statuses the tests expect.
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.err = p.readAllStandardError();
    return r;
}

// A small file system of its own (tmpfs, which needs root), filled up to `free`
// bytes; not made (isValid() false) where mounting is not possible.
class SmallFileSystem {
public:
    // Mounts over a directory it makes itself. The 256 KiB limit keeps filling it quick and stays
    // far away from the space the companies need.
    explicit SmallFileSystem(const QString& path) : path_(path) {
        QDir().mkpath(path);
        QProcess mount;
        mount.start(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                              QStringLiteral("size=256k"), QStringLiteral("tmpfs"), path});
        // geteuid is asked first, so without root the answer is false at once, with no wait for
        // mount. With root, mount must also end normally with 0 within ten seconds.
        mounted_ = ::geteuid() == 0 && mount.waitForFinished(10000) && mount.exitStatus() == QProcess::NormalExit &&
                   mount.exitCode() == 0;
    }
    // Unmounts just what the constructor mounted. This has to come before the temporary directory
    // around it is deleted, since a mount point cannot be removed.
    ~SmallFileSystem() {
        if (!mounted_) return;
        QProcess umount;
        umount.start(QStringLiteral("umount"), {path_});
        umount.waitForFinished(10000);
    }
    // To be asked before leave(): without the mount, the fill file would go to the ordinary file
    // system, which has no such small limit.
    bool isValid() const { return mounted_; }
    // Fills it but for `free` bytes (whole pages).
    bool leave(qint64 free) {
        // First takes all the space with one file, then shortens that file to give back the room
        // wanted. This way it needs no knowledge of what the file system uses for itself.
        const QByteArray name = QFile::encodeName(path_ + QStringLiteral("/fill"));
        // O_TRUNC starts the fill file over, so a second call works from an empty file again.
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return false;
        const QByteArray page(4096, 'x');
        // Ends when write fails or takes nothing, which is the sign that the space is used up.
        while (::write(fd, page.constData(), size_t(page.size())) > 0) {}
        const off_t size = ::lseek(fd, 0, SEEK_END);
        // If the fill reached 262144 bytes and 8192 are wanted free, it is cut to 253952 and two
        // pages of 4096 come back. With 0 the file stays as it is and no page is left. The maximum
        // keeps the new length from going below zero.
        const bool ok = ::ftruncate(fd, std::max<off_t>(0, size - off_t(free))) == 0;
        ::close(fd);
        return ok;
    }
    QString filePath(const QString& name) const { return path_ + u'/' + name; }

private:
    QString path_;
    // Stays false until the mount is known to have worked, so the destructor does not unmount
    // something it did not mount.
    bool mounted_ = false;
};

}  // namespace

// Qt Test calls the private slots one by one; a slot ending in _data fills the table whose rows
// the slot of the same name then runs through. The usual path is demo() to make a company,
// runCli() to run a command on it in a child process, and Company to read the file and compare.
// The slots share the temporary directory and the counter for file names, and each row makes or
// copies a company where it changes one.
class TestCli : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    // How many companies demo() has made. It numbers their files, and outputOnFullFileSystem()
    // uses it for the name of its mount directory.
    int made_ = 0;

    // A new demo company made by the program itself.
    QString demo(int vouchers = 300, int seed = 7) {
        // Counting before use gives company1.db, company2.db and so on. The names must differ
        // because the demo command refuses a file that exists.
        const QString path = dir_.filePath(QStringLiteral("company%1.db").arg(++made_));
        // Count and seed are passed explicitly, so the company does not hang on the program's
        // defaults, and a test can ask for one large enough to hold the vouchers it needs.
        const Result r = runCli({QStringLiteral("demo"), path, QStringLiteral("--vouchers"), QString::number(vouchers),
                                 QStringLiteral("--seed"), QString::number(seed)});
        // QVERIFY returns from the calling function without a value, which does not compile in one
        // that returns a QString; hence qFatal, which ends the run.
        if (r.status != 0) qFatal("demo failed: %s", r.err.constData());
        return path;
    }
    // Put before the command by most callers; statusAlikeFromEitherSide() also puts it after,
    // because there the order decides who answers.
    static QStringList session(const QString& path) { return {QStringLiteral("--company"), path}; }

    // The counterpart of Company::number() for a server, working on a connection that the caller
    // keeps open. The query must give a row.
    static qint64 serverNumber(host::Connection& c, const QString& sql) {
        auto rows = c.execute(sql);
        // The value passes through a double, which is exact for whole numbers up to 2^53, far
        // above any row count here.
        const qint64 n = qint64(rows->value(0).toDouble());
        // Closes the result set so that the next statement on the same connection does not meet an
        // open one.
        rows->close();
        return n;
    }

private slots:
    // Qt Test runs this slot first and skips the others if it fails, so a missing program shows as
    // one clear failure and not as one for each row.
    void initTestCase() {
        QVERIFY(dir_.isValid());
        QVERIFY2(QFileInfo(program()).isExecutable(), qPrintable(program()));
    }

    // ---- the command line alone ----

    void usageErrors_data() {
        // Each row holds the arguments and a piece of the message that names the mistake. Checking
        // the piece shows that the run was refused for the reason meant, not just refused.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        const QString c = QStringLiteral("--company");
        // No such file exists. The rows that name it must therefore fail on their arguments before
        // anything tries to open a company.
        const QString f = QStringLiteral("x.db");
        QTest::newRow("nothing") << QStringList{} << "no command";
        QTest::newRow("unknown command") << QStringList{"frobnicate"} << "unknown command";
        QTest::newRow("unknown option") << QStringList{c, f, "status", "--fast"} << "unknown option";
        QTest::newRow("status extra") << QStringList{c, f, "status", "now"} << "unexpected";
        QTest::newRow("switch word") << QStringList{c, f, "switch", "maybe"} << "on or off";
        QTest::newRow("adjust elsewhere") << QStringList{c, f, "status", "--adjust"} << "unpost";
        QTest::newRow("clear-log alone") << QStringList{c, f, "clear-log"} << "--all";
        // Half a range must not be completed silently; the message asks for the missing --to.
        QTest::newRow("clear-log from only") << QStringList{c, f, "clear-log", "--from", "2026-01-01"} << "--to";
        QTest::newRow("clear-log all and range")
            << QStringList{c, f, "clear-log", "--all", "--from", "2026-01-01", "--to", "2026-01-02"} << "either";
        QTest::newRow("30 February") << QStringList{c, f, "clear-log", "--from", "2026-02-30", "--to", "2026-03-01"}
                                     << "no day";
        // 2025 is no leap year. The --from day is good, so the message has to come from checking
        // --to as well.
        QTest::newRow("29 February 2025")
            << QStringList{c, f, "clear-log", "--from", "2025-02-28", "--to", "2025-02-29"} << "no day";
        // The month is wrong and, read as plain text, the range is also reversed. The expected
        // message is the one about the day, so the days are checked before their order.
        QTest::newRow("month 13") << QStringList{c, f, "clear-log", "--from", "2026-13-01", "--to", "2026-12-01"}
                                  << "no day";
        QTest::newRow("other form") << QStringList{c, f, "clear-log", "--from", "1.3.2026", "--to", "2026-03-02"}
                                    << "no day";
        // A real calendar day, yet refused in the same words as an impossible one: the accepted
        // range begins with 1601.
        QTest::newRow("before 1601") << QStringList{c, f, "clear-log", "--from", "1600-12-31", "--to", "2026-03-02"}
                                     << "no day";
        // A range reaches to the midnight after its last day, as the rows of clearLog show, so
        // --to needs a day that follows it. The parser alone accepts this day; see parsedDays().
        QTest::newRow("no day after the last")
            << QStringList{c, f, "clear-log", "--from", "2026-01-01", "--to", "9999-12-31"} << "9999-12-31";
        // The arguments of a running process can be seen in the process list, and a property
        // string may hold a password. It has to come through GLTOOL_PROPS or a file.
        QTest::newRow("property string as argument")
            << QStringList{"--props", "ConnectString={x}", "status"} << "never taken from an argument";
        QTest::newRow("two sessions") << QStringList{c, f, "--props-file", "p.txt", "status"} << "not both";
        QTest::newRow("no session") << QStringList{"status"} << "no session";
        QTest::newRow("demo without path") << QStringList{"demo"} << "PATH";
        QTest::newRow("demo empty path") << QStringList{"demo", ""} << "PATH";
        QTest::newRow("demo with session") << QStringList{c, f, "demo", "y.db"} << "not both";
        // The value begins with a dash and still has to be reported as a bad count for --vouchers,
        // not as an unknown option.
        QTest::newRow("demo negative") << QStringList{"demo", "y.db", "--vouchers", "-3"} << "--vouchers";
        QTest::newRow("demo seed word") << QStringList{"demo", "y.db", "--seed", "abc"} << "--seed";
    }
    void usageErrors() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        const Result r = runCli(args);
        // The statuses used throughout: 0 done, 1 failed, 2 wrong command line, 3 refused or not
        // confirmed.
        CHECK_STATUS(r, 2);
        QVERIFY2(r.errText().contains(message), qPrintable(r.errText()));
        QVERIFY(r.out.isEmpty());
        // Being refused is not enough. SQLite creates a missing file when it opens one for
        // writing, so a stray x.db or y.db would show that the program got as far as opening.
        QVERIFY(!QFileInfo::exists(QStringLiteral("x.db")) && !QFileInfo::exists(QStringLiteral("y.db")));
    }

    void help_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("expected");
        QTest::newRow("--help") << QStringList{"--help"} << "never taken from an argument";
        QTest::newRow("help") << QStringList{"help"} << "Exit status";
        QTest::newRow("demo") << QStringList{"demo", "--help"} << "Usage: gltool-cli demo PATH";
        // No session is given, yet the run must succeed. Help is therefore answered before the
        // check that makes a bare "status" a usage error.
        QTest::newRow("status") << QStringList{"status", "--help"} << "Usage: gltool-cli [SESSION] status";
        QTest::newRow("switch") << QStringList{"switch", "-h"} << "Usage: gltool-cli [SESSION] switch [on|off]";
        QTest::newRow("unpost") << QStringList{"help", "unpost"} << "Usage: gltool-cli [SESSION] unpost";
        QTest::newRow("clear-log") << QStringList{"clear-log", "--help"} << "Usage: gltool-cli [SESSION] clear-log";
        // The option stands before the command here and must still lead to the help of that
        // command, not to the general text.
        QTest::newRow("option first") << QStringList{"--help", "switch"} << "Usage: gltool-cli [SESSION] switch";
    }
    void help() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        QFETCH(QStringList, args);
        QFETCH(QString, expected);
        const Result r = runCli(args);
        CHECK_STATUS(r, 0);
        QVERIFY2(r.outText().contains(expected), qPrintable(r.outText()));
        // Help that was asked for belongs on standard output with status 0; the error stream stays
        // empty.
        QVERIFY(r.err.isEmpty());
    }

    // ---- demo and status ----

    void demoAndStatus() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        // The name matters: the expected output below has "company: status", which is this file's
        // name without its ending.
        const QString path = dir_.filePath(QStringLiteral("status.db"));
        const Result made = runCli({QStringLiteral("demo"), path, QStringLiteral("--vouchers"), QStringLiteral("200")});
        CHECK_STATUS(made, 0);
        QVERIFY(made.outText().contains(QStringLiteral("vouchers: 200\n")));

        // Opened after the demo run, because a read-only connection cannot create the file.
        const Company co(path);
        const Result r = runCli(session(path) + QStringList{QStringLiteral("status")});
        CHECK_STATUS(r, 0);
        // The figures come from SQL on the file and not from the program, so a wrong count in the
        // program cannot confirm itself.
        const QString expected = QStringLiteral(
                                     "company: status\nyear: %1\nperiod: %2\nswitch: disabled\nposted: %3\n"
                                     "posted-adjusting: %4\nlog-entries: %5\n")
                                     .arg(co.year())
                                     .arg(co.period())
                                     .arg(co.posted(false))
                                     .arg(co.posted(true))
                                     .arg(co.logEntries());
        // Compared whole: an extra line, a missing one or a different order fails too.
        QCOMPARE(r.outText(), expected);
        QVERIFY2(r.err.isEmpty(), r.err.constData());

        // The same through GLTOOL_PROPS and through a props file.
        const QString props = QStringLiteral(
                                  "ConnectString={Provider=SQLite;Data Source=%1};UserName=administrator;"
                                  "UserID=1;AcctID=demo;AcctName=status;SubID=GL;Setuptype=Standard;"
                                  "AcctClosed=0")
                                  .arg(path);
        // The string's AcctName is "status", the same text as the name taken from the file before,
        // so one expected output serves all three ways of opening the company.
        const Result viaEnv = runCli({QStringLiteral("status")}, {{QStringLiteral("GLTOOL_PROPS"), props}});
        CHECK_STATUS(viaEnv, 0);
        QCOMPARE(viaEnv.outText(), expected);
        const QString file = dir_.filePath(QStringLiteral("props.txt"));
        QFile pf(file);
        QVERIFY(pf.open(QIODevice::WriteOnly));
        // The line end after the string must not become part of its last value when the file is
        // read.
        pf.write(props.toUtf8() + "\n");
        // Closing flushes the buffer; without it the program might find an empty or partial file.
        pf.close();
        const Result viaFile = runCli({QStringLiteral("--props-file"), file, QStringLiteral("status")});
        CHECK_STATUS(viaFile, 0);
        QCOMPARE(viaFile.outText(), expected);

        // demo refuses an existing file and leaves it as it is.
        const auto content = [](const QString& file) {
            QFile f(file);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        // The whole file is kept, so even a change that leaves all the counts alike would be
        // noticed.
        const QByteArray before = content(path);
        const Result again = runCli({QStringLiteral("demo"), path});
        CHECK_STATUS(again, 1);
        // Status 1 and the "error " prefix mark a failure of the job, not a mistake in the command
        // line.
        QVERIFY2(again.errText().startsWith(QStringLiteral("error ")), qPrintable(again.errText()));
        QCOMPARE(content(path), before);
    }

    // `--company FILE status` is answered by the program's entry, straight from
    // the file, unless the file needs the tool's own judgement; `status
    // --company FILE` always goes to the tool. Both must print and end alike,
    // for every state of a company, whichever of them answers.
    void statusAlikeFromEitherSide_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("sql");  // statements separated by "; "
        QTest::addColumn<int>("status");
        // The names go through UTF-8 because one of the rows has a Chinese file name.
        const auto row = [](const char* name, const char* file, const char* sql, int status) {
            QTest::newRow(name) << QString::fromUtf8(file) << QString::fromUtf8(sql) << status;
        };
        row("as made", "plain.db", "", 0);
        // A setting that is absent counts as off and the run succeeds, while a row that is there
        // but holds NULL, further down, is an error.
        row("switch absent", "absent.db", "DELETE FROM t_SystemProfile WHERE FKey='StartNewAcctStd'", 0);
        // Deleting before inserting leaves exactly one row for the key, whatever the demo company
        // held.
        row("switch on", "on.db",
            "DELETE FROM t_SystemProfile WHERE FKey='StartNewAcctStd'; "
            "INSERT INTO t_SystemProfile(FCategory,FKey,FValue) VALUES('GL','StartNewAcctStd','1')",
            0);
        // Stored as a number without quotes and not 1 either; both sides must read it without an
        // error and print the same.
        row("switch as a number", "seven.db",
            "DELETE FROM t_SystemProfile WHERE FKey='StartNewAcctStd'; "
            "INSERT INTO t_SystemProfile(FCategory,FKey,FValue) VALUES('GL','StartNewAcctStd',7)",
            0);
        row("switch as a word", "true.db",
            "DELETE FROM t_SystemProfile WHERE FKey='StartNewAcctStd'; "
            "INSERT INTO t_SystemProfile(FCategory,FKey,FValue) VALUES('GL','StartNewAcctStd','True')",
            0);
        // A value that is neither a number nor a truth word must end in an error on both sides,
        // not quietly count as off.
        row("switch unreadable", "abc.db",
            "DELETE FROM t_SystemProfile WHERE FKey='StartNewAcctStd'; "
            "INSERT INTO t_SystemProfile(FCategory,FKey,FValue) VALUES('GL','StartNewAcctStd','abc')",
            1);
        row("switch null", "null.db",
            "DELETE FROM t_SystemProfile WHERE FKey='StartNewAcctStd'; "
            "INSERT INTO t_SystemProfile(FCategory,FKey,FValue) VALUES('GL','StartNewAcctStd',NULL)",
            1);
        row("year with spaces", "spaces.db", "UPDATE t_SystemProfile SET FValue=' 2026 ' WHERE FKey='CurrentYear'", 0);
        row("period with a zero before", "zero.db",
            "UPDATE t_SystemProfile SET FValue='012' WHERE FKey='CurrentPeriod'", 0);
        row("no period", "noperiod.db", "DELETE FROM t_SystemProfile WHERE FKey='CurrentPeriod'", 1);
        row("no administrator", "noadmin.db", "UPDATE t_User SET FAdministrator=0", 1);
        row("no log", "nolog.db", "DROP TABLE t_log", 1);
        // In WAL mode readers do not wait for a writer. Changing to the rollback journal is what
        // lets the exclusive lock, taken later in the test, hold up the status command.
        row("a locked company", "locked.db", "PRAGMA journal_mode=DELETE", 1);
        row("a name in Chinese", "总公司.db", "", 0);
        row("a name with a quote", "a\"b.db", "", 0);
        row("a name with two dots", "north.2026.db", "", 0);
        row("a name without a dot", "south", "", 0);
        // The semicolon separates the parts of a connection string, so this path cannot be carried
        // in one and status 1 is expected although the file exists. The row has no SQL, so the
        // test does not open the file that way itself.
        row("a name with a semicolon", "a;b.db", "", 1);
        // The dash is a mark for the test, not SQL: the file is written as plain text in place of
        // a copied company.
        row("not a database", "text.db", "-", 1);
    }
    void statusAlikeFromEitherSide() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        QFETCH(QString, file);
        QFETCH(QString, sql);
        QFETCH(int, status);
        // Made when the first row runs and copied for the others, which saves a run of the demo
        // command for each row. The base itself must stay unchanged.
        static const QString base = demo(60, 11);
        const QString path = dir_.filePath(QStringLiteral("alike/") + file);
        QVERIFY(QDir().mkpath(dir_.filePath(QStringLiteral("alike"))));
        if (sql == QLatin1String("-")) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("these are no pages of a database\n");
        } else {
            // QFile::copy does not overwrite, so each row needs a file name of its own.
            QVERIFY(QFile::copy(base, path));
            if (!sql.isEmpty()) {
                // Lives just inside this block: the connection is gone before the program opens
                // the file.
                auto c = host::Connection::open(ledger::sqliteConnectionString(path));
                // "switch on" splits into its DELETE and its INSERT. A statement that itself
                // contained "; " would be cut in two.
                for (const QString& statement : sql.split(QStringLiteral("; "))) c->execute(statement);
            }
        }
        // A company in rollback-journal mode under another connection's write
        // lock, which readers wait for: the wait ends at the lock bound.
        host::ConnectionRef holder;
        if (file == QLatin1String("locked.db")) {
            holder = host::Connection::open(ledger::sqliteConnectionString(path));
            // The transaction is left open on purpose; the lock lasts as long as `holder` does,
            // over all the runs below.
            holder->execute(QStringLiteral("BEGIN EXCLUSIVE"));
        }
        // Bounds the wait of the locked row, where four runs meet the lock: two formats, each from
        // both sides.
        const QHash<QString, QString> env{{QStringLiteral("GLTOOL_LOCK_TIMEOUT"), QStringLiteral("1")}};
        for (const QStringList& format :
             {QStringList{}, QStringList{QStringLiteral("--format"), QStringLiteral("json")}}) {
            // With the session first the entry may answer; the next line changes nothing but the
            // order of the arguments, which sends the same request to the tool.
            const Result entry = runCli(session(path) + QStringList{QStringLiteral("status")} + format, env);
            const Result tool = runCli(QStringList{QStringLiteral("status")} + session(path) + format, env);
            // The tool is held to the status of the row and the entry to the tool, so two sides
            // that agree on a wrong status still fail.
            CHECK_STATUS(tool, status);
            QCOMPARE(entry.status, tool.status);
            QCOMPARE(entry.outText(), tool.outText());
            QCOMPARE(entry.errText(), tool.errText());
        }
        holder.reset();  // the lock goes with the connection
    }

    // demo --register puts the company into the account catalog that the
    // login dialog lists; without it the catalog is not touched.
    void demoRegister() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        // The environment variable points the catalog into the temporary directory, which keeps
        // the user's own list of companies out of the test.
        const QString catalog = dir_.filePath(QStringLiteral("accounts.ini"));
        const QHash<QString, QString> env{{QStringLiteral("LEDGER_ACCOUNTS"), catalog}};
        const QString plain = dir_.filePath(QStringLiteral("plain.db"));
        CHECK_STATUS(runCli({QStringLiteral("demo"), plain, QStringLiteral("--vouchers"), QStringLiteral("10")}, env),
                     0);
        // The file did not exist before, so its absence now shows that a demo without --register
        // wrote nothing there.
        QVERIFY(!QFile::exists(catalog));

        const QString path = dir_.filePath(QStringLiteral("listed.db"));
        const Result r = runCli({QStringLiteral("demo"), path, QStringLiteral("--vouchers"), QStringLiteral("10"),
                                 QStringLiteral("--register")},
                                env);
        CHECK_STATUS(r, 0);
        QFile f(catalog);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // Kept for the end of the test, where the catalog must still read exactly like this.
        const QString text = QString::fromUtf8(f.readAll());
        QVERIFY2(text.contains(QStringLiteral("[listed]")), qPrintable(text));
        // The entry must hold the absolute path, since a relative one would depend on the
        // directory from which the catalog is read later.
        QVERIFY2(text.contains(QStringLiteral("Data Source=%1").arg(QFileInfo(path).absoluteFilePath())),
                 qPrintable(text));

        // Another company under a name the catalog lists already: refused,
        // nothing made, the entry kept, and the way out said.
        QDir().mkpath(dir_.filePath(QStringLiteral("elsewhere")));
        // Another directory but the same base name. The catalog files its entries under that name,
        // so "listed" would stand for two companies.
        const QString same = dir_.filePath(QStringLiteral("elsewhere/listed.db"));
        const Result clash = runCli({QStringLiteral("demo"), same, QStringLiteral("--vouchers"), QStringLiteral("10"),
                                     QStringLiteral("--register")},
                                    env);
        CHECK_STATUS(clash, 1);
        QVERIFY2(clash.errText().contains(QStringLiteral("\"listed\"")) &&
                     clash.errText().contains(QStringLiteral("choose another file name")),
                 qPrintable(clash.errText()));
        // The refusal must leave no company behind that the catalog does not know.
        QVERIFY(!QFileInfo::exists(same));
        // The first read left the position at the end of the file; without going back the second
        // would return nothing.
        QVERIFY(f.seek(0));
        QCOMPARE(QString::fromUtf8(f.readAll()), text);
    }

    // ---- switch ----

    void switchCommand() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        const QString path = demo(20);
        const Company co(path);
        // Asks the file again at every call, so the same lambda serves after each step.
        const auto accessRows = [&] {
            return co.number(QStringLiteral(
                "SELECT COUNT(*) FROM t_ObjectAccessType WHERE FObjectType=4 AND FObjectID=0 AND FIndex=9"));
        };
        const auto setting = [&] {
            return co.number(
                QStringLiteral("SELECT COUNT(*) FROM t_SystemProfile WHERE FKey='StartNewAcctStd' AND "
                               "FCategory='GL' AND FValue=1"));
        };
        struct Step {
            // Null stands for "switch" without a word, which prints the state and must not change
            // it.
            const char* arg;
            const char* printed;
            // Serves for two counts, the access rows and the setting rows with value 1: both are 1
            // while the switch is on and 0 while it is off.
            qint64 access;
        };
        // off when off and on when on change nothing; the access row never doubles.
        const Step steps[] = {{nullptr, "disabled", 0}, {"off", "disabled", 0},  {"on", "enabled", 1},
                              {"on", "enabled", 1},     {nullptr, "enabled", 1}, {"off", "disabled", 0}};
        // The steps run on one company in this order, each starting from the state the last one
        // left. After "on" twice the counts are still 1, and the final "off" brings both back to
        // 0.
        for (const Step& s : steps) {
            QStringList args = session(path) + QStringList{QStringLiteral("switch")};
            if (s.arg) args << QString::fromLatin1(s.arg);
            const Result r = runCli(args);
            CHECK_STATUS(r, 0);
            QCOMPARE(r.outText(), QString::fromLatin1(s.printed) + u'\n');
            QCOMPARE(accessRows(), s.access);
            QCOMPARE(setting(), s.access);
        }
        const Result st = runCli(session(path) + QStringList{QStringLiteral("status")});
        // The line ends on both sides make this match the whole line and not a part of another.
        QVERIFY(st.outText().contains(QStringLiteral("\nswitch: disabled\n")));
    }

    // ---- unpost ----

    void unpostTwice_data() {
        QTest::addColumn<bool>("adjust");
        QTest::newRow("current period") << false;
        QTest::newRow("adjusting period") << true;
    }
    void unpostTwice() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        QFETCH(bool, adjust);
        // The adjusting period is tried on a larger company, 1500 vouchers against 400, as it must
        // hold posted vouchers with and without write-off too.
        const QString path = demo(adjust ? 1500 : 400, 11);
        const Company co(path);
        const qint64 posted = co.posted(adjust);
        const qint64 writtenOff = co.writtenOff(adjust);
        const qint64 otherPosted = co.allPosted() - posted;
        // Without vouchers of both kinds the counts below could agree at zero and prove nothing,
        // so the test stops here if the demo data ever changes that way.
        QVERIFY2(posted > writtenOff && writtenOff > 0, "the demo company needs both kinds of voucher");

        QStringList args = session(path) + QStringList{QStringLiteral("unpost"), QStringLiteral("--yes")};
        if (adjust) args << QStringLiteral("--adjust");
        const Result first = runCli(args);
        CHECK_STATUS(first, 0);
        QVERIFY2(first.err.isEmpty(), first.err.constData());  // no terminal: no working line
        QVERIFY(everyLineEndsInCrLf(first.out));
        // The last line's own end and two empty lines close the report.
        QVERIFY(first.out.endsWith("\r\n\r\n\r\n"));
        // If 10 vouchers are posted and 3 of them written off, 7 lines must report success, 3 the
        // write-off, and the count without a status must be 10. That last count rules out lines
        // with some third status.
        QCOMPARE(reportLines(first.outText(), kDeposted).size(), posted - writtenOff);
        QCOMPARE(reportLines(first.outText(), kWrittenOff).size(), writtenOff);
        QCOMPARE(reportLines(first.outText(), QString()).size(), posted);

        // What stays posted is exactly the vouchers with written-off entries.
        QCOMPARE(co.posted(adjust), writtenOff);
        QCOMPARE(co.allPosted() - co.posted(adjust), otherPosted);  // nothing else touched
        QCOMPARE(invariantViolations(path), QStringList());

        // The second run finds only what cannot be de-posted.
        const Result second = runCli(args);
        CHECK_STATUS(second, 0);
        // The total equals the written-off lines, so no line claims to have de-posted a voucher
        // again. The run still ends with 0, because vouchers that cannot be de-posted are reported
        // and are no failure.
        QCOMPARE(reportLines(second.outText(), QString()).size(), writtenOff);
        QCOMPARE(reportLines(second.outText(), kWrittenOff).size(), writtenOff);
        QCOMPARE(co.posted(adjust), writtenOff);
        QCOMPARE(invariantViolations(path), QStringList());
    }

    // Each of the two periods has its own message. It ends in a plain LF, unlike the lines of a
    // report, and must be the entire output.
    void unpostNothing_data() {
        QTest::addColumn<bool>("adjust");
        QTest::addColumn<QString>("message");
        QTest::newRow("current period") << false << QStringLiteral(u"没有本期已过账的凭证!\n");
        QTest::newRow("adjusting period") << true << QStringLiteral(u"没有需要反过账的调整期凭证!\n");
    }
    void unpostNothing() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        QFETCH(bool, adjust);
        QFETCH(QString, message);
        const QString path = demo(0);
        QStringList args = session(path) + QStringList{QStringLiteral("unpost"), QStringLiteral("--yes")};
        if (adjust) args << QStringLiteral("--adjust");
        const Result r = runCli(args);
        // Nothing to do counts as success and not as an error.
        CHECK_STATUS(r, 0);
        QCOMPARE(r.outText(), message);
    }

    // Without --yes and without a terminal the run does not start.
    void unpostDeclined() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        const QString path = demo();
        const Company co(path);
        // The log is counted as well, so a run that was turned down must not leave an entry
        // either.
        const qint64 posted = co.allPosted(), log = co.logEntries();
        const Result r = runCli(session(path) + QStringList{QStringLiteral("unpost")});
        CHECK_STATUS(r, 3);
        QVERIFY(r.out.isEmpty());
        // It says why, and what confirms.
        QVERIFY2(r.errText().contains(QStringLiteral("no terminal")) && r.errText().contains(QStringLiteral("--yes")),
                 qPrintable(r.errText()));
        QCOMPARE(co.allPosted(), posted);
        QCOMPARE(co.logEntries(), log);
    }

    // Another holder of the function lock: the run is refused and changes nothing.
    void unpostWhileLockHeld() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        const QString path = demo();
        const Company co(path);
        const qint64 posted = co.allPosted();
        // The lock is held by the test process and met by the program in another one. The absolute
        // path makes both name the same company file.
        ledger::TaskLock lock(ledger::sqliteConnectionString(QFileInfo(path).absoluteFilePath()));
        const int32_t handle =
            lock.acquire(QStringLiteral("Gl0407"), QStringLiteral("elsewhere"), co.year(), co.period());
        // A handle above zero means that the lock was granted; without it the refusal below would
        // have another cause.
        QVERIFY(handle > 0);

        const Result refused = runCli(session(path) + QStringList{QStringLiteral("unpost"), QStringLiteral("--yes")});
        CHECK_STATUS(refused, 3);
        // An unconfirmed run ends with 3 as well, so the error number is what tells that the lock
        // was the reason.
        QVERIFY2(refused.errText().startsWith(QStringLiteral("error 16390: ")), qPrintable(refused.errText()));
        QVERIFY(refused.out.isEmpty());
        QCOMPARE(co.allPosted(), posted);

        QVERIFY(lock.release(handle));
        // The same command now succeeds, which shows that the lock alone stood in its way.
        const Result after = runCli(session(path) + QStringList{QStringLiteral("unpost"), QStringLiteral("--yes")});
        CHECK_STATUS(after, 0);
        QVERIFY(co.allPosted() < posted);
    }

    // On a terminal standard error shows the working line with the time taken;
    // the report still reaches standard output whole.
    void workingLineOnTerminal() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        // The script tool runs a command on a pseudo-terminal, which a QProcess with its pipes
        // does not give the program.
        const QString script = QStandardPaths::findExecutable(QStringLiteral("script"));
        if (script.isEmpty()) QSKIP("script (util-linux) is not installed");
        const QString path = demo();
        const QString out = dir_.filePath(QStringLiteral("report.txt"));
        QProcess p;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("LEDGER_LANGUAGE"), QStringLiteral("chs"));
        p.setProcessEnvironment(e);
        p.setChildProcessModifier([] { ::setsid(); });
        // The shell that script starts sends standard output to the file, so just standard error
        // stays on the terminal. The single quotes keep a path with spaces in one piece. The
        // record that script would write goes to /dev/null.
        p.start(script, {QStringLiteral("-qec"),
                         QStringLiteral("'%1' --company '%2' unpost --yes > '%3'").arg(program(), path, out),
                         QStringLiteral("/dev/null")});
        QVERIFY(p.waitForFinished(60000));
        // The e among script's options hands on the exit status of the command; without it this
        // would be script's own.
        QCOMPARE(p.exitCode(), 0);
        // What appeared on the pseudo-terminal comes back as the standard output of script.
        const QString terminal = QString::fromUtf8(p.readAllStandardOutput());
        // The leading CR is what lets the line be rewritten in place. The time has one decimal, as
        // in "0.3 s", and its value is left open because it depends on the machine.
        static const QRegularExpression line(QStringLiteral(u"\\r正在将所有凭证反过账，请稍候\\.\\.\\. \\d+\\.\\d s"));
        QVERIFY2(line.match(terminal).hasMatch(), qPrintable(terminal));
        QFile report(out);
        QVERIFY(report.open(QIODevice::ReadOnly));
        const QByteArray bytes = report.readAll();
        // The redirected report must be free of the working line and end as it does without a
        // terminal.
        QVERIFY(everyLineEndsInCrLf(bytes) && bytes.endsWith("\r\n\r\n\r\n"));
    }

    // The question on a terminal: yes runs, anything else changes nothing (exit 3).
    void answerOnTerminal_data() {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("status");
        QTest::newRow("y") << QByteArray("y\n") << 0;
        // The Chinese word for yes counts like y; it arrives as UTF-8 bytes.
        QTest::newRow("是") << QByteArray("是\n") << 0;
        QTest::newRow("n") << QByteArray("n\n") << 3;
        // An empty answer takes the default, the capital N of "[y/N]".
        QTest::newRow("just Enter") << QByteArray("\n") << 3;
    }
    void answerOnTerminal() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        QFETCH(QByteArray, answer);
        QFETCH(int, status);
        const QString script = QStandardPaths::findExecutable(QStringLiteral("script"));
        if (script.isEmpty()) QSKIP("script (util-linux) is not installed");
        const QString path = demo(60);
        const Company co(path);
        const qint64 posted = co.posted(false);
        QProcess p;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("LEDGER_LANGUAGE"), QStringLiteral("chs"));
        p.setProcessEnvironment(e);
        p.setChildProcessModifier([] { ::setsid(); });
        // Standard output is not redirected here: question, answer and report all pass over the
        // one terminal.
        p.start(script, {QStringLiteral("-qec"), QStringLiteral("'%1' --company '%2' unpost").arg(program(), path),
                         QStringLiteral("/dev/null")});
        QVERIFY(p.waitForStarted());
        // The answer once the question is on the terminal.
        QByteArray seen;
        while (!seen.contains("[y/N]") && p.waitForReadyRead(10000)) seen += p.readAllStandardOutput();
        // The loop stops at "[y/N]" or after ten seconds of silence. The full question must have
        // arrived by then, so a missing prompt fails here and not at the end of a long wait.
        QVERIFY2(seen.contains(QStringLiteral(u"确定要将当前显示的所有本期已过账的凭证进行反过账吗？").toUtf8()),
                 seen.constData());
        // The line feed in the answer matters, since a terminal hands input over by whole lines.
        p.write(answer);
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), status);
        // After a yes the vouchers with written-off entries are what remains posted; after
        // anything else the number is the one counted before the start.
        QCOMPARE(co.posted(false), status == 0 ? co.writtenOff(false) : posted);
    }

    // ---- clear-log ----

    void clearLog_data() {
        QTest::addColumn<QStringList>("choice");
        QTest::addColumn<QStringList>("left");
        // The entries around the midnights, one second before, at, and one second after, show
        // exactly where a range begins and ends.
        const QStringList stamps{"2026-03-09T23:59:59", "2026-03-10T00:00:00", "2026-03-10T12:00:00",
                                 "2026-03-11T00:00:00", "2026-03-11T00:00:01", "2026-03-12T00:00:00"};
        // From 10 March 00:00:00 up to and including 11 March 00:00:00: three entries go. The one
        // at 00:00:01 is already outside.
        QTest::newRow("one day and the midnight after it")
            << QStringList{"--from", "2026-03-10", "--to", "2026-03-10"}
            << QStringList{"2026-03-09T23:59:59", "2026-03-11T00:00:01", "2026-03-12T00:00:00"};
        // Reaches to the midnight that begins 12 March, so the last entry goes too and just the
        // one before the range is left.
        QTest::newRow("two days") << QStringList{"--from", "2026-03-10", "--to", "2026-03-11"}
                                  << QStringList{"2026-03-09T23:59:59"};
        QTest::newRow("days without entries") << QStringList{"--from", "2026-03-13", "--to", "2026-03-14"} << stamps;
        QTest::newRow("all") << QStringList{"--all"} << QStringList{};
    }
    void clearLog() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        QFETCH(QStringList, choice);
        QFETCH(QStringList, left);
        const QString path = demo(10);
        {
            // A log of known instants around midnights.
            auto c = host::Connection::open(ledger::sqliteConnectionString(path));
            // Removes the entries of the demo run itself; the counts below rely on six known rows.
            c->execute(QStringLiteral("DELETE FROM t_log"));
            // The same six instants as in the data slot; the two lists must be changed together.
            for (const char* s : {"2026-03-09T23:59:59", "2026-03-10T00:00:00", "2026-03-10T12:00:00",
                                  "2026-03-11T00:00:00", "2026-03-11T00:00:01", "2026-03-12T00:00:00"})
                c->execute(QStringLiteral("INSERT INTO t_log (FDate, FUserID, FFunctionID, FDescription, "
                                          "FMachineName) VALUES ('%1', 1, 'test', 'entry', 'host')")
                               .arg(QString::fromLatin1(s)));
        }
        const QStringList args = session(path) + QStringList{QStringLiteral("clear-log")} + choice;

        // Not confirmed: the log stays.
        const Result declined = runCli(args);
        CHECK_STATUS(declined, 3);
        {
            // In a block of its own, so this reading connection is closed before the program
            // clears the log.
            const Company co(path);
            QCOMPARE(co.logEntries(), 6);
        }

        const Result r = runCli(args + QStringList{QStringLiteral("--yes")});
        CHECK_STATUS(r, 0);
        // For the one-day row 6 - 3 gives "removed: 3". The entry that the clearing writes about
        // itself is not part of the number.
        QCOMPARE(r.outText(), QStringLiteral(u"成功清除日志！\nremoved: %1\n").arg(6 - left.size()));
        QStringList remaining;
        {
            // Opened by hand because Company returns single numbers and here the rows themselves
            // are wanted. The block ends the life of `rows` and `db` before the connection is
            // removed by name.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("left"));
            db.setDatabaseName(path);
            QVERIFY(db.open());
            QSqlQuery rows(db);
            // The rows of the test's own (the clearing adds its own row).
            QVERIFY(rows.exec(QStringLiteral("SELECT FDate FROM t_log WHERE FFunctionID = 'test' ORDER BY FDate")));
            while (rows.next()) remaining << rows.value(0).toString();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("left"));
        // The stamps are ISO texts, whose alphabetical order is their order in time, so the sorted
        // rows can be compared with the list directly.
        QCOMPARE(remaining, left);
    }

    // A reversed range is a usage error that names both days and removes
    // nothing, before any session is opened; with --all it cannot happen.
    void clearLogReversedRange() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        const QString path = demo(10);
        const Company co(path);
        const qint64 log = co.logEntries();
        // With an empty log "nothing removed" would be true in any case.
        QVERIFY(log > 0);
        // The second range gives --to before --from and is off by one day, so neither the order of
        // the options nor a large distance may matter.
        for (const QStringList& range : {QStringList{"--from", "2026-12-10", "--to", "2026-12-01"},
                                         QStringList{"--to", "2026-12-01", "--from", "2026-12-02"}}) {
            const Result r = runCli(session(path) + QStringList{QStringLiteral("clear-log")} + range +
                                    QStringList{QStringLiteral("--yes")});
            // Status 2 although --yes is given: the range is judged as part of the command line
            // and not as a question to confirm.
            CHECK_STATUS(r, 2);
            // The value follows its option. In the second range --from stands at index 2, and
            // index 3 gives 2026-12-02.
            const QString from = range[range.indexOf(QStringLiteral("--from")) + 1];
            const QString to = range[range.indexOf(QStringLiteral("--to")) + 1];
            QVERIFY2(r.errText().contains(from) && r.errText().contains(to), qPrintable(r.errText()));
            QVERIFY(r.out.isEmpty());
            QCOMPARE(co.logEntries(), log);
        }
        // One day is no reversed range.
        const Result oneDay =
            runCli(session(path) + QStringList{QStringLiteral("clear-log"), QStringLiteral("--from"),
                                               QStringLiteral("2001-01-01"), QStringLiteral("--to"),
                                               QStringLiteral("2001-01-01"), QStringLiteral("--yes")});
        // The same day twice is a full day and must be accepted.
        CHECK_STATUS(oneDay, 0);
        QCOMPARE(co.logEntries(), log + 1);  // nothing of that day; the clearing's own row
    }

    // The command line's question and success line in the user's language;
    // without a terminal and --yes it says what confirms.
    void clearLogLanguage_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("success");
        QTest::newRow("chs") << "chs" << QStringLiteral(u"成功清除日志！");
        QTest::newRow("cht") << "cht" << QStringLiteral(u"成功清除日誌！");
        QTest::newRow("en") << "en" << QStringLiteral("The log was cleared.");
    }
    void clearLogLanguage() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        QFETCH(QString, language);
        QFETCH(QString, success);
        const QString path = demo(10);
        // Overrides the Chinese that the other tests expect by default.
        const QHash<QString, QString> env{{QStringLiteral("LEDGER_LANGUAGE"), language}};
        // Days in 2001, long before the log entries of a new company, so the number removed is 0
        // in all three languages.
        const QStringList args = session(path) + QStringList{QStringLiteral("clear-log"), QStringLiteral("--from"),
                                                             QStringLiteral("2001-01-01"), QStringLiteral("--to"),
                                                             QStringLiteral("2001-01-02")};
        const Result declined = runCli(args, env);
        CHECK_STATUS(declined, 3);
        // The same English words are looked for in each row: this message does not follow the
        // language, while the success line does.
        QVERIFY2(declined.errText().contains(QStringLiteral("no terminal")) &&
                     declined.errText().contains(QStringLiteral("--yes")),
                 qPrintable(declined.errText()));
        const Result r = runCli(args + QStringList{QStringLiteral("--yes")}, env);
        CHECK_STATUS(r, 0);
        // The count line is the same in every language, which lets a script read it.
        QCOMPARE(r.outText(), success + QStringLiteral("\nremoved: 0\n"));
    }

    // ---- sessions that cannot be used ----

    void badSessions_data() {
        // `kind` chooses below how the session is given; `message` is the start of the error text.
        // Where a row has just "error ", the number is left open.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing company file") << "missing"
                                              << "error 53: company file not found";
        QTest::newRow("missing file in a property string") << "missing-props"
                                                           << "error ";
        QTest::newRow("property string without }") << "no-brace"
                                                   << "error 5: ";
        QTest::newRow("props file without }") << "no-brace-file"
                                              << "error 5: ";
        QTest::newRow("missing props file") << "missing-props-file"
                                            << "error 53: ";
        QTest::newRow("file that is no database") << "no-database"
                                                  << "error ";
        QTest::newRow("file that is no database, in a property string") << "no-database-props"
                                                                        << "error ";
    }
    void badSessions() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        QFETCH(QString, kind);
        QFETCH(QString, message);
        const QString missing = dir_.filePath(QStringLiteral("nowhere.db"));
        const QString text = dir_.filePath(QStringLiteral("notes.db"));
        // Kept to compare at the end: a file that is no company must come out of all the runs
        // unchanged.
        const QByteArray notes = "these are notes, not a company\n";
        QFile tf(text);
        QVERIFY(tf.open(QIODevice::WriteOnly));
        tf.write(notes);
        tf.close();
        const QString propsFile = dir_.filePath(QStringLiteral("bad-props.txt"));
        QFile pf(propsFile);
        QVERIFY(pf.open(QIODevice::WriteOnly));
        // The brace opened after ConnectString= is not closed, so the rest of the text cannot be
        // told apart from the connection string.
        pf.write("ConnectString={Provider=SQLite;Data Source=x.db;UserName=a");
        pf.close();

        QStringList args;
        QHash<QString, QString> env;
        // Each kind fills either the arguments or the environment, so every row tries a single way
        // of giving the session.
        if (kind == QLatin1String("missing")) args = session(missing);
        if (kind == QLatin1String("missing-props"))
            env[QStringLiteral("GLTOOL_PROPS")] =
                QStringLiteral(
                    "ConnectString={Provider=SQLite;Data Source=%1};UserName=a;UserID=1;AcctID=x;"
                    "AcctName=x;SubID=GL;Setuptype=Standard;AcctClosed=0")
                    .arg(missing);
        if (kind == QLatin1String("no-brace"))
            env[QStringLiteral("GLTOOL_PROPS")] = QStringLiteral("ConnectString={Provider=SQLite;Data Source=x.db");
        if (kind == QLatin1String("no-brace-file")) args = QStringList{QStringLiteral("--props-file"), propsFile};
        if (kind == QLatin1String("missing-props-file"))
            args = QStringList{QStringLiteral("--props-file"), dir_.filePath(QStringLiteral("none.txt"))};
        if (kind == QLatin1String("no-database")) args = session(text);
        if (kind == QLatin1String("no-database-props"))
            env[QStringLiteral("GLTOOL_PROPS")] =
                QStringLiteral(
                    "ConnectString={Provider=SQLite;Data Source=%1};UserName=a;UserID=1;AcctID=x;"
                    "AcctName=x;SubID=GL;Setuptype=Standard;AcctClosed=0")
                    .arg(QFileInfo(text).absoluteFilePath());

        // With --company, status stands after the session and is answered by the program's entry
        // where it can be, while unpost goes to the tool. Both must report the bad session alike.
        for (const QString& command : {QStringLiteral("status"), QStringLiteral("unpost")}) {
            QStringList a = args + QStringList{command};
            if (command == QLatin1String("unpost")) a << QStringLiteral("--yes");
            const Result r = runCli(a, env);
            // Status 1 and not 2: the command line is well formed, it is the session that cannot
            // be used.
            CHECK_STATUS(r, 1);
            QVERIFY2(r.errText().startsWith(message), qPrintable(r.errText()));
            // The form of every such message: "error", a number that may be negative, a colon, a
            // text and a line end.
            QVERIFY2(QRegularExpression(QStringLiteral("^error -?\\d+: .+\\n$")).match(r.errText()).hasMatch(),
                     qPrintable(r.errText()));
            QVERIFY(r.out.isEmpty());
            // A failure about a file names it.
            if (kind.startsWith(QLatin1String("no-database")))
                QVERIFY2(r.errText().contains(QFileInfo(text).absoluteFilePath()), qPrintable(r.errText()));
        }
        // Opening must not have created the missing file, which SQLite does unless told otherwise.
        QVERIFY(!QFileInfo::exists(missing));
        QVERIFY(!QFileInfo::exists(QStringLiteral("x.db")));
        QFile check(text);
        QVERIFY(check.open(QIODevice::ReadOnly));
        QCOMPARE(check.readAll(), notes);
    }

    // ---- an output that cannot be written ----

    // Standard output that takes nothing (/dev/full): a command that changes
    // the company does not start; one that only reads fails; both say why.
    void outputRefused_data() {
        // `changes` marks the commands that would alter the company. For those the message must
        // add that nothing was done.
        QTest::addColumn<QStringList>("command");
        QTest::addColumn<bool>("changes");
        QTest::newRow("status") << QStringList{"status"} << false;
        QTest::newRow("status json") << QStringList{"status", "--format", "json"} << false;
        QTest::newRow("dry run") << QStringList{"unpost", "--dry-run"} << false;
        QTest::newRow("unpost") << QStringList{"unpost", "--yes"} << true;
        QTest::newRow("unpost json") << QStringList{"unpost", "--yes", "--format", "json"} << true;
        QTest::newRow("clear-log") << QStringList{"clear-log", "--all", "--yes"} << true;
        QTest::newRow("clear-log json") << QStringList{"clear-log", "--all", "--yes", "--format", "json"} << true;
        QTest::newRow("switch on") << QStringList{"switch", "on"} << true;
    }
    void outputRefused() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        QFETCH(QStringList, command);
        QFETCH(bool, changes);
        const QString path = demo(100);
        const Company co(path);
        const qint64 posted = co.allPosted(), log = co.logEntries();
        // Every write to /dev/full fails with "no space left", while opening it succeeds, so the
        // program finds out only by trying to write.
        const Result r = runCliInto(session(path) + command, QStringLiteral("/dev/full"));
        CHECK_STATUS(r, 1);
        const QString expected =
            changes ? QStringLiteral("error 61: the output could not be written: %1; nothing was done\n")
                    : QStringLiteral("error 61: the output could not be written: %1\n");
        // The reason is asked of the C library and not written out here, as its wording belongs to
        // the system.
        QCOMPARE(r.errText(), expected.arg(QString::fromLocal8Bit(std::strerror(ENOSPC))));
        QCOMPARE(co.allPosted(), posted);
        QCOMPARE(co.logEntries(), log);
        // A second run with a working output shows the state: after the refused "switch on" the
        // switch must still be off.
        const Result state = runCli(session(path) + QStringList{QStringLiteral("status")});
        QVERIFY2(state.outText().contains(QStringLiteral("switch: disabled\n")), qPrintable(state.outText()));
    }

    // A file system that fills up: with no room at all nothing starts; with
    // room for less than the output, the job is done and the exit says so.
    void outputOnFullFileSystem_data() {
        QTest::addColumn<QStringList>("command");
        QTest::addColumn<int>("free");
        QTest::addColumn<bool>("done");
        // With no free page even the first bytes fail, so the command can notice it before it
        // touches the company.
        QTest::newRow("unpost, no room") << QStringList{"unpost", "--yes"} << 0 << false;
        QTest::newRow("clear-log, no room") << QStringList{"clear-log", "--all", "--yes"} << 0 << false;
        // Two pages let the command start, but the report on 1500 vouchers is longer. The failure
        // comes when the vouchers are already de-posted.
        QTest::newRow("unpost, a report too long") << QStringList{"unpost", "--yes"} << 8192 << true;
        QTest::newRow("unpost json too long") << QStringList{"unpost", "--yes", "--format", "json"} << 8192 << true;
        // One page is plenty for the two short lines that clear-log prints.
        QTest::newRow("clear-log, room enough") << QStringList{"clear-log", "--all", "--yes"} << 4096 << true;
    }
    void outputOnFullFileSystem() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        QFETCH(QStringList, command);
        QFETCH(int, free);
        QFETCH(bool, done);
        const QString path = demo(1500);
        // demo() has just raised made_, so the directory is new for each row. The company lies
        // outside this file system, so the lack of space hits the output and not the database.
        SmallFileSystem fs(dir_.filePath(QStringLiteral("small%1").arg(made_)));
        if (!fs.isValid()) QSKIP("no small file system can be mounted here (needs root)");
        QVERIFY(fs.leave(free));
        const Company co(path);
        // Counted before the run; the log's number is also what a full clearing must report as
        // removed.
        const qint64 posted = co.allPosted(), log = co.logEntries();
        const QString out = fs.filePath(QStringLiteral("out.txt"));
        const Result r = runCliInto(session(path) + command, out);
        const bool clears = command.first() == QLatin1String("clear-log");
        if (clears && done) {
            // The reserved room holds the short output whole.
            CHECK_STATUS(r, 0);
            QFile f(out);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(QString::fromUtf8(f.readAll()), QStringLiteral(u"成功清除日志！\nremoved: %1\n").arg(log));
            return;
        }
        // 1 in both cases, since the output is incomplete either way; the text tells whether the
        // job was done.
        CHECK_STATUS(r, 1);
        const QString reason = QString::fromLocal8Bit(std::strerror(ENOSPC));
        if (done) {
            QCOMPARE(r.errText(),
                     QStringLiteral("error 61: the job was done; its output could not be written: %1\n").arg(reason));
            // The vouchers stay de-posted: a lost report does not undo the work.
            QVERIFY(co.allPosted() < posted);
        } else {
            QCOMPARE(r.errText(),
                     QStringLiteral("error 61: the output could not be written: %1; nothing was done\n").arg(reason));
            QCOMPARE(co.allPosted(), posted);
            QCOMPARE(co.logEntries(), log);
        }
        // Whether the run was stopped before or lost its output after, the books must balance.
        QCOMPARE(invariantViolations(path), QStringList());
    }

    // ---- the parser, in process ----

    void parsedDays() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        // A leap day is the case that tells a calendar check from a plain check of digits; the
        // same day in 2023 must be refused.
        QCOMPARE(cli::parseDay(QStringLiteral("2024-02-29")), QDate(2024, 2, 29));
        QVERIFY(!cli::parseDay(QStringLiteral("2023-02-29")).isValid());
        // Month and day need two digits, so a form that could still be understood is not accepted.
        QVERIFY(!cli::parseDay(QStringLiteral("2024-2-29")).isValid());
        // Valid as a day; that it cannot end a range is decided later, as the usage errors show.
        QCOMPARE(cli::parseDay(QStringLiteral("9999-12-31")), QDate(9999, 12, 31));
    }

    // ---- a PostgreSQL company ----

    void commandsOnServerCompany() {
        GL_REQUIRE_BACKEND(testbackends::kPostgresql);
        // The demo company through a session, as a user fills a server database.
        QMap<QString, QString> loaded;
        // Returns the connection string of a filled database and puts what was reported about it
        // into `loaded`, by name.
        const QString cs = pgtest::demoDatabase(400, 5, &loaded);
        // Stays open through the whole test beside the sessions of the program and looks at the
        // database from outside.
        auto c = host::Connection::open(cs);
        ledger::DemoSummary made;
        made.year = loaded.value(QStringLiteral("year")).toInt();
        made.period = loaded.value(QStringLiteral("period")).toInt();
        made.currentPosted = loaded.value(QStringLiteral("posted")).toInt();
        made.currentWrittenOff = loaded.value(QStringLiteral("posted-written-off")).toInt();
        // As in unpostTwice(): with vouchers of one kind only, the counts after the run would
        // prove little.
        QVERIFY(made.currentPosted > made.currentWrittenOff && made.currentWrittenOff > 0);
        QVERIFY(ledger::checkInvariant(*c).isEmpty());
        QCOMPARE(loaded.value(QStringLiteral("vouchers")), QStringLiteral("400"));

        QTemporaryDir dir;
        // The connection string holds the password, so it reaches the program through a file and
        // not as an argument.
        const QStringList session = pgtest::propsFileSession(dir.filePath(QStringLiteral("props")), cs);
        // Takes what stands between "PWD=" and the next semicolon, the very text that must not
        // turn up in any output.
        const QString password = QRegularExpression(QStringLiteral("PWD=([^;]*)")).match(cs).captured(1);
        // noPassword() looks for the password as a part of the text, which has a meaning only if
        // there is one.
        QVERIFY(!password.isEmpty());
        const auto noPassword = [&](const Result& r) {
            return !r.outText().contains(password) && !r.errText().contains(password);
        };

        // A database that holds a company is refused and left as it is.
        const qint64 vouchers = serverNumber(*c, QStringLiteral("SELECT COUNT(*) FROM t_Voucher"));
        const Result again =
            runCli(session + QStringList{QStringLiteral("demo"), QStringLiteral("--vouchers"), QStringLiteral("5")});
        CHECK_STATUS(again, 1);
        QVERIFY2(again.errText().contains(QStringLiteral("holds a company already")), qPrintable(again.errText()));
        // The same number as before: the refused demo neither added vouchers nor replaced the
        // company.
        QCOMPARE(serverNumber(*c, QStringLiteral("SELECT COUNT(*) FROM t_Voucher")), vouchers);

        const Result status = runCli(session + QStringList{QStringLiteral("status")});
        CHECK_STATUS(status, 0);
        // Compares the beginning only, up to the posted vouchers; the lines that follow are left
        // open.
        QVERIFY2(status.outText().startsWith(QStringLiteral("company: Server company\nyear: %1\nperiod: %2\n"
                                                            "switch: disabled\nposted: %3\n")
                                                 .arg(made.year)
                                                 .arg(made.period)
                                                 .arg(made.currentPosted)),
                 qPrintable(status.outText()));

        // Comes after the status check, which still expects the switch to be off.
        const Result on = runCli(session + QStringList{QStringLiteral("switch"), QStringLiteral("on")});
        CHECK_STATUS(on, 0);
        QCOMPARE(on.outText(), QStringLiteral("enabled\n"));

        {
            // The server's lock held by another session: refused, nothing changed.
            ledger::TaskLock lock(cs);
            // Taken for the company's own year and period, by a session that is not the program's.
            const int32_t handle =
                lock.acquire(QStringLiteral("Gl0407"), QStringLiteral("elsewhere"), made.year, made.period);
            QVERIFY(handle > 0);
            const Result refused = runCli(session + QStringList{QStringLiteral("unpost"), QStringLiteral("--yes")});
            CHECK_STATUS(refused, 3);
            QVERIFY(noPassword(refused));
            QVERIFY(lock.release(handle));
        }
        // The same condition that Company::postedWhere(false) builds for a file, here as text that
        // both later counts use.
        const QString posted = QStringLiteral(
                                   "SELECT COUNT(*) FROM t_Voucher WHERE FPosted=1 AND FYear=%1 AND "
                                   "FPeriod=%2 AND FAdjust=0")
                                   .arg(made.year)
                                   .arg(made.period);
        // The refused run has left every posted voucher as it was, so the next run starts from the
        // known number.
        QCOMPARE(serverNumber(*c, posted), qint64(made.currentPosted));

        const Result run = runCli(session + QStringList{QStringLiteral("unpost"), QStringLiteral("--yes")});
        CHECK_STATUS(run, 0);
        QVERIFY(run.out.endsWith("\r\n\r\n\r\n"));
        // As with a company file, the vouchers with written-off entries are what stays posted.
        QCOMPARE(serverNumber(*c, posted), qint64(made.currentWrittenOff));
        QCOMPARE(ledger::checkInvariant(*c), QStringList());

        const Result cleared = runCli(
            session + QStringList{QStringLiteral("clear-log"), QStringLiteral("--all"), QStringLiteral("--yes")});
        CHECK_STATUS(cleared, 0);
        // The whole log cleared leaves the clearing's own row alone.
        QCOMPARE(serverNumber(*c, QStringLiteral("SELECT COUNT(*) FROM t_log")), qint64(1));
        // The one row left must be the entry about the clearing itself and not an old one that was
        // missed.
        QCOMPARE(serverNumber(*c, QStringLiteral("SELECT COUNT(*) FROM t_log WHERE FFunctionID = 'GlClearLog'")),
                 qint64(1));

        // The refused run was checked in its own block; these are the runs that ended well.
        for (const Result* r : {&status, &on, &run, &cleared}) QVERIFY(noPassword(*r));
    }
};

// Gives the test a main() with a QCoreApplication, so it runs without a display. The include after
// it is needed because a class with Q_OBJECT is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
