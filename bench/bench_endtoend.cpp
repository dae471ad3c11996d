// A de-posting run as the user waits for it: `gltool-cli unpost --yes`, a
// whole process from its start to its exit with the report written to
// /dev/null, against the best hand-written SQL that makes the same changes in
// the sqlite3 shell or psql, printing nothing. There are two hand-written
// sides: BM_HandSqlJournal makes the run's changes (the same flags, balances
// and log row) and writes the same journal of runs as the tool does, in the
// same transaction (the journal's tables made as the tool makes them, the run
// row, a row per selected voucher, kept ones too, and the run's group rows);
// BM_HandSql makes the run's changes without a journal, so ./benchmark can
// judge what the journal costs the tool. Every repetition of every side works
// on a fresh copy of the same company. On each SQLite company also:
//  - the dry run, `gltool-cli unpost --dry-run`, against a hand SELECT in the
//    sqlite3 shell that prints the same text (on one copy of the company that
//    neither side changes);
//  - below 100,000 vouchers, `gltool-cli status` against the sqlite3 shell's
//    count of the same rows.
// On each company of up to 100,000 vouchers, of either database, the memory of
// the paths that read a run back: `gltool-cli runs --show 1` and
// `gltool-cli repost --run 1 --yes`, each on a fresh copy after an unmeasured
// `unpost --yes` (BM_RunsShow, BM_Repost; no comparison side).
// Google Benchmark interleaves the repetitions of all sides at random. A
// company under 100,000 vouchers gets three times the repetitions. Each
// repetition reports the process's wall time (the benchmark's time), and as
// counters its CPU time (cpu_ms: user and system time of the process and its
// children, which waits for a processor on a busy machine do not lengthen),
// its peak resident memory (peak_kib, as GNU time reads it) and the rows of
// its result (rows).
//
// Before the timed runs each pair is checked once: the tool de-posts a copy,
// each hand-written side another, and the databases they leave are compared
// row for row: t_Voucher, t_VoucherEntry and t_Balance whole and t_log
// without its time stamps; for the side with the journal also the journal's
// tables (without the run's time, FDate) and their definitions. The dry run
// and its SELECT must print the same bytes; status and the count must give the
// same numbers. A difference fails the benchmark and names the table.
//
// GLTOOL_BENCH_E2E_SIZES: the SQLite companies' sizes in vouchers (default
//   10000,100000,1000000), made by the demo generator with one seed.
// GLTOOL_BENCH_PG_ADMIN (or GLTOOL_TEST_PG_ADMIN): an ODBC connection string
//   of a PostgreSQL role that may create databases; with it, companies of
//   GLTOOL_BENCH_E2E_PG_SIZES vouchers (default 10000,100000,1000000) run
//   there too.
// GLTOOL_BENCH_E2E_REPETITIONS: the repetitions of each side (default 7; the
//   memory of runs --show and repost takes at most 3).
// GLTOOL_BENCH_E2E_LIMIT: the seconds a process may take before it is ended
//   and its benchmark fails (default 120).
// GLTOOL_BIN_DIR: where gltool-cli is.

#include "bench/benchkit.h"
#include "host/database.h"
#include "host/failure.h"
#include "host/process.h"
#include "ledger/demo.h"
#include "ledger/gldata.h"
#include "ledger/schema.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

QTemporaryDir* g_dir = nullptr;
QString g_cli;
QString g_sqlite3;
QString g_psql;
QString g_time;
// The longest a process may take before the benchmark ends it (and fails):
// a path that has become far slower than it should be is named instead of
// holding the whole run up.
int g_limitSeconds = 120;

QString path(const QString& name) { return g_dir->filePath(name); }

// ---- processes ----

struct Exit {
    int status = -1;
    bool overLimit = false;  // ended by the benchmark after g_limitSeconds
    double seconds = 0;      // wall time from the spawn to the exit
    double cpuSeconds = 0;   // user and system time of the process and its children
    long peakKib = 0;
};

// Runs ARGS with standard input from `in` (or /dev/null), standard output to
// `out` (or /dev/null) and standard error to `err`; `env` adds to the environment.
Exit runProcess(const QStringList& command, const QString& in, const QString& err, const QStringList& env = {},
                const QString& out = QString()) {
    // GNU time reads the peak memory: a process started from this one directly
    // would count this process's memory as its own (the kernel keeps the peak
    // of the address space that the child had before its exec).
    const QString peakFile = path(QStringLiteral("peak"));
    QFile::remove(peakFile);
    const QStringList args =
        QStringList{g_time, QStringLiteral("-f"), QStringLiteral("%M"), QStringLiteral("-o"), peakFile} + command;
    std::vector<QByteArray> argBytes;
    for (const QString& a : args) argBytes.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    argv.reserve(argBytes.size() + 1);
    for (QByteArray& a : argBytes) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<QByteArray> envBytes;
    for (char** e = environ; *e; ++e) {
        const QByteArray entry(*e);
        bool replaced = false;
        for (const QString& x : env)
            replaced = replaced || entry.startsWith(x.section(QLatin1Char('='), 0, 0).toLocal8Bit() + '=');
        if (!replaced) envBytes.push_back(entry);
    }
    for (const QString& x : env) envBytes.push_back(x.toLocal8Bit());
    std::vector<char*> envp;
    envp.reserve(envBytes.size() + 1);
    for (QByteArray& e : envBytes) envp.push_back(e.data());
    envp.push_back(nullptr);

    const QByteArray inPath = (in.isEmpty() ? QStringLiteral("/dev/null") : in).toLocal8Bit();
    const QByteArray errPath = err.toLocal8Bit();
    const QByteArray outPath = (out.isEmpty() ? QStringLiteral("/dev/null") : out).toLocal8Bit();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, inPath.constData(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    Exit x;
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    // A group of its own, so that the process and its children can be ended together.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return x;
    // The exit, or the limit: the process's descriptor becomes readable when it ends.
    const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        struct pollfd p {
            pidfd, POLLIN, 0
        };
        int ready = 0;
        const auto deadline = start + std::chrono::seconds(g_limitSeconds);
        do {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            ready = ::poll(&p, 1, int(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
        } while (ready < 0 && errno == EINTR);
        ::close(pidfd);
        if (ready == 0) {
            ::kill(-pid, SIGKILL);
            x.overLimit = true;
        }
    }
    int status = 0;
    struct rusage usage {};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {}
    x.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // GNU time's own share is a few hundred microseconds of its start.
    x.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    x.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    QFile peak(peakFile);
    if (peak.open(QIODevice::ReadOnly)) {
        // The last line: a signal or an exit status other than 0 comes first.
        const QList<QByteArray> lines = peak.readAll().trimmed().split('\n');
        x.peakKib = lines.isEmpty() ? 0 : lines.last().trimmed().toLong();
    }
    return x;
}

QString tail(const QString& file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return QString();
    return QString::fromUtf8(f.readAll()).right(400);
}

// Why a process failed: `what` with its exit status and the end of its error
// output, or that it ran past the limit.
QString failed(const QString& what, const Exit& x, const QString& errFile) {
    if (x.overLimit) return QStringLiteral("%1 ran longer than %2 s and was ended").arg(what).arg(g_limitSeconds);
    return QStringLiteral("%1 exited %2: %3").arg(what).arg(x.status).arg(tail(errFile));
}

// ---- companies ----

struct Company {
    bool server = false;
    int vouchers = 0;
    QString pristine;  // SQLite: the file; PostgreSQL: the template database
    QString admin;     // PostgreSQL: the admin connection string
    int32_t year = 0, period = 0;
    int32_t userId = 0;
    QString userName;
    int posted = 0;          // posted vouchers of the current period: the run's result rows
    int deposted = 0;        // those of them without a written-off entry: what the run de-posts
    QString handSql;         // the script of the hand-written side of the run, without a journal
    QString handJournalSql;  // the script of the hand-written side that writes the journal too
    QString selectSql;       // SQLite: the hand SELECT that prints the dry run's text
    QString countSql;        // SQLite: the sqlite3 shell's count of what status counts
    QString readCopy;        // SQLite: the copy that the dry run and status read
    // What the tool's run left, once: the tables' dumps (fingerprint()).
    bool toolRan = false;
    QString toolFailure;
    std::vector<QByteArray> toolLedger, toolJournal;
    // Whether each pair was checked, and why its sides differ when they do.
    bool checked = false, journalChecked = false, dryChecked = false, statusChecked = false;
    QString failure, journalFailure, dryFailure, statusFailure;
    QString runsShowFailure, repostFailure;  // set by the first repetition that fails
};

std::map<std::string, Company> g_companies;

QString odbcItem(const QString& cs, const QString& key) {
    return QRegularExpression(QStringLiteral("(?:^|;)\\s*%1\\s*=([^;]*)").arg(key),
                              QRegularExpression::CaseInsensitiveOption)
        .match(cs)
        .captured(1)
        .trimmed();
}

QString withDatabase(const QString& cs, const QString& db) {
    QString out = cs;
    out.replace(QRegularExpression(QStringLiteral("Database=[^;]*"), QRegularExpression::CaseInsensitiveOption),
                QStringLiteral("Database=") + db);
    return out;
}

QString sqlText(const QString& s) {
    QString q = s;
    q.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + q + QLatin1Char('\'');
}

// The pieces that both hand-written sides share: the run's selection by its
// condition, the write-off test (the index of the few written-off entries on
// SQLite, as the tool's), the period's balance rows, an entry's debit and
// credit, the machine, the test that a balance row has no posted entry left,
// and the log row's text from the counts `done` and `kept`.
struct HandParts {
    QString sel, free, keys, debit, credit, machine, posted;
    QString text(const QString& done, const QString& kept) const { return textForm.arg(done, kept); }
    QString textForm;
};

HandParts handParts(const Company& c) {
    HandParts p;
    p.sel =
        QStringLiteral("v.FPosted = 1 AND v.FYear = %1 AND v.FPeriod = %2 AND v.FAdjust = 0").arg(c.year).arg(c.period);
    p.free = QStringLiteral(
                 "NOT EXISTS (SELECT 1 FROM t_VoucherEntry w%1 WHERE w.FVoucherID = v.FVoucherID AND "
                 "w.FWrittenOff = 1)")
                 .arg(c.server ? QString() : QStringLiteral(" INDEXED BY ix_VoucherEntry_WrittenOff"));
    p.keys = QStringLiteral("t_Balance.FYear = %1 AND t_Balance.FPeriod = %2 AND t_Balance.FAdjust = 0")
                 .arg(c.year)
                 .arg(c.period);
    p.debit = QStringLiteral("CASE WHEN e.FDC = 1 THEN e.FAmount ELSE 0 END");
    p.credit = QStringLiteral("CASE WHEN e.FDC = 1 THEN 0 ELSE e.FAmount END");
    p.machine = sqlText(host::process::computerName().left(100));
    p.posted = QStringLiteral(
                   "NOT EXISTS (SELECT 1 FROM t_Voucher v JOIN t_VoucherEntry e ON e.FVoucherID = "
                   "v.FVoucherID WHERE %1 AND e.FAccountID = t_Balance.FAccountID)")
                   .arg(p.sel);
    p.textForm = QStringLiteral(
                     "'凭证反过账(%1年第%2期): 反过账 ' || %3 || ' 张' || CASE WHEN %4 > 0 THEN "
                     "', 已进行核销处理未反过账 ' || %4 || ' 张' ELSE '' END || %5")
                     .arg(c.year)
                     .arg(c.period)
                     .arg(QStringLiteral("%1"), QStringLiteral("%2"), sqlText(QStringLiteral("; 用户 ") + c.userName));
    return p;
}

// The changes of the tool's run in plain statements, the fastest that stay
// correct: each names the selection by its condition; the write-off test
// searches the index of the few written-off entries, as the tool's does; on
// SQLite the entries' sums per account go into a small table by upsert (the
// database's sort for a GROUP BY costs more), and only the balance rows that
// lost sums are tested for being left empty; the log row takes its counts from
// the flag update.
QString handScript(const Company& c) {
    const HandParts p = handParts(c);
    const QString entries =
        QStringLiteral("FROM t_Voucher v JOIN t_VoucherEntry e ON e.FVoucherID = v.FVoucherID WHERE %1 AND %2")
            .arg(p.sel, p.free);
    const QString flags =
        QStringLiteral("UPDATE t_Voucher AS v SET FPosted = 0, FPosterID = 0 WHERE %1 AND %2").arg(p.sel, p.free);
    // k: the selected vouchers still posted after the flag update (SQLite); on
    // PostgreSQL the statement sees the table as it was before, so all selected.
    const QString keptN = c.server ? QStringLiteral("(k.n - d.n)") : QStringLiteral("k.n");
    const QString text = p.text(QStringLiteral("d.n"), keptN);
    const QString kept = QStringLiteral("(SELECT COUNT(*) AS n FROM t_Voucher v WHERE %1) k").arg(p.sel);
    if (!c.server) {
        return QStringLiteral(
                   "PRAGMA temp_store = MEMORY;\n"
                   "BEGIN IMMEDIATE;\n"
                   "CREATE TEMP TABLE s (a INTEGER PRIMARY KEY, d INTEGER NOT NULL, c INTEGER NOT NULL);\n"
                   "INSERT INTO s (a, d, c) SELECT e.FAccountID, %1, %2 %3 "
                   "ON CONFLICT (a) DO UPDATE SET d = d + excluded.d, c = c + excluded.c;\n"
                   "UPDATE t_Balance SET FDebit = FDebit - s.d, FCredit = FCredit - s.c FROM s "
                   "WHERE t_Balance.FAccountID = s.a AND %4;\n")
                   .arg(p.debit, p.credit, entries, p.keys) +
               flags + QStringLiteral(";\n") +
               QStringLiteral(
                   "INSERT INTO t_log (FDate, FUserID, FFunctionID, FDescription, FMachineName) SELECT "
                   "strftime('%Y-%m-%dT%H:%M:%S', 'now', 'localtime'), %1, 'Gl0407', %2, %3 "
                   "FROM (SELECT changes() AS n) d, %4;\n")
                   .arg(c.userId)
                   .arg(text, p.machine, kept) +
               QStringLiteral("DELETE FROM t_Balance WHERE %1 AND FAccountID IN (SELECT a FROM s) AND %2;\n")
                   .arg(p.keys, p.posted) +
               QStringLiteral("COMMIT;\n");
    }
    // PostgreSQL sums the groups in a hash, without a sort; a scratch table
    // would cost it more than the second look at the period's few balance rows.
    return QStringLiteral("\\set ON_ERROR_STOP on\nBEGIN;\n") +
           QStringLiteral(
               "UPDATE t_Balance SET FDebit = t_Balance.FDebit - s.d, FCredit = t_Balance.FCredit - s.c FROM "
               "(SELECT e.FAccountID AS a, SUM(%1) AS d, SUM(%2) AS c %3 GROUP BY e.FAccountID) s "
               "WHERE t_Balance.FAccountID = s.a AND %4;\n")
               .arg(p.debit, p.credit, entries, p.keys) +
           QStringLiteral(
               "WITH u AS (%1 RETURNING 1) INSERT INTO t_log (FDate, FUserID, FFunctionID, FDescription, "
               "FMachineName) SELECT date_trunc('second', localtimestamp), %2, 'Gl0407', %3, %4 "
               "FROM (SELECT COUNT(*) AS n FROM u) d, %5;\n")
               .arg(flags)
               .arg(c.userId)
               .arg(text, p.machine, kept) +
           QStringLiteral("DELETE FROM t_Balance WHERE %1 AND %2;\n").arg(p.keys, p.posted) +
           QStringLiteral("COMMIT;\n");
}

// What the tool's run records of a run without options: its selection, as the
// tool writes it (none of groups, numbers and dates).
const QString kWholeRunSelection = QStringLiteral(R"({"from":null,"groups":[],"numbers":null,"to":null})");

// The same changes and the same journal of runs, in the same transaction: the
// journal's three tables made where they are missing (as the tool makes them),
// then before the flags lose their posters a row per selected voucher, kept
// ones too, with its outcome, poster, group, number, period and the
// fingerprint of its entries (their count, debit and credit sums, and the sum
// of each entry's hash of account, side, written-off flag and amount), all in
// one grouped pass over the selection and its entries in the order of the
// vouchers; the run's row with its counts and the voucher groups' names,
// unless the run de-posts nothing (then it is no run of the journal, and its
// voucher rows go again). The journal's rows name the vouchers the later
// statements take: the entries' sums by account and the flag update read the
// vouchers it records as de-posted.
QString handJournalScript(const Company& c) {
    const HandParts p = handParts(c);
    const QString tables[] = {
        QStringLiteral("CREATE TABLE IF NOT EXISTS t_UnpostRun (FRunID INTEGER NOT NULL PRIMARY KEY, FDate %1 NOT "
                       "NULL, FUserID INTEGER NOT NULL, FUserName VARCHAR(80), FMachineName VARCHAR(100), FYear "
                       "INTEGER NOT NULL, FPeriod INTEGER NOT NULL, FAdjust SMALLINT NOT NULL, FSelection "
                       "VARCHAR(4000), FReason VARCHAR(200), FDeposted INTEGER NOT NULL, FKept INTEGER NOT NULL, "
                       "FReposted %1 NULL, FRepostUserID INTEGER NULL);\n")
            .arg(c.server ? QStringLiteral("TIMESTAMP") : QStringLiteral("TEXT")),
        QStringLiteral("CREATE TABLE IF NOT EXISTS t_UnpostRunVoucher (FRunID INTEGER NOT NULL, FVoucherID INTEGER "
                       "NOT NULL, FOutcome SMALLINT NOT NULL, FPosterID INTEGER NOT NULL, FGroupID INTEGER NOT "
                       "NULL, FNumber INTEGER NOT NULL, FPeriod INTEGER NOT NULL, FEntries INTEGER NOT NULL, FDebit "
                       "BIGINT NOT NULL, FCredit BIGINT NOT NULL, FHash BIGINT NOT NULL, FRepost SMALLINT NULL, "
                       "PRIMARY KEY (FRunID, FVoucherID))%1;\n")
            .arg(c.server ? QString() : QStringLiteral(" WITHOUT ROWID")),
        QStringLiteral("CREATE TABLE IF NOT EXISTS t_UnpostRunGroup (FRunID INTEGER NOT NULL, FGroupID INTEGER NOT "
                       "NULL, FName VARCHAR(40), PRIMARY KEY (FRunID, FGroupID))%1;\n")
            .arg(c.server ? QString() : QStringLiteral(" WITHOUT ROWID")),
    };
    const QString journalColumns = QStringLiteral(
        "INSERT INTO t_UnpostRunVoucher (FRunID, FVoucherID, FOutcome, FPosterID, FGroupID, FNumber, FPeriod, "
        "FEntries, FDebit, FCredit, FHash)");
    // An entry's hash; every intermediate value stays below 2^62. SQLite's
    // integers are 64-bit already.
    const QString hash =
        QStringLiteral(
            "(((%1 * 4 + e.FDC * 2 + e.FWrittenOff) % 1000000007 + 12345) * "
            "(e.FAmount % 1000000007 + 1000000007) % 1000000007)")
            .arg(c.server ? QStringLiteral("CAST(e.FAccountID AS BIGINT)") : QStringLiteral("e.FAccountID"));
    const QString runColumns = QStringLiteral(
        "INSERT INTO t_UnpostRun (FRunID, FDate, FUserID, FUserName, FMachineName, FYear, FPeriod, FAdjust, "
        "FSelection, FReason, FDeposted, FKept)");
    const QString runValues = QStringLiteral("%1, %2, %3, %4, %5, 0, %6, NULL")
                                  .arg(c.userId)
                                  .arg(sqlText(c.userName.left(80)), p.machine)
                                  .arg(c.year)
                                  .arg(c.period)
                                  .arg(sqlText(kWholeRunSelection));
    const QString logColumns =
        QStringLiteral("INSERT INTO t_log (FDate, FUserID, FFunctionID, FDescription, FMachineName)");
    if (!c.server) {
        // The run's number and, once the flags are updated, its counts, in a
        // scratch row; the entries' sums by account by upsert, as without the
        // journal; the debit and credit of a voucher in one sum and the whole.
        const QString now = QStringLiteral("strftime('%Y-%m-%dT%H:%M:%S', 'now', 'localtime')");
        return QStringLiteral("PRAGMA temp_store = MEMORY;\nBEGIN IMMEDIATE;\n") + tables[0] + tables[1] + tables[2] +
               QStringLiteral(
                   "CREATE TEMP TABLE r (n INTEGER NOT NULL, d INTEGER, k INTEGER);\n"
                   "INSERT INTO r (n) SELECT COALESCE(MAX(FRunID), 0) + 1 FROM t_UnpostRun;\n") +
               journalColumns +
               QStringLiteral(
                   " SELECT (SELECT n FROM r), v.FVoucherID, COALESCE(MAX(e.FWrittenOff = 1), 0), v.FPosterID, "
                   "v.FGroupID, v.FNumber, v.FPeriod, COUNT(e.FEntryID), COALESCE(SUM(%1), 0), "
                   "COALESCE(SUM(e.FAmount), 0) - COALESCE(SUM(%1), 0), COALESCE(SUM(%2), 0) FROM t_Voucher v "
                   "LEFT JOIN t_VoucherEntry e ON e.FVoucherID = v.FVoucherID WHERE %3 GROUP BY v.FVoucherID;\n")
                   .arg(p.debit, hash, p.sel) +
               QStringLiteral(
                   "CREATE TEMP TABLE s (a INTEGER PRIMARY KEY, d INTEGER NOT NULL, c INTEGER NOT NULL);\n"
                   "INSERT INTO s (a, d, c) SELECT e.FAccountID, %1, %2 FROM t_UnpostRunVoucher j JOIN "
                   "t_VoucherEntry e ON e.FVoucherID = j.FVoucherID WHERE j.FRunID = (SELECT n FROM r) AND "
                   "j.FOutcome = 0 ON CONFLICT (a) DO UPDATE SET d = d + excluded.d, c = c + excluded.c;\n"
                   "UPDATE t_Balance SET FDebit = FDebit - s.d, FCredit = FCredit - s.c FROM s "
                   "WHERE t_Balance.FAccountID = s.a AND %3;\n"
                   "UPDATE t_Voucher SET FPosted = 0, FPosterID = 0 WHERE FVoucherID IN (SELECT FVoucherID FROM "
                   "t_UnpostRunVoucher WHERE FRunID = (SELECT n FROM r) AND FOutcome = 0);\n"
                   "UPDATE r SET d = changes(), k = (SELECT COUNT(*) FROM t_UnpostRunVoucher WHERE FRunID = r.n) - "
                   "changes();\n")
                   .arg(p.debit, p.credit, p.keys) +
               runColumns + QStringLiteral(" SELECT n, %1, %2, d, k FROM r WHERE d > 0;\n").arg(now, runValues) +
               QStringLiteral(
                   "INSERT INTO t_UnpostRunGroup (FRunID, FGroupID, FName) SELECT r.n, g.FGroupID, g.FName FROM r, "
                   "t_VoucherGroup g WHERE r.d > 0;\n"
                   "DELETE FROM t_UnpostRunVoucher WHERE FRunID = (SELECT n FROM r WHERE d = 0);\n") +
               logColumns +
               QStringLiteral(" SELECT %1, %2, 'Gl0407', %3, %4 FROM r;\n")
                   .arg(now)
                   .arg(c.userId)
                   .arg(p.text(QStringLiteral("d"), QStringLiteral("k")), p.machine) +
               QStringLiteral("DELETE FROM t_Balance WHERE %1 AND FAccountID IN (SELECT a FROM s) AND %2;\n")
                   .arg(p.keys, p.posted) +
               QStringLiteral("COMMIT;\n");
    }
    // On PostgreSQL every change but the last delete is one statement: the
    // journal's insert returns its rows, which the flag update and the counts
    // read without a second look at the table; the entries' sums by account
    // come from the tables as they were, in a hash. The tables are made under
    // the tool's lock for making them.
    const QString now = QStringLiteral("date_trunc('second', localtimestamp)");
    return QStringLiteral("\\set ON_ERROR_STOP on\nBEGIN;\nSELECT pg_advisory_xact_lock(7406, 1);\n") + tables[0] +
           tables[1] + tables[2] +
           QStringLiteral("SELECT COALESCE(MAX(FRunID), 0) + 1 AS run FROM t_UnpostRun \\gset\n") +
           QStringLiteral("WITH j AS (") + journalColumns +
           QStringLiteral(
               " SELECT :run, v.FVoucherID, COALESCE(MAX(CASE WHEN e.FWrittenOff = 1 THEN 1 ELSE 0 END), 0), "
               "v.FPosterID, v.FGroupID, v.FNumber, v.FPeriod, COUNT(e.FEntryID), COALESCE(SUM(%1), 0), "
               "COALESCE(SUM(%2), 0), COALESCE(SUM(%3), 0) FROM t_Voucher v LEFT JOIN t_VoucherEntry e ON "
               "e.FVoucherID = v.FVoucherID WHERE %4 GROUP BY v.FVoucherID RETURNING FVoucherID, FOutcome), "
               "b AS (UPDATE t_Balance SET FDebit = t_Balance.FDebit - s.d, FCredit = t_Balance.FCredit - s.c FROM "
               "(SELECT e.FAccountID AS a, SUM(%1) AS d, SUM(%2) AS c FROM t_Voucher v JOIN t_VoucherEntry e ON "
               "e.FVoucherID = v.FVoucherID WHERE %4 AND %5 GROUP BY e.FAccountID) s WHERE t_Balance.FAccountID = "
               "s.a AND %6), ")
               .arg(p.debit, p.credit, hash, p.sel, p.free, p.keys) +
           QStringLiteral(
               "u AS (UPDATE t_Voucher AS v SET FPosted = 0, FPosterID = 0 FROM j WHERE j.FOutcome = 0 AND "
               "v.FVoucherID = j.FVoucherID RETURNING 1), d AS (SELECT COUNT(*) AS n FROM u), "
               "k AS (SELECT COUNT(*) - (SELECT n FROM d) AS n FROM j), r AS (") +
           runColumns +
           QStringLiteral(" SELECT :run, %1, %2, d.n, k.n FROM d, k WHERE d.n > 0), ").arg(now, runValues) +
           QStringLiteral(
               "g AS (INSERT INTO t_UnpostRunGroup (FRunID, FGroupID, FName) SELECT :run, FGroupID, FName FROM "
               "t_VoucherGroup WHERE (SELECT n FROM d) > 0) ") +
           logColumns +
           QStringLiteral(" SELECT %1, %2, 'Gl0407', %3, %4 FROM d, k;\n")
               .arg(now)
               .arg(c.userId)
               .arg(p.text(QStringLiteral("d.n"), QStringLiteral("k.n")), p.machine) +
           QStringLiteral(
               "DELETE FROM t_UnpostRunVoucher WHERE FRunID = :run AND NOT EXISTS (SELECT 1 FROM t_UnpostRun "
               "WHERE FRunID = :run);\n") +
           QStringLiteral("DELETE FROM t_Balance WHERE %1 AND %2;\n").arg(p.keys, p.posted) +
           QStringLiteral("COMMIT;\n");
}

// The dry run's text from one SELECT in the sqlite3 shell: a line per
// selected voucher in the order of the run's result (outcome, group, number,
// voucher), each outcome's rows closed by its count, then the dry run's last
// line. The shell ends each row with CR LF, as the report ends its lines.
QString selectScript(const Company& c) {
    const QString sel =
        QStringLiteral("v.FPosted = 1 AND v.FYear = %1 AND v.FPeriod = %2 AND v.FAdjust = 0").arg(c.year).arg(c.period);
    return QStringLiteral(
               ".separator \"|\" \"\\r\\n\"\n"
               "WITH r AS (SELECT v.FVoucherID AS id, CASE WHEN EXISTS (SELECT 1 FROM t_VoucherEntry w "
               "INDEXED BY ix_VoucherEntry_WrittenOff WHERE w.FVoucherID = v.FVoucherID AND w.FWrittenOff = 1) "
               "THEN 1 ELSE 0 END AS code, v.FGroupID AS g, v.FYear AS y, v.FPeriod AS p, v.FNumber AS n "
               "FROM t_Voucher v WHERE %1), "
               "t (code, status) AS (VALUES (0, '成功反过账'), (1, '已进行核销处理')) "
               "SELECT line FROM ("
               "SELECT r.code, 0 AS part, r.g, r.n, r.id, r.y || '.' || r.p || ' ' || COALESCE(gr.FName, '') || "
               "' - ' || r.n || ' ' || t.status AS line FROM r JOIN t ON t.code = r.code "
               "LEFT JOIN t_VoucherGroup gr ON gr.FGroupID = r.g "
               "UNION ALL SELECT r.code, 1, 0, 0, 0, '----------------------------------------' || char(13, 10) || "
               "t.status || '的凭证共 ' || printf('%,d', COUNT(*)) || ' 张' || "
               "CASE WHEN r.code = 0 THEN '' ELSE ',不能反过账' END || char(13, 10) || char(13, 10) "
               "FROM r JOIN t ON t.code = r.code GROUP BY r.code) ORDER BY code, part, g, n, id;\n"
               ".print \"dry run: nothing was changed\"\n")
        .arg(sel);
}

// What status counts, counted by the sqlite3 shell.
QString countScript(const Company& c) {
    return QStringLiteral(
               "SELECT (SELECT COUNT(*) FROM t_Voucher WHERE FPosted = 1 AND FYear = %1 AND FPeriod = %2 AND "
               "FAdjust = 0), (SELECT COUNT(*) FROM t_Voucher WHERE FPosted = 1 AND FYear = %1 AND FAdjust = 1), "
               "(SELECT COUNT(*) FROM t_log);\n")
        .arg(c.year)
        .arg(c.period);
}

// Reads what the run needs to know of a company: its period, its posted
// vouchers, the user that gltool-cli --company takes (its first administrator).
void describe(host::Connection& c, Company& co) {
    co.year = ledger::currentYear(c);
    co.period = ledger::currentPeriod(c);
    auto rs = c.execute(QStringLiteral("SELECT COUNT(*) FROM t_Voucher WHERE FPosted = 1 AND FYear = %1 AND "
                                       "FPeriod = %2 AND FAdjust = 0")
                            .arg(co.year)
                            .arg(co.period),
                        0);
    co.posted = int(rs->value(0).toDouble());
    rs = c.execute(QStringLiteral("SELECT COUNT(*) FROM t_Voucher v WHERE v.FPosted = 1 AND v.FYear = %1 AND "
                                  "v.FPeriod = %2 AND v.FAdjust = 0 AND NOT EXISTS (SELECT 1 FROM t_VoucherEntry e "
                                  "WHERE e.FVoucherID = v.FVoucherID AND e.FWrittenOff = 1)")
                       .arg(co.year)
                       .arg(co.period),
                   0);
    co.deposted = int(rs->value(0).toDouble());
    rs = c.execute(QStringLiteral("SELECT FUserID, FName FROM t_User WHERE FAdministrator = 1 ORDER BY FUserID"));
    co.userId = rs->value(0).toInt32();
    co.userName = rs->value(1).toText();
    co.handSql = handScript(co);
    co.handJournalSql = handJournalScript(co);
    co.selectSql = selectScript(co);
    co.countSql = countScript(co);
}

Company& sqliteCompany(int vouchers) {
    const std::string key = "sqlite/" + std::to_string(vouchers);
    Company& co = g_companies[key];
    if (!co.pristine.isEmpty()) return co;
    co.vouchers = vouchers;
    co.pristine = path(QStringLiteral("pristine-%1.db").arg(vouchers));
    ledger::DemoOptions o;
    o.vouchers = vouchers;
    o.seed = 2026;
    ledger::createDemoCompany(co.pristine, o);
    auto c = host::Connection::open(ledger::sqliteConnectionString(co.pristine));
    describe(*c, co);
    c->execute(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    return co;
}

QString pgAdmin() {
    const QString a = qEnvironmentVariable("GLTOOL_BENCH_PG_ADMIN");
    return a.isEmpty() ? qEnvironmentVariable("GLTOOL_TEST_PG_ADMIN") : a;
}

QString g_runId = QString::number(::getpid());

Company& serverCompany(int vouchers) {
    const std::string key = "pg/" + std::to_string(vouchers);
    Company& co = g_companies[key];
    if (!co.pristine.isEmpty()) return co;
    co.server = true;
    co.vouchers = vouchers;
    co.admin = pgAdmin();
    co.pristine = QStringLiteral("gl_bench_%1_%2").arg(g_runId).arg(vouchers);
    auto admin = host::Connection::open(co.admin);
    admin->execute(QStringLiteral("DROP DATABASE IF EXISTS %1").arg(co.pristine));
    admin->execute(QStringLiteral("CREATE DATABASE %1").arg(co.pristine));
    auto c = host::Connection::open(withDatabase(co.admin, co.pristine));
    ledger::DemoOptions o;
    o.vouchers = vouchers;
    o.seed = 2026;
    ledger::fillDemoCompany(*c, o);
    c->execute(QStringLiteral("VACUUM ANALYZE"));
    describe(*c, co);
    return co;
}

void dropServerDatabases() {
    for (auto& [key, co] : g_companies) {
        if (!co.server) continue;
        try {
            auto admin = host::Connection::open(co.admin);
            for (const char* side : {"tool", "hand", "check"})
                admin->execute(
                    QStringLiteral("DROP DATABASE IF EXISTS %1_%2 WITH (FORCE)").arg(co.pristine, QLatin1String(side)));
            admin->execute(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(co.pristine));
        } catch (const host::Error&) {}
    }
}

// A fresh copy for one side; its connection string.
QString freshCopy(const Company& co, const QString& side) {
    if (!co.server) {
        const QString work = path(side + QStringLiteral(".db"));
        for (const char* s : {"", "-wal", "-shm"}) QFile::remove(work + QLatin1String(s));
        QDir(work + QStringLiteral(".locks")).removeRecursively();
        if (!QFile::copy(co.pristine, work))
            host::raise(host::fail::Database, QStringLiteral("bench"), QStringLiteral("cannot copy"));
        QFile::setPermissions(work, QFile::ReadOwner | QFile::WriteOwner);
        return ledger::sqliteConnectionString(work);
    }
    const QString db = co.pristine + QLatin1Char('_') + side;
    auto admin = host::Connection::open(co.admin);
    // FORCE: a session of a process that the limit ended may still be at work there.
    admin->execute(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(db));
    admin->execute(QStringLiteral("CREATE DATABASE %1 TEMPLATE %2").arg(db, co.pristine));
    return withDatabase(co.admin, db);
}

// ---- the two sides ----

// After a process that the limit ended: the sessions it left at work in the
// company's copies end too, so they take no processor from what runs next.
Exit ended(const Company& co, const Exit& x) {
    if (x.overLimit && co.server) {
        try {
            auto admin = host::Connection::open(co.admin);
            admin->execute(QStringLiteral("SELECT COUNT(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE "
                                          "datname LIKE '%1\\_%' AND pid <> pg_backend_pid()")
                               .arg(co.pristine));
        } catch (const host::Error&) {}
    }
    return x;
}

Exit runCli(const Company& co, const QString& cs, const QStringList& command) {
    const QString err = path(QStringLiteral("tool.err"));
    if (!co.server) {
        const QString file = cs.section(QStringLiteral("Data Source="), 1);
        return runProcess(QStringList{g_cli, QStringLiteral("--company"), file} + command, QString(), err,
                          {QStringLiteral("LEDGER_LANGUAGE=chs")});
    }
    const QString props = path(QStringLiteral("props"));
    QFile f(props);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    f.write(QStringLiteral("ConnectString={%1};UserName=%2;UserID=%3;AcctID=bench;AcctName=bench;SubID=GL;"
                           "Setuptype=Standard;AcctClosed=0")
                .arg(cs, co.userName)
                .arg(co.userId)
                .toUtf8());
    f.close();
    return ended(co, runProcess(QStringList{g_cli, QStringLiteral("--props-file"), props} + command, QString(), err,
                                {QStringLiteral("LEDGER_LANGUAGE=chs")}));
}

Exit runTool(const Company& co, const QString& cs) {
    return runCli(co, cs, {QStringLiteral("unpost"), QStringLiteral("--yes")});
}

// journal: the side that writes the journal of runs too.
Exit runHand(const Company& co, const QString& cs, bool journal) {
    const QString script = path(QStringLiteral("hand.sql"));
    {
        QFile f(script);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write((journal ? co.handJournalSql : co.handSql).toUtf8());
    }
    const QString err = path(QStringLiteral("hand.err"));
    if (!co.server) {
        const QString file = cs.section(QStringLiteral("Data Source="), 1);
        return runProcess({g_sqlite3, QStringLiteral("-bail"), file}, script, err);
    }
    return ended(
        co, runProcess({g_psql, QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-h"),
                        odbcItem(cs, QStringLiteral("Server")), QStringLiteral("-p"),
                        odbcItem(cs, QStringLiteral("Port")), QStringLiteral("-U"), odbcItem(cs, QStringLiteral("UID")),
                        QStringLiteral("-d"), odbcItem(cs, QStringLiteral("Database"))},
                       script, err, {QStringLiteral("PGPASSWORD=") + odbcItem(cs, QStringLiteral("PWD"))}));
}

// A table's dump for the comparison: its name and the statement that reads it.
struct Dump {
    const char* name;
    const char* sql;
};

// The ledger's tables as a run leaves them: every voucher, entry and balance,
// and the log without its time stamps.
const Dump kLedgerDumps[] = {
    {"t_Voucher",
     "SELECT FVoucherID, FYear, FPeriod, FAdjust, FGroupID, FNumber, FPosted, FPosterID FROM t_Voucher ORDER BY 1"},
    {"t_VoucherEntry",
     "SELECT FVoucherID, FEntryID, FAccountID, FDC, FAmount, FWrittenOff FROM t_VoucherEntry ORDER BY 1, 2"},
    {"t_Balance", "SELECT FAccountID, FYear, FPeriod, FAdjust, FDebit, FCredit FROM t_Balance ORDER BY 1, 2, 3, 4"},
    {"t_log", "SELECT FUserID, FFunctionID, FDescription, FMachineName FROM t_log ORDER BY 1, 2, 3, 4"},
};

// The journal of runs: the runs without their time, every voucher and group
// row, and the tables' definitions.
const Dump kJournalDumps[] = {
    {"t_UnpostRun",
     "SELECT FRunID, FUserID, FUserName, FMachineName, FYear, FPeriod, FAdjust, FSelection, FReason, FDeposted, "
     "FKept, FReposted, FRepostUserID FROM t_UnpostRun ORDER BY 1"},
    {"t_UnpostRunVoucher",
     "SELECT FRunID, FVoucherID, FOutcome, FPosterID, FGroupID, FNumber, FPeriod, FEntries, FDebit, FCredit, FHash, "
     "FRepost FROM t_UnpostRunVoucher ORDER BY 1, 2"},
    {"t_UnpostRunGroup", "SELECT FRunID, FGroupID, FName FROM t_UnpostRunGroup ORDER BY 1, 2"},
};
const Dump kSqliteJournalDefinitions = {
    "the journal's table definitions",
    "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE lower(tbl_name) IN ('t_unpostrun', "
    "'t_unpostrunvoucher', 't_unpostrungroup') ORDER BY name"};
const Dump kServerJournalDefinitions[] = {
    {"the journal's columns",
     "SELECT table_name, ordinal_position, column_name, data_type, character_maximum_length, is_nullable FROM "
     "information_schema.columns WHERE table_schema = current_schema() AND table_name IN ('t_unpostrun', "
     "'t_unpostrunvoucher', 't_unpostrungroup') ORDER BY 1, 2"},
    {"the journal's indexes",
     "SELECT tablename, indexdef FROM pg_indexes WHERE schemaname = current_schema() AND tablename IN "
     "('t_unpostrun', 't_unpostrunvoucher', 't_unpostrungroup') ORDER BY 1, 2"},
};

std::vector<Dump> dumps(bool server, bool journal) {
    std::vector<Dump> out;
    if (!journal) return {std::begin(kLedgerDumps), std::end(kLedgerDumps)};
    out.assign(std::begin(kJournalDumps), std::end(kJournalDumps));
    if (server)
        out.insert(out.end(), std::begin(kServerJournalDefinitions), std::end(kServerJournalDefinitions));
    else
        out.push_back(kSqliteJournalDefinitions);
    return out;
}

// What a side left in the tables of `dumps`: a hash of each table's rows (a
// null value told apart from an empty text).
std::vector<QByteArray> fingerprint(const QString& cs, const std::vector<Dump>& tables) {
    auto c = host::Connection::open(cs);
    std::vector<QByteArray> out;
    for (const Dump& d : tables) {
        QCryptographicHash h(QCryptographicHash::Sha256);
        auto rs = c->execute(QString::fromLatin1(d.sql), 0);
        for (; !rs->eof(); rs->moveNext()) {
            for (int i = 0; i < rs->fieldCount(); ++i) {
                const host::Variant v = rs->value(i);
                h.addData(v.isNull() ? QByteArray("\\N|") : v.toText().toUtf8() + '|');
            }
            h.addData("\n");
        }
        out.push_back(h.result().toHex());
    }
    return out;
}

// The tables in which two sides differ, named in a text (empty: none).
QString differences(const std::vector<QByteArray>& a, const std::vector<QByteArray>& b,
                    const std::vector<Dump>& tables) {
    QStringList out;
    for (std::size_t i = 0; i < tables.size(); ++i)
        if (i >= a.size() || i >= b.size() || a[i] != b[i]) out << QString::fromLatin1(tables[i].name);
    return out.join(QStringLiteral(", "));
}

// The tool's run once on its own copy: what it leaves, for every check.
void toolOnce(Company& co) {
    if (co.toolRan) return;
    co.toolRan = true;
    const QString cs = freshCopy(co, QStringLiteral("tool"));
    const Exit t = runTool(co, cs);
    if (t.status != 0) {
        co.toolFailure = failed(QStringLiteral("gltool-cli"), t, path(QStringLiteral("tool.err")));
        return;
    }
    co.toolLedger = fingerprint(cs, dumps(co.server, false));
    co.toolJournal = fingerprint(cs, dumps(co.server, true));
}

// A hand-written side once on its own copy: it must leave the database that
// the tool's run leaves, the journal's tables too for the side that writes them.
void check(Company& co, bool journal) {
    bool& checked = journal ? co.journalChecked : co.checked;
    QString& failure = journal ? co.journalFailure : co.failure;
    if (checked) return;
    checked = true;
    toolOnce(co);
    if (!co.toolFailure.isEmpty()) {
        failure = co.toolFailure;
        return;
    }
    const QString handCs = freshCopy(co, QStringLiteral("check"));
    const Exit h = runHand(co, handCs, journal);
    if (h.status != 0) {
        failure = failed(QStringLiteral("the hand-written SQL"), h, path(QStringLiteral("hand.err")));
        return;
    }
    QString differs = differences(fingerprint(handCs, dumps(co.server, false)), co.toolLedger, dumps(co.server, false));
    if (journal) {
        const QString inJournal =
            differences(fingerprint(handCs, dumps(co.server, true)), co.toolJournal, dumps(co.server, true));
        if (!inJournal.isEmpty()) differs += (differs.isEmpty() ? QString() : QStringLiteral(", ")) + inJournal;
    }
    if (!differs.isEmpty())
        failure = QStringLiteral("the hand-written SQL%1 leaves other rows than the tool in: %2")
                      .arg(journal ? QStringLiteral(" with the journal") : QString(), differs);
}

// ---- the paths that read a run back ----

// A fresh copy that the tool's run has de-posted (unmeasured); its connection string.
QString deposted(const Company& co, QString& failure) {
    const QString cs = freshCopy(co, QStringLiteral("tool"));
    const Exit t = runTool(co, cs);
    if (t.status != 0) failure = failed(QStringLiteral("gltool-cli unpost"), t, path(QStringLiteral("tool.err")));
    return cs;
}

// ---- the dry run and status against the sqlite3 shell ----

QString writeScript(const QString& name, const QString& sql) {
    const QString script = path(name);
    QFile f(script);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(sql.toUtf8());
    return script;
}

// The copy of a company that the dry run and status read (neither changes it).
const QString& readCopy(Company& co) {
    if (co.readCopy.isEmpty()) {
        co.readCopy = path(QStringLiteral("read-%1.db").arg(co.vouchers));
        if (!QFile::copy(co.pristine, co.readCopy))
            host::raise(host::fail::Database, QStringLiteral("bench"), QStringLiteral("cannot copy"));
        QFile::setPermissions(co.readCopy, QFile::ReadOwner | QFile::WriteOwner);
    }
    return co.readCopy;
}

Exit runDry(Company& co, const QString& out = QString()) {
    return runProcess(
        {g_cli, QStringLiteral("--company"), readCopy(co), QStringLiteral("unpost"), QStringLiteral("--dry-run")},
        QString(), path(QStringLiteral("dry.err")), {QStringLiteral("LEDGER_LANGUAGE=chs")}, out);
}

Exit runSelect(Company& co, const QString& out = QString()) {
    return runProcess({g_sqlite3, QStringLiteral("-bail"), readCopy(co)},
                      writeScript(QStringLiteral("select.sql"), co.selectSql), path(QStringLiteral("select.err")), {},
                      out);
}

Exit runStatus(Company& co, const QString& out = QString()) {
    return runProcess({g_cli, QStringLiteral("--company"), readCopy(co), QStringLiteral("status")}, QString(),
                      path(QStringLiteral("status.err")), {QStringLiteral("LEDGER_LANGUAGE=chs")}, out);
}

Exit runCount(Company& co, const QString& out = QString()) {
    return runProcess({g_sqlite3, QStringLiteral("-bail"), readCopy(co)},
                      writeScript(QStringLiteral("count.sql"), co.countSql), path(QStringLiteral("count.err")), {},
                      out);
}

QByteArray contents(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The dry run and the hand SELECT once each: they must print the same bytes.
void checkDry(Company& co) {
    if (co.dryChecked) return;
    co.dryChecked = true;
    const QString toolOut = path(QStringLiteral("dry.out"));
    const QString handOut = path(QStringLiteral("select.out"));
    const Exit t = runDry(co, toolOut);
    const Exit h = runSelect(co, handOut);
    if (t.status != 0)
        co.dryFailure =
            QStringLiteral("the dry run exited %1: %2").arg(t.status).arg(tail(path(QStringLiteral("dry.err"))));
    else if (h.status != 0)
        co.dryFailure =
            QStringLiteral("the hand SELECT exited %1: %2").arg(h.status).arg(tail(path(QStringLiteral("select.err"))));
    else if (contents(toolOut).isEmpty() || contents(toolOut) != contents(handOut))
        co.dryFailure = QStringLiteral("the hand SELECT prints another text than the dry run");
}

// status and the shell's count once each: the same three numbers.
void checkStatus(Company& co) {
    if (co.statusChecked) return;
    co.statusChecked = true;
    const QString toolOut = path(QStringLiteral("status.out"));
    const QString handOut = path(QStringLiteral("count.out"));
    const Exit t = runStatus(co, toolOut);
    const Exit h = runCount(co, handOut);
    if (t.status != 0 || h.status != 0) {
        co.statusFailure = QStringLiteral("status exited %1, the count %2").arg(t.status).arg(h.status);
        return;
    }
    QStringList counted;
    const QString status = QString::fromUtf8(contents(toolOut));
    for (const char* key : {"posted", "posted-adjusting", "log-entries"})
        counted
            << QRegularExpression(QStringLiteral("(?m)^%1: (\\d+)$").arg(QLatin1String(key))).match(status).captured(1);
    if (counted.join(QLatin1Char('|')) != QString::fromUtf8(contents(handOut)).trimmed())
        co.statusFailure = QStringLiteral("status and the sqlite3 shell count other numbers");
}

// ---- the benchmarks ----

enum class Pair { Run, DryRun, Status, RunsShow, Repost };
// The run's sides: the tool, the hand-written SQL without and with the journal.
// The other pairs have the tool and the hand side (Hand), or the tool alone.
enum class Side { Tool, Hand, HandJournal };

void runSide(benchmark::State& state, Company& co, Pair pair, Side side) {
    const bool tool = side == Side::Tool;
    const QString* failure = &co.toolFailure;
    QString* readBack = nullptr;  // the failure of a path that reads a run back
    int rows = co.posted;
    switch (pair) {
    case Pair::Run:
        if (tool) {
            toolOnce(co);
        } else {
            check(co, side == Side::HandJournal);
            failure = side == Side::HandJournal ? &co.journalFailure : &co.failure;
        }
        break;
    case Pair::DryRun:
        checkDry(co);
        failure = &co.dryFailure;
        break;
    case Pair::Status:
        checkStatus(co);
        failure = &co.statusFailure;
        break;
    case Pair::RunsShow: failure = readBack = &co.runsShowFailure; break;
    case Pair::Repost:
        failure = readBack = &co.repostFailure;
        rows = co.deposted;
        break;
    }
    if (!failure->isEmpty()) {
        state.SkipWithError(failure->toUtf8().constData());
        return;
    }
    long peak = 0;
    double cpu = 0;
    for (auto _ : state) {
        Exit x;
        switch (pair) {
        case Pair::Run: {
            const QString cs = freshCopy(co, tool ? QStringLiteral("tool") : QStringLiteral("hand"));
            x = tool ? runTool(co, cs) : runHand(co, cs, side == Side::HandJournal);
            break;
        }
        case Pair::DryRun: x = tool ? runDry(co) : runSelect(co); break;
        case Pair::Status: x = tool ? runStatus(co) : runCount(co); break;
        case Pair::RunsShow:
        case Pair::Repost: {
            state.PauseTiming();
            QString unposted;
            const QString cs = deposted(co, unposted);
            state.ResumeTiming();
            if (!unposted.isEmpty()) {
                *readBack = unposted;
                state.SkipWithError(unposted.toUtf8().constData());
                return;
            }
            x = runCli(co, cs,
                       pair == Pair::RunsShow
                           ? QStringList{QStringLiteral("runs"), QStringLiteral("--show"), QStringLiteral("1")}
                           : QStringList{QStringLiteral("repost"), QStringLiteral("--run"), QStringLiteral("1"),
                                         QStringLiteral("--yes")});
            break;
        }
        }
        if (x.status != 0) {
            const QString why = tool ? failed(QStringLiteral("gltool-cli"), x, path(QStringLiteral("tool.err")))
                                     : failed(QStringLiteral("the hand-written side"), x,
                                              pair == Pair::Run ? path(QStringLiteral("hand.err")) : QString());
            // A path that failed once is not run again in the later repetitions.
            if (readBack) *readBack = why;
            state.SkipWithError(why.toUtf8().constData());
            return;
        }
        state.SetIterationTime(x.seconds);
        peak = std::max(peak, x.peakKib);
        cpu += x.cpuSeconds;
    }
    state.counters["peak_kib"] = double(peak);
    state.counters["cpu_ms"] = 1000 * cpu / double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["rows"] = rows;
}

std::vector<int> sizes(const char* variable) {
    std::vector<int> out;
    const QString s = qEnvironmentVariable(variable, QStringLiteral("10000,100000,1000000"));
    for (const QString& x : s.split(QLatin1Char(','), Qt::SkipEmptyParts)) out.push_back(x.trimmed().toInt());
    return out;
}

void registerAll(int repetitions) {
    struct Kind {
        std::string name;
        int vouchers;
        bool sqlite;
        std::function<Company&()> company;
    };
    std::vector<Kind> companies;
    for (const int n : sizes("GLTOOL_BENCH_E2E_SIZES"))
        companies.push_back({"SQLite/" + std::to_string(n), n, true, [n]() -> Company& { return sqliteCompany(n); }});
    if (!pgAdmin().isEmpty() && !g_psql.isEmpty())
        for (const int n : sizes("GLTOOL_BENCH_E2E_PG_SIZES"))
            companies.push_back(
                {"PostgreSQL/" + std::to_string(n), n, false, [n]() -> Company& { return serverCompany(n); }});
    const auto add = [](const std::string& name, int times, std::function<void(benchmark::State&)> body) {
        benchmark::RegisterBenchmark(name.c_str(), std::move(body))
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(times)
            ->UseManualTime();
    };
    for (const Kind& c : companies) {
        // A run on 10,000 vouchers takes tens of milliseconds, where a busy
        // machine's noise is a large share: its median is taken over three
        // times the repetitions (they cost a second or two).
        const int times = c.vouchers < 100000 ? 3 * repetitions : repetitions;
        const std::function<Company&()> company = c.company;
        for (const auto& named : {std::pair{"BM_Tool/", Side::Tool}, std::pair{"BM_HandSql/", Side::Hand},
                                  std::pair{"BM_HandSqlJournal/", Side::HandJournal}}) {
            const Side side = named.second;
            add(named.first + c.name, times,
                [company, side](benchmark::State& s) { runSide(s, company(), Pair::Run, side); });
        }
        // The memory of the paths that read a run back, which the same
        // process gives again and again: a few repetitions.
        if (c.vouchers <= 100000) {
            const int few = std::min(repetitions, 3);
            add("BM_RunsShow/" + c.name, few,
                [company](benchmark::State& s) { runSide(s, company(), Pair::RunsShow, Side::Tool); });
            add("BM_Repost/" + c.name, few,
                [company](benchmark::State& s) { runSide(s, company(), Pair::Repost, Side::Tool); });
        }
        if (!c.sqlite) continue;
        for (const bool tool : {true, false}) {
            const Side side = tool ? Side::Tool : Side::Hand;
            add(std::string(tool ? "BM_DryRun/" : "BM_HandSelect/") + c.name, times,
                [company, side](benchmark::State& s) { runSide(s, company(), Pair::DryRun, side); });
            if (c.vouchers < 100000)
                add(std::string(tool ? "BM_Status/" : "BM_HandCount/") + c.name, times,
                    [company, side](benchmark::State& s) { runSide(s, company(), Pair::Status, side); });
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    g_dir = &dir;
    g_cli = qEnvironmentVariable("GLTOOL_BIN_DIR") + QStringLiteral("/gltool-cli");
    if (!QFile::exists(g_cli)) g_cli = QCoreApplication::applicationDirPath() + QStringLiteral("/gltool-cli");
    g_sqlite3 = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    g_psql = QStandardPaths::findExecutable(QStringLiteral("psql"));
    g_time = QFile::exists(QStringLiteral("/usr/bin/time")) ? QStringLiteral("/usr/bin/time") : QString();
    if (g_sqlite3.isEmpty() || g_time.isEmpty()) {
        std::fprintf(stderr, "bench_endtoend: the sqlite3 shell and GNU time are needed (scripts/install-deps)\n");
        return 1;
    }
    const int repetitions = qEnvironmentVariableIntValue("GLTOOL_BENCH_E2E_REPETITIONS") > 0
                                ? qEnvironmentVariableIntValue("GLTOOL_BENCH_E2E_REPETITIONS")
                                : 7;
    if (qEnvironmentVariableIntValue("GLTOOL_BENCH_E2E_LIMIT") > 0)
        g_limitSeconds = qEnvironmentVariableIntValue("GLTOOL_BENCH_E2E_LIMIT");
    registerAll(repetitions);
    benchkit::RatioReporter reporter;
    int status = 1;
    try {
        status = benchkit::runInterleaved(argc, argv, reporter);
    } catch (...) {
        dropServerDatabases();
        throw;
    }
    dropServerDatabases();
    benchmark::Shutdown();
    return status;
}
