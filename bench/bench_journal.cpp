// The de-posting run, which writes its journal in its own transaction (the
// run's row and a row per selected voucher with its poster and the
// fingerprint of its entries, from the run's own pass over them on SQLite),
// against the hand-written SQL of the same changes without a journal, each on
// a fresh copy of one demo company that `gltool-cli demo` made. The goal: the
// run with its journal at most 1.25 times the hand-written SQL without it, by
// the medians of interleaved repetitions.
//
// With a PostgreSQL server (GLTOOL_TEST_PG_ADMIN, as the server tests take
// it) the run also runs on a copy of a server demo company of the same size,
// through ODBC (its comparison with hand-written SQL is bench_endtoend's).
//
// GLTOOL_BENCH_VOUCHERS: the company's vouchers (default 100000).

#include "bench/benchkit.h"
#include "host/database.h"
#include "host/failure.h"
#include "ledger/gldata.h"
#include "ledger/journal.h"
#include "ledger/schema.h"
#include "ledger/voucherupdate.h"
#include "tests/support/pgtest.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

QTemporaryDir* g_dir = nullptr;
QString g_pristine;
int g_vouchers = 0;
int g_deposted = 0;

void makePristine() {
    if (!g_pristine.isEmpty()) return;
    g_pristine = g_dir->filePath(QStringLiteral("pristine.db"));
    QProcess demo;
    demo.start(QCoreApplication::applicationDirPath() + QStringLiteral("/gltool-cli"),
               {QStringLiteral("demo"), g_pristine, QStringLiteral("--vouchers"), QString::number(g_vouchers),
                QStringLiteral("--seed"), QStringLiteral("2026")});
    if (!demo.waitForFinished(600000) || demo.exitStatus() != QProcess::NormalExit || demo.exitCode() != 0)
        qFatal("gltool-cli demo failed: %s", demo.readAllStandardError().constData());
    auto c = host::Connection::open(ledger::sqliteConnectionString(g_pristine));
    c->execute(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
}

QString freshCopy() {
    const QString work = g_dir->filePath(QStringLiteral("work.db"));
    for (const char* s : {"", "-wal", "-shm"}) QFile::remove(work + QLatin1String(s));
    if (!QFile::copy(g_pristine, work)) qFatal("cannot copy the company");
    QFile::setPermissions(work, QFile::ReadOwner | QFile::WriteOwner);
    return work;
}

ledger::UnpostRequest request() {
    ledger::UnpostRequest r;
    r.userId = 1;
    r.userName = QStringLiteral("administrator");
    r.machine = QStringLiteral("BENCH");
    return r;
}

void BM_Run(benchmark::State& state) {
    makePristine();
    for (auto _ : state) {
        state.PauseTiming();
        const QString work = freshCopy();
        state.ResumeTiming();
        auto c = host::Connection::open(ledger::sqliteConnectionString(work));
        int32_t run = 0;
        const auto rows = ledger::unpostByFilter(*c, request(), &run);
        benchmark::DoNotOptimize(rows);
        state.PauseTiming();
        if (run <= 0) qFatal("the run recorded no journal");
        g_deposted = ledger::listRuns(*c).front().deposted;
        state.ResumeTiming();
    }
}

void exec(host::Connection& c, const QString& sql) { ledger::execSql(c, sql, QStringLiteral("bench")); }

// The server's company, made once; each repetition runs on a copy of it.
QString g_pgPristine;

void BM_PgRun(benchmark::State& state) {
    if (g_pgPristine.isEmpty()) g_pgPristine = pgtest::demoDatabase(g_vouchers, 2026);
    for (auto _ : state) {
        state.PauseTiming();
        const QString copy = pgtest::copyOfDatabase(g_pgPristine);
        state.ResumeTiming();
        {
            auto c = host::Connection::open(copy);
            int32_t run = 0;
            const auto rows = ledger::unpostByFilter(*c, request(), &run);
            benchmark::DoNotOptimize(rows);
            if (run <= 0) qFatal("the run recorded no journal");
        }
        state.PauseTiming();
        pgtest::dropDatabase(copy);
        state.ResumeTiming();
    }
}

// The same changes by hand, without a journal: the grouped balance update, the
// flag update, the emptied balance rows, the log row; one transaction.
void BM_HandWrittenSql(benchmark::State& state) {
    makePristine();
    for (auto _ : state) {
        state.PauseTiming();
        const QString work = freshCopy();
        state.ResumeTiming();
        auto c = host::Connection::open(ledger::sqliteConnectionString(work));
        const int year = ledger::currentYear(*c), period = ledger::currentPeriod(*c);
        c->beginTransaction();
        const QString key = QStringLiteral("FYear = %1 AND FPeriod = %2 AND FAdjust = 0").arg(year).arg(period);
        const QString sel = QStringLiteral(
                                "v.FPosted = 1 AND v.%1 AND NOT EXISTS (SELECT 1 FROM t_VoucherEntry w INDEXED BY "
                                "ix_VoucherEntry_WrittenOff WHERE w.FVoucherID = v.FVoucherID AND w.FWrittenOff = 1)")
                                .arg(QString(key).replace(QStringLiteral(" AND "), QStringLiteral(" AND v.")));
        exec(*c,
             QStringLiteral(
                 "INSERT INTO t_Balance (FAccountID, FYear, FPeriod, FAdjust, FDebit, FCredit) SELECT e.FAccountID, "
                 "%1, %2, 0, -SUM(CASE WHEN e.FDC = 1 THEN e.FAmount ELSE 0 END), -SUM(CASE WHEN e.FDC = 1 THEN 0 "
                 "ELSE e.FAmount END) FROM t_Voucher v JOIN t_VoucherEntry e ON e.FVoucherID = v.FVoucherID WHERE "
                 "%3 GROUP BY e.FAccountID ON CONFLICT (FAccountID, FYear, FPeriod, FAdjust) DO UPDATE SET "
                 "FDebit = t_Balance.FDebit + excluded.FDebit, FCredit = t_Balance.FCredit + excluded.FCredit")
                 .arg(year)
                 .arg(period)
                 .arg(sel));
        exec(*c, QStringLiteral("UPDATE t_Voucher AS v SET FPosted = 0, FPosterID = 0 WHERE %1").arg(sel));
        exec(*c, QStringLiteral("DELETE FROM t_Balance WHERE %1 AND NOT EXISTS (SELECT 1 FROM t_Voucher v JOIN "
                                "t_VoucherEntry e ON e.FVoucherID = v.FVoucherID WHERE v.FPosted = 1 AND v.%2 AND "
                                "e.FAccountID = t_Balance.FAccountID)")
                     .arg(key, QString(key).replace(QStringLiteral(" AND "), QStringLiteral(" AND v."))));
        exec(*c, QStringLiteral("INSERT INTO t_log (FDate, FUserID, FFunctionID, FDescription, FMachineName) "
                                "VALUES ('2026-01-31T12:00:00', 1, 'Gl0407', 'by hand', 'BENCH')"));
        c->commit();
    }
}

// Each side's repetition times, in milliseconds.
std::map<std::string, std::vector<double>> g_times;

// Keeps every repetition's time of each side, in milliseconds.
class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration) g_times[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
        ConsoleReporter::ReportRuns(runs);
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

BENCHMARK(BM_Run)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(11)->UseRealTime();
BENCHMARK(BM_HandWrittenSql)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(11)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    g_dir = &dir;
    g_vouchers = qEnvironmentVariableIsSet("GLTOOL_BENCH_VOUCHERS")
                     ? qEnvironmentVariableIntValue("GLTOOL_BENCH_VOUCHERS")
                     : 100000;
    std::vector<char*> args(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int n = int(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    if (pgtest::available()) {
        if (!qEnvironmentVariableIsSet("GLTOOL_BIN_DIR"))
            qputenv("GLTOOL_BIN_DIR", QCoreApplication::applicationDirPath().toUtf8());
        benchmark::RegisterBenchmark("BM_PgRun", &BM_PgRun)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(7)
            ->UseRealTime();
    }
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;
    Reporter reporter;
    try {
        benchmark::RunSpecifiedBenchmarks(&reporter);
    } catch (const host::Error& e) {
        std::fprintf(stderr, "error %d: %s\n", e.number(), qPrintable(e.description()));
        return 1;
    }
    const auto line = [](const char* name) {
        const std::vector<double>& v = g_times[name];
        if (v.empty()) return 0.0;
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        std::printf("  %-26s median %7.1f ms [%.1f-%.1f], %zu repetitions\n", name, median(v), *lo, *hi, v.size());
        return median(v);
    };
    std::printf("\n%d vouchers, %d de-posted:\n", g_vouchers, g_deposted);
    const double run = line("BM_Run"), hand = line("BM_HandWrittenSql");
    if (run > 0 && hand > 0)
        std::printf("run with its journal / hand-written SQL without one: %.2f (goal <= 1.25)\n", run / hand);
    line("BM_PgRun");
    benchmark::Shutdown();
    return 0;
}
