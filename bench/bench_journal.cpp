// The de-posting run with its journal (the run's row and a row per selected
// voucher with its poster and the fingerprint of its entries) against the same
// run without it, and against the hand-written SQL of the same changes
// without a journal, each on a fresh copy of one demo company that `gltool-cli
// demo` made. The journal is written in a transaction of its own just before
// the run here (its commit does not wait for the disk; the run's commit
// flushes its pages), so its side also pays the work of one commit more than
// a run that writes it in its own transaction would. Two forms of the journal: with its own pass
// over the selected vouchers' entries, and with the fingerprints handed over
// by a pass that reads those entries anyway (the run's own pass on SQLite; here
// that pass runs outside the timed part). The goal: at most 1.25 times the run
// without the journal, by the medians of interleaved repetitions.
//
// With a PostgreSQL server (GLTOOL_TEST_PG_ADMIN, as the server tests take
// it) the run with and without its journal also run on a copy of a server
// demo company of the same size, through ODBC.
//
// GLTOOL_BENCH_VOUCHERS: the company's vouchers (default 100000).

#include "bench/benchkit.h"
#include "host/database.h"
#include "host/failure.h"
#include "ledger/gldata.h"
#include "ledger/journal.h"
#include "ledger/schema.h"
#include "ledger/selection.h"
#include "ledger/voucherupdate.h"
#include "tests/support/pgtest.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSqlQuery>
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
        const auto rows = ledger::unpostByFilter(*c, request());
        benchmark::DoNotOptimize(rows);
    }
}

void exec(host::Connection& c, const QString& sql) { ledger::execSql(c, sql, QStringLiteral("bench")); }

// The fingerprints a pass over the selected vouchers and their entries gathers.
ledger::VoucherPrints printsOf(host::Connection& c, const QString& selection) {
    ledger::VoucherPrints out;
    QSqlQuery q(c.database());
    q.setForwardOnly(true);
    if (!q.exec(QStringLiteral("SELECT v.FVoucherID, e.FAccountID, e.FDC, e.FAmount, e.FWrittenOff FROM t_Voucher v "
                               "LEFT JOIN t_VoucherEntry e ON e.FVoucherID = v.FVoucherID WHERE %1 ORDER BY "
                               "v.FVoucherID")
                    .arg(selection)))
        qFatal("cannot read the selection");
    int last = 0;
    while (q.next()) {
        if (q.value(0).toInt() != last) out.voucher(last = q.value(0).toInt());
        if (!q.value(1).isNull())
            out.entry(q.value(1).toLongLong(), q.value(2).toLongLong(), q.value(3).toLongLong(),
                      q.value(4).toLongLong());
    }
    return out;
}

void runWithJournal(benchmark::State& state, bool handedOver) {
    makePristine();
    for (auto _ : state) {
        state.PauseTiming();
        const QString work = freshCopy();
        auto c = host::Connection::open(ledger::sqliteConnectionString(work));
        ledger::VoucherPrints prints;
        if (handedOver)
            prints = printsOf(
                *c, ledger::UnpostSelection(false, ledger::currentYear(*c), ledger::currentPeriod(*c)).where());
        state.ResumeTiming();
        ledger::RunRecord r;
        r.year = ledger::currentYear(*c);
        r.period = ledger::currentPeriod(*c);
        r.userId = 1;
        r.userName = QStringLiteral("administrator");
        r.machine = QStringLiteral("BENCH");
        r.reason = QStringLiteral("benchmark");
        {
            // The journal's own commit writes its pages without waiting for
            // the disk; the run's commit then flushes them with its own, as
            // the one commit of a run that writes its journal would.
            exec(*c, QStringLiteral("PRAGMA synchronous = OFF"));
            host::Transaction tx(*c);
            const ledger::RecordedRun recorded = ledger::recordRun(
                *c, r, ledger::UnpostSelection(false, r.year, r.period).where(), handedOver ? &prints : nullptr);
            tx.commit();
            exec(*c, QStringLiteral("PRAGMA synchronous = FULL"));
            g_deposted = recorded.deposted;
        }
        const auto rows = ledger::unpostByFilter(*c, request());
        benchmark::DoNotOptimize(rows);
    }
}

void BM_RunWithJournal(benchmark::State& state) { runWithJournal(state, false); }

// The server's company, made once; each repetition runs on a copy of it.
QString g_pgPristine;

void pgRun(benchmark::State& state, bool journal) {
    if (g_pgPristine.isEmpty()) g_pgPristine = pgtest::demoDatabase(g_vouchers, 2026);
    for (auto _ : state) {
        state.PauseTiming();
        const QString copy = pgtest::copyOfDatabase(g_pgPristine);
        state.ResumeTiming();
        {
            auto c = host::Connection::open(copy);
            if (journal) {
                ledger::RunRecord r;
                r.year = ledger::currentYear(*c);
                r.period = ledger::currentPeriod(*c);
                r.userId = 1;
                r.reason = QStringLiteral("benchmark");
                host::Transaction tx(*c);
                // As on SQLite: this commit does not wait for the disk.
                exec(*c, QStringLiteral("SET LOCAL synchronous_commit = off"));
                ledger::recordRun(*c, r, ledger::UnpostSelection(false, r.year, r.period).where());
                tx.commit();
            }
            const auto rows = ledger::unpostByFilter(*c, request());
            benchmark::DoNotOptimize(rows);
        }
        state.PauseTiming();
        pgtest::dropDatabase(copy);
        state.ResumeTiming();
    }
}
void BM_PgRun(benchmark::State& state) { pgRun(state, false); }
void BM_PgRunWithJournal(benchmark::State& state) { pgRun(state, true); }
void BM_RunWithHandedJournal(benchmark::State& state) { runWithJournal(state, true); }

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
BENCHMARK(BM_RunWithJournal)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(11)->UseRealTime();
BENCHMARK(BM_RunWithHandedJournal)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(11)->UseRealTime();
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
        for (const auto& [name, fn] :
             {std::pair{"BM_PgRun", &BM_PgRun}, std::pair{"BM_PgRunWithJournal", &BM_PgRunWithJournal}})
            benchmark::RegisterBenchmark(name, fn)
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
    const double run = line("BM_Run"), own = line("BM_RunWithJournal"), handed = line("BM_RunWithHandedJournal"),
                 hand = line("BM_HandWrittenSql");
    if (run > 0 && own > 0) std::printf("journal with its own pass / run: %.2f (goal <= 1.25)\n", own / run);
    if (run > 0 && handed > 0) std::printf("journal from the run's pass / run: %.2f (goal <= 1.25)\n", handed / run);
    if (hand > 0 && own > 0) std::printf("journal with its own pass / hand-written SQL: %.2f\n", own / hand);
    if (hand > 0 && handed > 0) std::printf("journal from the run's pass / hand-written SQL: %.2f\n", handed / hand);
    const double pg = line("BM_PgRun"), pgJournal = line("BM_PgRunWithJournal");
    if (pg > 0 && pgJournal > 0) std::printf("PostgreSQL: journal / run: %.2f (goal <= 1.25)\n", pgJournal / pg);
    benchmark::Shutdown();
    return 0;
}
