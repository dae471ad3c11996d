// A de-posting run as the user waits for it: `gltool-cli unpost --yes`, a
// whole process from its start to its exit with the report written to
// /dev/null, against the best hand-written SQL that makes the same changes
// (the same flags, balances and log row, printing nothing) in the sqlite3
// shell or psql. The tool's run also writes its journal of runs (in its own
// transaction), which the hand-written SQL does not: the check below compares
// the ledger's tables and the log, and ./benchmark judges the ratio both ways
// (the journal's cost at most a quarter). Every repetition of either side works
// on a fresh copy of the same company. On each SQLite company also:
//  - the dry run, `gltool-cli unpost --dry-run`, against a hand SELECT in the
//    sqlite3 shell that prints the same text (on one copy of the company that
//    neither side changes);
//  - below 100,000 vouchers, `gltool-cli status` against the sqlite3 shell's
//    count of the same rows.
// Google Benchmark interleaves the repetitions of all sides at random. A
// company under 100,000 vouchers gets three times the repetitions. Each
// repetition reports the process's wall time (the benchmark's time), and as
// counters its CPU time (cpu_ms: user and system time of the process and its
// children, which waits for a processor on a busy machine do not lengthen)
// and its peak resident memory (peak_kib, as GNU time reads it).
//
// Before the timed runs each pair is checked once: for the runs, each side
// de-posts its own copy and the two results are compared row for row
// (t_Voucher, t_VoucherEntry and t_Balance whole, t_log without its time
// stamps); the dry run and its SELECT must print the same bytes; status and
// the count must give the same numbers. A difference fails the benchmark.
//
// GLTOOL_BENCH_E2E_SIZES: the SQLite companies' sizes in vouchers (default
//   10000,100000,1000000), made by the demo generator with one seed.
// GLTOOL_BENCH_PG_ADMIN (or GLTOOL_TEST_PG_ADMIN): an ODBC connection string
//   of a PostgreSQL role that may create databases; with it, companies of
//   GLTOOL_BENCH_E2E_PG_SIZES vouchers (default 10000,100000,1000000) run
//   there too.
// GLTOOL_BENCH_E2E_REPETITIONS: the repetitions of each side (default 7).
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
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

QString path(const QString& name) { return g_dir->filePath(name); }

// ---- processes ----

struct Exit {
    int status = -1;
    double seconds = 0;     // wall time from the spawn to the exit
    double cpuSeconds = 0;  // user and system time of the process and its children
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
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return x;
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

// ---- companies ----

struct Company {
    bool server = false;
    int vouchers = 0;
    QString pristine;  // SQLite: the file; PostgreSQL: the template database
    QString admin;     // PostgreSQL: the admin connection string
    int32_t year = 0, period = 0;
    int32_t userId = 0;
    QString userName;
    int posted = 0;     // posted vouchers of the current period: the run's result rows
    QString handSql;    // the script of the hand-written side of the run
    QString selectSql;  // SQLite: the hand SELECT that prints the dry run's text
    QString countSql;   // SQLite: the sqlite3 shell's count of what status counts
    QString readCopy;   // SQLite: the copy that the dry run and status read
    // Whether each pair was checked, and why its sides differ when they do.
    bool checked = false, dryChecked = false, statusChecked = false;
    QString failure, dryFailure, statusFailure;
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

// The changes of the tool's run in plain statements, the fastest that stay
// correct: each names the selection by its condition; the write-off test
// searches the index of the few written-off entries, as the tool's does; on
// SQLite the entries' sums per account go into a small table by upsert (the
// database's sort for a GROUP BY costs more), and only the balance rows that
// lost sums are tested for being left empty; the log row takes its counts from
// the flag update.
QString handScript(const Company& c) {
    const QString sel =
        QStringLiteral("v.FPosted = 1 AND v.FYear = %1 AND v.FPeriod = %2 AND v.FAdjust = 0").arg(c.year).arg(c.period);
    const QString free = QStringLiteral(
                             "NOT EXISTS (SELECT 1 FROM t_VoucherEntry w%1 WHERE w.FVoucherID = v.FVoucherID AND "
                             "w.FWrittenOff = 1)")
                             .arg(c.server ? QString() : QStringLiteral(" INDEXED BY ix_VoucherEntry_WrittenOff"));
    const QString keys = QStringLiteral("t_Balance.FYear = %1 AND t_Balance.FPeriod = %2 AND t_Balance.FAdjust = 0")
                             .arg(c.year)
                             .arg(c.period);
    const QString debit = QStringLiteral("CASE WHEN e.FDC = 1 THEN e.FAmount ELSE 0 END");
    const QString credit = QStringLiteral("CASE WHEN e.FDC = 1 THEN 0 ELSE e.FAmount END");
    const QString entries =
        QStringLiteral("FROM t_Voucher v JOIN t_VoucherEntry e ON e.FVoucherID = v.FVoucherID WHERE %1 AND %2")
            .arg(sel, free);
    const QString flags =
        QStringLiteral("UPDATE t_Voucher AS v SET FPosted = 0, FPosterID = 0 WHERE %1 AND %2").arg(sel, free);
    // k: the selected vouchers still posted after the flag update (SQLite); on
    // PostgreSQL the statement sees the table as it was before, so all selected.
    const QString keptN = c.server ? QStringLiteral("(k.n - d.n)") : QStringLiteral("k.n");
    const QString text = QStringLiteral(
                             "'凭证反过账(%1年第%2期): 反过账 ' || d.n || ' 张' || CASE WHEN %3 > 0 THEN "
                             "', 已进行核销处理未反过账 ' || %3 || ' 张' ELSE '' END || %4")
                             .arg(c.year)
                             .arg(c.period)
                             .arg(keptN, sqlText(QStringLiteral("; 用户 ") + c.userName));
    const QString kept = QStringLiteral("(SELECT COUNT(*) AS n FROM t_Voucher v WHERE %1) k").arg(sel);
    const QString machine = sqlText(host::process::computerName().left(100));
    const QString posted = QStringLiteral(
                               "NOT EXISTS (SELECT 1 FROM t_Voucher v JOIN t_VoucherEntry e ON e.FVoucherID = "
                               "v.FVoucherID WHERE %1 AND e.FAccountID = t_Balance.FAccountID)")
                               .arg(sel);
    if (!c.server) {
        return QStringLiteral(
                   "PRAGMA temp_store = MEMORY;\n"
                   "BEGIN IMMEDIATE;\n"
                   "CREATE TEMP TABLE s (a INTEGER PRIMARY KEY, d INTEGER NOT NULL, c INTEGER NOT NULL);\n"
                   "INSERT INTO s (a, d, c) SELECT e.FAccountID, %1, %2 %3 "
                   "ON CONFLICT (a) DO UPDATE SET d = d + excluded.d, c = c + excluded.c;\n"
                   "UPDATE t_Balance SET FDebit = FDebit - s.d, FCredit = FCredit - s.c FROM s "
                   "WHERE t_Balance.FAccountID = s.a AND %4;\n")
                   .arg(debit, credit, entries, keys) +
               flags + QStringLiteral(";\n") +
               QStringLiteral(
                   "INSERT INTO t_log (FDate, FUserID, FFunctionID, FDescription, FMachineName) SELECT "
                   "strftime('%Y-%m-%dT%H:%M:%S', 'now', 'localtime'), %1, 'Gl0407', %2, %3 "
                   "FROM (SELECT changes() AS n) d, %4;\n")
                   .arg(c.userId)
                   .arg(text, machine, kept) +
               QStringLiteral("DELETE FROM t_Balance WHERE %1 AND FAccountID IN (SELECT a FROM s) AND %2;\n")
                   .arg(keys, posted) +
               QStringLiteral("COMMIT;\n");
    }
    // PostgreSQL sums the groups in a hash, without a sort; a scratch table
    // would cost it more than the second look at the period's few balance rows.
    return QStringLiteral("\\set ON_ERROR_STOP on\nBEGIN;\n") +
           QStringLiteral(
               "UPDATE t_Balance SET FDebit = t_Balance.FDebit - s.d, FCredit = t_Balance.FCredit - s.c FROM "
               "(SELECT e.FAccountID AS a, SUM(%1) AS d, SUM(%2) AS c %3 GROUP BY e.FAccountID) s "
               "WHERE t_Balance.FAccountID = s.a AND %4;\n")
               .arg(debit, credit, entries, keys) +
           QStringLiteral(
               "WITH u AS (%1 RETURNING 1) INSERT INTO t_log (FDate, FUserID, FFunctionID, FDescription, "
               "FMachineName) SELECT date_trunc('second', localtimestamp), %2, 'Gl0407', %3, %4 "
               "FROM (SELECT COUNT(*) AS n FROM u) d, %5;\n")
               .arg(flags)
               .arg(c.userId)
               .arg(text, machine, kept) +
           QStringLiteral("DELETE FROM t_Balance WHERE %1 AND %2;\n").arg(keys, posted) + QStringLiteral("COMMIT;\n");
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
    rs = c.execute(QStringLiteral("SELECT FUserID, FName FROM t_User WHERE FAdministrator = 1 ORDER BY FUserID"));
    co.userId = rs->value(0).toInt32();
    co.userName = rs->value(1).toText();
    co.handSql = handScript(co);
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
                admin->execute(QStringLiteral("DROP DATABASE IF EXISTS %1_%2").arg(co.pristine, QLatin1String(side)));
            admin->execute(QStringLiteral("DROP DATABASE IF EXISTS %1").arg(co.pristine));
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
    admin->execute(QStringLiteral("DROP DATABASE IF EXISTS %1").arg(db));
    admin->execute(QStringLiteral("CREATE DATABASE %1 TEMPLATE %2").arg(db, co.pristine));
    return withDatabase(co.admin, db);
}

// ---- the two sides ----

Exit runTool(const Company& co, const QString& cs) {
    const QString err = path(QStringLiteral("tool.err"));
    if (!co.server) {
        const QString file = cs.section(QStringLiteral("Data Source="), 1);
        return runProcess({g_cli, QStringLiteral("--company"), file, QStringLiteral("unpost"), QStringLiteral("--yes")},
                          QString(), err, {QStringLiteral("LEDGER_LANGUAGE=chs")});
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
    return runProcess({g_cli, QStringLiteral("--props-file"), props, QStringLiteral("unpost"), QStringLiteral("--yes")},
                      QString(), err, {QStringLiteral("LEDGER_LANGUAGE=chs")});
}

Exit runHand(const Company& co, const QString& cs) {
    const QString script = path(QStringLiteral("hand.sql"));
    {
        QFile f(script);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(co.handSql.toUtf8());
    }
    const QString err = path(QStringLiteral("hand.err"));
    if (!co.server) {
        const QString file = cs.section(QStringLiteral("Data Source="), 1);
        return runProcess({g_sqlite3, QStringLiteral("-bail"), file}, script, err);
    }
    return runProcess({g_psql, QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-h"),
                       odbcItem(cs, QStringLiteral("Server")), QStringLiteral("-p"),
                       odbcItem(cs, QStringLiteral("Port")), QStringLiteral("-U"), odbcItem(cs, QStringLiteral("UID")),
                       QStringLiteral("-d"), odbcItem(cs, QStringLiteral("Database"))},
                      script, err, {QStringLiteral("PGPASSWORD=") + odbcItem(cs, QStringLiteral("PWD"))});
}

// What a side left: every voucher, entry and balance, and the log without its time stamps.
QByteArray fingerprint(const QString& cs) {
    auto c = host::Connection::open(cs);
    QCryptographicHash h(QCryptographicHash::Sha256);
    for (const char* sql :
         {"SELECT FVoucherID, FYear, FPeriod, FAdjust, FGroupID, FNumber, FPosted, FPosterID FROM t_Voucher ORDER BY 1",
          "SELECT FVoucherID, FEntryID, FAccountID, FDC, FAmount, FWrittenOff FROM t_VoucherEntry ORDER BY 1, 2",
          "SELECT FAccountID, FYear, FPeriod, FAdjust, FDebit, FCredit FROM t_Balance ORDER BY 1, 2, 3, 4",
          "SELECT FUserID, FFunctionID, FDescription, FMachineName FROM t_log ORDER BY 1, 2, 3, 4"}) {
        auto rs = c->execute(QString::fromLatin1(sql), 0);
        for (; !rs->eof(); rs->moveNext()) {
            for (int i = 0; i < rs->fieldCount(); ++i) h.addData(rs->value(i).toText().toUtf8() + '|');
            h.addData("\n");
        }
        h.addData("--\n");
    }
    return h.result().toHex();
}

// Both sides once on their own copies; the databases they leave must be the same.
void check(Company& co) {
    if (co.checked) return;
    co.checked = true;
    const QString toolCs = freshCopy(co, QStringLiteral("tool"));
    const Exit t = runTool(co, toolCs);
    if (t.status != 0) {
        co.failure =
            QStringLiteral("gltool-cli exited %1: %2").arg(t.status).arg(tail(path(QStringLiteral("tool.err"))));
        return;
    }
    const QString handCs = freshCopy(co, QStringLiteral("check"));
    const Exit h = runHand(co, handCs);
    if (h.status != 0) {
        co.failure = QStringLiteral("the hand-written SQL exited %1: %2")
                         .arg(h.status)
                         .arg(tail(path(QStringLiteral("hand.err"))));
        return;
    }
    if (fingerprint(toolCs) != fingerprint(handCs))
        co.failure = QStringLiteral("the hand-written SQL leaves another database than the tool");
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

enum class Pair { Run, DryRun, Status };

void runSide(benchmark::State& state, Company& co, Pair pair, bool tool) {
    const QString* failure = &co.failure;
    switch (pair) {
    case Pair::Run: check(co); break;
    case Pair::DryRun:
        checkDry(co);
        failure = &co.dryFailure;
        break;
    case Pair::Status:
        checkStatus(co);
        failure = &co.statusFailure;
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
            x = tool ? runTool(co, cs) : runHand(co, cs);
            break;
        }
        case Pair::DryRun: x = tool ? runDry(co) : runSelect(co); break;
        case Pair::Status: x = tool ? runStatus(co) : runCount(co); break;
        }
        if (x.status != 0) {
            state.SkipWithError((tool ? "gltool-cli failed" : "the hand-written side failed"));
            return;
        }
        state.SetIterationTime(x.seconds);
        peak = std::max(peak, x.peakKib);
        cpu += x.cpuSeconds;
    }
    state.counters["peak_kib"] = double(peak);
    state.counters["cpu_ms"] = 1000 * cpu / double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["rows"] = co.posted;
}

std::vector<int> sizes(const char* variable) {
    std::vector<int> out;
    const QString s = qEnvironmentVariable(variable, QStringLiteral("10000,100000,1000000"));
    for (const QString& x : s.split(QLatin1Char(','), Qt::SkipEmptyParts)) out.push_back(x.trimmed().toInt());
    return out;
}

void registerAll(int repetitions) {
    struct Side {
        std::string name;
        int vouchers;
        bool sqlite;
        std::function<Company&()> company;
    };
    std::vector<Side> companies;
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
    for (const Side& c : companies) {
        // A run on 10,000 vouchers takes tens of milliseconds, where a busy
        // machine's noise is a large share: its median is taken over three
        // times the repetitions (they cost a second or two).
        const int times = c.vouchers < 100000 ? 3 * repetitions : repetitions;
        const std::function<Company&()> company = c.company;
        for (const bool tool : {true, false}) {
            add(std::string(tool ? "BM_Tool/" : "BM_HandSql/") + c.name, times,
                [company, tool](benchmark::State& s) { runSide(s, company(), Pair::Run, tool); });
            if (!c.sqlite) continue;
            add(std::string(tool ? "BM_DryRun/" : "BM_HandSelect/") + c.name, times,
                [company, tool](benchmark::State& s) { runSide(s, company(), Pair::DryRun, tool); });
            if (c.vouchers < 100000)
                add(std::string(tool ? "BM_Status/" : "BM_HandCount/") + c.name, times,
                    [company, tool](benchmark::State& s) { runSide(s, company(), Pair::Status, tool); });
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
