// UnPostByFilter on a company with about 100,000 posted vouchers of the
// current period, against the same updates written by hand in SQL, each run on
// a fresh copy of the same file. Prints both times (the fastest repetition of
// each) and their ratio (the goal: at most 1.5). Also measures the generation of a demo company of 1,000,000
// vouchers.
//
// GLTOOL_BENCH_POSTED: the posted vouchers wanted (default 100000).

#include "bench/benchkit.h"
#include "host/components.h"
#include "host/database.h"
#include "host/failure.h"
#include "host/object.h"
#include "ledger/demo.h"
#include "ledger/gldata.h"
#include "ledger/register.h"
#include "ledger/schema.h"
#include "ledger/session.h"
#include "ledger/voucherupdate.h"

#include <QCoreApplication>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

namespace {

// Points at the QTemporaryDir local to main, which sets it before any benchmark runs; the
// directory and every ledger file in it go when main returns.
QTemporaryDir* g_dir = nullptr;
// Doubles as the mark that the ledger has been made: it stays empty until the first makePristine.
QString g_pristine;
int g_posted = 0;

QString path(const QString& name) { return g_dir->filePath(name); }

void exec(host::Connection& c, const QString& sql) { ledger::execSql(c, sql, QStringLiteral("bench")); }

// The ledger for the runs: period 1, so nearly every voucher is of the current period.
void makePristine() {
    // Both compared benchmarks call this ahead of their loops, so whichever runs first builds the
    // ledger outside its timing and the later calls, repetitions included, return here.
    if (!g_pristine.isEmpty()) return;
    const int wanted =
        qEnvironmentVariableIsSet("GLTOOL_BENCH_POSTED") ? qEnvironmentVariableIntValue("GLTOOL_BENCH_POSTED") : 100000;
    g_pristine = path(QStringLiteral("pristine.db"));
    ledger::DemoOptions o;
    // More vouchers are made than are wanted posted: 100000 / 0.78 gives 128205 after truncation.
    // The number really posted is not assumed but counted below into g_posted.
    o.vouchers = int(wanted / 0.78);
    o.seed = 2026;
    o.year = 2026;
    o.period = 1;
    ledger::createDemoCompany(g_pristine, o);
    auto c = host::Connection::open(ledger::sqliteConnectionString(g_pristine));
    QSqlQuery q(c->database());
    // Counts by the same period and flag conditions as the hand-written SQL, but without its
    // exclusion of written-off vouchers, so the figure can be higher than the number of vouchers
    // that get unposted.
    q.exec(QStringLiteral(
        "SELECT COUNT(*) FROM t_Voucher WHERE FPosted = 1 AND FYear = 2026 AND FPeriod = 1 AND FAdjust = 0"));
    q.next();
    g_posted = q.value(0).toInt();
    // Ends the read first, since a statement still active on this connection would keep the
    // checkpoint from completing.
    q.finish();
    // Moves whatever is still in the write-ahead log into the main file, because freshCopy copies
    // that file alone.
    q.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
}

QString freshCopy() {
    const QString work = path(QStringLiteral("work.db"));
    // QFile::copy refuses to overwrite, so the last run's file must go first; a -wal or -shm left
    // beside the new copy would belong to a different database state.
    for (const char* s : {"", "-wal", "-shm"}) QFile::remove(work + QLatin1String(s));
    if (!QFile::copy(g_pristine, work)) qFatal("cannot copy the ledger");
    QFile::setPermissions(work, QFile::ReadOwner | QFile::WriteOwner);
    return work;
}

// The filter the tool hands over.
class Filter : public host::ValueDictionary {
public:
    // Keys are lower-cased here and in GetValue, so lookups ignore case, and setting a key again
    // replaces its value.
    void SetValue(const QString& key, host::Variant& value) override { values_[key.toLower()] = value; }
    host::Variant GetValue(const QString& key, const host::Variant& defaultValue) const override {
        const auto it = values_.find(key.toLower());
        return it == values_.end() ? defaultValue : it->second;
    }

private:
    std::map<QString, host::Variant> values_;
};

void BM_UnPostByFilter(benchmark::State& state) {
    makePristine();
    ledger::Session s;
    s.userName = QStringLiteral("administrator");
    s.userId = 1;
    for (auto _ : state) {
        // Copying the file and building the arguments stay out of the time; opening the company
        // does not, on either side of the comparison.
        state.PauseTiming();
        const QString work = freshCopy();
        s.connectionString = ledger::sqliteConnectionString(work);
        // Named variables rather than temporaries, because the call below takes all three by
        // reference; extra is handed over empty.
        host::Variant props(ledger::makePropsString(s)), filter, extra;
        {
            auto dict = std::make_shared<Filter>();
            // SetValue takes a non-const reference, so the value needs a variable of its own.
            host::Variant no(false);
            dict->SetValue(QStringLiteral("bAdjustVoucher"), no);
            filter = host::Variant(host::ObjectRef(dict));
        }
        state.ResumeTiming();
        // As the tool calls it: the component opens the company itself.
        const host::ObjectRef vu = host::createObject(QStringLiteral("WQNGLVoucher.VoucherUpdate"));
        const host::Variant rs =
            host::call(vu, QStringLiteral("UnPostByFilter"),
                       {host::Arg::byRef(props), host::Arg::byRef(filter), host::Arg::byRef(extra)});
        benchmark::DoNotOptimize(rs);
    }
    state.counters["posted"] = g_posted;
}

// The same updates by hand: the grouped balance update, the flag update, the
// emptied balance rows, the log row; one transaction.
void BM_HandWrittenSql(benchmark::State& state) {
    makePristine();
    for (auto _ : state) {
        state.PauseTiming();
        const QString work = freshCopy();
        state.ResumeTiming();
        auto c = host::Connection::open(ledger::sqliteConnectionString(work));
        c->beginTransaction();
        // Leaves out a voucher as soon as one of its entries is written off. The balance update
        // and the flag update share this text, so both act on the same set of vouchers.
        const QString sel = QStringLiteral(
            "v.FPosted = 1 AND v.FYear = 2026 AND v.FPeriod = 1 AND v.FAdjust = 0 AND NOT EXISTS "
            "(SELECT 1 FROM t_VoucherEntry w WHERE w.FVoucherID = v.FVoucherID AND w.FWrittenOff = 1)");
        // Must run before the flags change, since the selection asks for FPosted = 1 and would
        // find nothing afterwards. Entries are summed per account first, because UPDATE FROM
        // applies only one joined row to each target row. An account with debits of 100 and 50 and
        // a credit of 30 gets d = 150 and c = 30, each taken off once.
        exec(*c, QStringLiteral(
                     "UPDATE t_Balance SET FDebit = t_Balance.FDebit - s.d, FCredit = t_Balance.FCredit - s.c FROM "
                     "(SELECT e.FAccountID AS a, SUM(CASE WHEN e.FDC = 1 THEN e.FAmount ELSE 0 END) AS d, "
                     "SUM(CASE WHEN e.FDC = 1 THEN 0 ELSE e.FAmount END) AS c FROM t_Voucher v JOIN t_VoucherEntry e "
                     "ON e.FVoucherID = v.FVoucherID WHERE %1 GROUP BY e.FAccountID) s "
                     "WHERE t_Balance.FAccountID = s.a AND t_Balance.FYear = 2026 AND t_Balance.FPeriod = 1 "
                     "AND t_Balance.FAdjust = 0")
                     .arg(sel));
        exec(*c, QStringLiteral("UPDATE t_Voucher AS v SET FPosted = 0, FPosterID = 0 WHERE %1").arg(sel));
        // Has to follow the flag update: a balance row goes only when no voucher still posted in
        // the period touches its account. Vouchers kept back for a write-off therefore keep their
        // accounts' rows.
        exec(*c,
             QStringLiteral("DELETE FROM t_Balance WHERE FYear = 2026 AND FPeriod = 1 AND FAdjust = 0 AND NOT EXISTS "
                            "(SELECT 1 FROM t_Voucher v JOIN t_VoucherEntry e ON e.FVoucherID = v.FVoucherID WHERE "
                            "v.FPosted = 1 AND v.FYear = 2026 AND v.FPeriod = 1 AND v.FAdjust = 0 AND "
                            "e.FAccountID = t_Balance.FAccountID)"));
        exec(*c, QStringLiteral("INSERT INTO t_log (FDate, FUserID, FFunctionID, FDescription, FMachineName) "
                                "VALUES ('2026-01-31T12:00:00', 1, 'Gl0407', 'by hand', 'BENCH')"));
        // Inside the timed part, so the cost of making the changes durable counts.
        c->commit();
    }
    state.counters["posted"] = g_posted;
}

void BM_DemoCompany(benchmark::State& state) {
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString p = path(QStringLiteral("demo%1.db").arg(++n));
        state.ResumeTiming();
        ledger::DemoOptions o;
        o.vouchers = int(state.range(0));
        o.seed = 7;
        ledger::createDemoCompany(p, o);
        state.PauseTiming();
        // Removed untimed after each pass, so large ledgers do not pile up in the temporary
        // directory.
        for (const char* s : {"", "-wal", "-shm"}) QFile::remove(p + QLatin1String(s));
        state.ResumeTiming();
    }
    state.counters["vouchers"] = double(state.range(0));
}

// The machine may be busy with other work: each side runs in five
// repetitions, interleaved with the other's, and the fastest counts.
BENCHMARK(BM_UnPostByFilter)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(5)
    ->UseRealTime()
    ->ComputeStatistics("min", benchkit::fastest);
// Unit, iterations, repetitions and statistic match the registration above; change them together,
// or the two minima no longer compare like with like.
BENCHMARK(BM_HandWrittenSql)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(5)
    ->UseRealTime()
    ->ComputeStatistics("min", benchkit::fastest);
// A single pass without repetitions; it takes no part in the ratio.
BENCHMARK(BM_DemoCompany)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Qt's SQL drivers are plugins and need an application object before a database is opened.
    QCoreApplication app(argc, argv);
    ledger::registerDataComponents();
    QTemporaryDir dir;
    g_dir = &dir;
    benchkit::RatioReporter reporter;
    const int status = benchkit::runInterleaved(argc, argv, reporter);
    if (status != 0) return status;
    double a = 0, b = 0;
    // ratio fills a and b, and the summary is printed only when it returns true.
    if (reporter.ratio("BM_UnPostByFilter", "BM_HandWrittenSql", a, b))
        std::printf(
            "\nFastest runs: UnPostByFilter %.1f ms, hand-written SQL %.1f ms, ratio %.2f (goal <= 1.5), "
            "%d posted vouchers\n",
            a, b, a / b, g_posted);
    benchmark::Shutdown();
    return 0;
}
