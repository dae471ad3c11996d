// A de-posting run as the user waits for it: `gltool-cli unpost --yes`, a
// whole process from its start to its exit with the report written to
// /dev/null, against hand-written SQL that makes the same changes (the same
// flags, balances and log row, printing nothing) in the sqlite3 shell or psql.
// Every repetition of either side works on a fresh copy of the same company;
// Google Benchmark interleaves the repetitions of all sides at random. A
// company under 100,000 vouchers gets three times the repetitions. Each
// repetition reports the process's wall time and its peak resident memory
// (counter peak_kib, as GNU time reads it).
//
// Before the timed runs, each company is de-posted once by each side and the
// two results compared: t_Voucher, t_VoucherEntry and t_Balance whole, t_log
// without its time stamps. A difference fails the benchmark.
//
// GLTOOL_BENCH_E2E_SIZES: the companies' sizes in vouchers (default
//   10000,100000,1000000), made by the demo generator with one seed.
// GLTOOL_BENCH_PG_ADMIN (or GLTOOL_TEST_PG_ADMIN): an ODBC connection string
//   of a PostgreSQL role that may create databases; with it, a company of
//   GLTOOL_BENCH_E2E_PG_SIZE vouchers (default 100000) runs there too.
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
    double seconds = 0;
    long peakKib = 0;
};

// Runs ARGS with standard input from `in` (or /dev/null), standard output to
// /dev/null and standard error to `err`; `env` adds to the environment.
Exit runProcess(const QStringList& command, const QString& in, const QString& err, const QStringList& env = {}) {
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
    for (QByteArray& e : envBytes) envp.push_back(e.data());
    envp.push_back(nullptr);

    const QByteArray inPath = (in.isEmpty() ? QStringLiteral("/dev/null") : in).toLocal8Bit();
    const QByteArray errPath = err.toLocal8Bit();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, inPath.constData(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    Exit x;
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return x;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    x.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
    QString pristine;  // SQLite: the file; PostgreSQL: the template database
    QString admin;     // PostgreSQL: the admin connection string
    int32_t year = 0, period = 0;
    int32_t userId = 0;
    QString userName;
    int posted = 0;   // posted vouchers of the current period: the run's result rows
    QString handSql;  // the script of the hand-written side
    bool checked = false;
    QString failure;  // why the two sides differ, when they do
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

// The changes of the tool's run in plain statements: each names the selection
// by its condition; the log row takes its counts from the flag update.
QString handScript(const Company& c) {
    const QString sel =
        QStringLiteral("v.FPosted = 1 AND v.FYear = %1 AND v.FPeriod = %2 AND v.FAdjust = 0").arg(c.year).arg(c.period);
    const QString free = QStringLiteral(
        "NOT EXISTS (SELECT 1 FROM t_VoucherEntry w WHERE w.FVoucherID = v.FVoucherID AND w.FWrittenOff = 1)");
    const QString keys = QStringLiteral("t_Balance.FYear = %1 AND t_Balance.FPeriod = %2 AND t_Balance.FAdjust = 0")
                             .arg(c.year)
                             .arg(c.period);
    const QString balances =
        QStringLiteral(
            "UPDATE t_Balance SET FDebit = t_Balance.FDebit - s.d, FCredit = t_Balance.FCredit - s.c FROM "
            "(SELECT e.FAccountID AS a, SUM(CASE WHEN e.FDC = 1 THEN e.FAmount ELSE 0 END) AS d, "
            "SUM(CASE WHEN e.FDC = 1 THEN 0 ELSE e.FAmount END) AS c FROM t_Voucher v JOIN t_VoucherEntry e "
            "ON e.FVoucherID = v.FVoucherID WHERE %1 AND %2 GROUP BY e.FAccountID) s "
            "WHERE t_Balance.FAccountID = s.a AND %3;\n")
            .arg(sel, free, keys);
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
    const QString emptied =
        QStringLiteral(
            "DELETE FROM t_Balance WHERE %1 AND NOT EXISTS (SELECT 1 FROM t_Voucher v JOIN t_VoucherEntry e ON "
            "e.FVoucherID = v.FVoucherID WHERE %2 AND e.FAccountID = t_Balance.FAccountID);\n")
            .arg(keys, sel);
    if (!c.server) {
        return QStringLiteral("BEGIN IMMEDIATE;\n") + balances + flags + QStringLiteral(";\n") +
               QStringLiteral(
                   "INSERT INTO t_log (FDate, FUserID, FFunctionID, FDescription, FMachineName) SELECT "
                   "strftime('%Y-%m-%dT%H:%M:%S', 'now', 'localtime'), %1, 'Gl0407', %2, %3 "
                   "FROM (SELECT changes() AS n) d, %4;\n")
                   .arg(c.userId)
                   .arg(text, machine, kept) +
               emptied + QStringLiteral("COMMIT;\n");
    }
    return QStringLiteral("\\set ON_ERROR_STOP on\nBEGIN;\n") + balances +
           QStringLiteral(
               "WITH u AS (%1 RETURNING 1) INSERT INTO t_log (FDate, FUserID, FFunctionID, FDescription, "
               "FMachineName) SELECT date_trunc('second', localtimestamp), %2, 'Gl0407', %3, %4 "
               "FROM (SELECT COUNT(*) AS n FROM u) d, %5;\n")
               .arg(flags)
               .arg(c.userId)
               .arg(text, machine, kept) +
           emptied + QStringLiteral("COMMIT;\n");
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
}

Company& sqliteCompany(int vouchers) {
    const std::string key = "sqlite/" + std::to_string(vouchers);
    Company& co = g_companies[key];
    if (!co.pristine.isEmpty()) return co;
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

void runSide(benchmark::State& state, Company& co, bool tool) {
    check(co);
    if (!co.failure.isEmpty()) {
        state.SkipWithError(co.failure.toUtf8().constData());
        return;
    }
    long peak = 0;
    for (auto _ : state) {
        const QString cs = freshCopy(co, tool ? QStringLiteral("tool") : QStringLiteral("hand"));
        const Exit x = tool ? runTool(co, cs) : runHand(co, cs);
        if (x.status != 0) {
            state.SkipWithError((tool ? "gltool-cli failed" : "the hand-written SQL failed"));
            return;
        }
        state.SetIterationTime(x.seconds);
        peak = std::max(peak, x.peakKib);
    }
    state.counters["peak_kib"] = double(peak);
    state.counters["rows"] = co.posted;
}

std::vector<int> sizes() {
    std::vector<int> out;
    const QString s = qEnvironmentVariable("GLTOOL_BENCH_E2E_SIZES", QStringLiteral("10000,100000,1000000"));
    for (const QString& x : s.split(QLatin1Char(','), Qt::SkipEmptyParts)) out.push_back(x.trimmed().toInt());
    return out;
}

void registerAll(int repetitions) {
    struct Side {
        std::string name;
        int vouchers;
        std::function<Company&()> company;
    };
    std::vector<Side> companies;
    for (const int n : sizes())
        companies.push_back({"SQLite/" + std::to_string(n), n, [n]() -> Company& { return sqliteCompany(n); }});
    if (!pgAdmin().isEmpty() && !g_psql.isEmpty()) {
        const int n = qEnvironmentVariableIntValue("GLTOOL_BENCH_E2E_PG_SIZE") > 0
                          ? qEnvironmentVariableIntValue("GLTOOL_BENCH_E2E_PG_SIZE")
                          : 100000;
        companies.push_back({"PostgreSQL/" + std::to_string(n), n, [n]() -> Company& { return serverCompany(n); }});
    }
    for (const Side& c : companies) {
        // A run on 10,000 vouchers takes tens of milliseconds, where a busy
        // machine's noise is a large share: its median is taken over three
        // times the repetitions (they cost a second or two).
        const int times = c.vouchers < 100000 ? 3 * repetitions : repetitions;
        for (const bool tool : {true, false}) {
            const std::function<Company&()> company = c.company;
            benchmark::RegisterBenchmark((std::string(tool ? "BM_Tool/" : "BM_HandSql/") + c.name).c_str(),
                                         [company, tool](benchmark::State& s) { runSide(s, company(), tool); })
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1)
                ->Repetitions(times)
                ->UseManualTime();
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
