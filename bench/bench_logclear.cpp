// A range clear of the operation log on a company whose t_log holds 1,000,000
// rows, the way the tool sends it (logclear::send: the statement of
// logclear::buildStatement through the ledger's wqnarBill.NewBillInfo exesql,
// which opens the company itself), against a plain hand-written DELETE with
// the same bounds, each on a fresh copy of the same file. The copy is made
// outside the measured time. After every run the rows left are compared with
// those a plain reading of the range leaves, so both sides remove the same
// rows. Prints both times (the fastest repetition of each) and their ratio
// (the goal: at most 1.2).
//
// GLTOOL_BENCH_LOG_ROWS: rows of the log (default 1000000).

#include "bench/benchkit.h"
#include "host/database.h"
#include "host/failure.h"
#include "ledger/demo.h"
#include "ledger/register.h"
#include "ledger/schema.h"
#include "ledger/session.h"
#include "logclear/ClearLog.h"

#include <QCoreApplication>
#include <QDate>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

QTemporaryDir* g_dir = nullptr;
QString g_pristine;
int g_rows = 0;

// The log spans the 90 days up to `kToday`; the range clear takes 45 of them
// from the 21st on, so about half of the rows go.
const QDate kToday(2026, 6, 30);
const QDate kFrom = kToday.addDays(-89 + 20);
const QDate kTo = kFrom.addDays(44);

// What a cleared log must look like: rows left and the sum of their row ids.
struct Fingerprint {
    qlonglong rows = -1;
    qlonglong idSum = -1;
    bool operator==(const Fingerprint&) const = default;
};
Fingerprint g_expected;
int g_mismatches = 0;

Fingerprint fingerprint(const QString& file, const QString& where = QString()) {
    auto c = host::Connection::open(ledger::sqliteConnectionString(file));
    QSqlQuery q(c->database());
    if (!q.exec(QStringLiteral("SELECT COUNT(*), COALESCE(SUM(rowid), 0) FROM t_log") + where) || !q.next())
        qFatal("cannot read t_log: %s", qPrintable(q.lastError().text()));
    return {q.value(0).toLongLong(), q.value(1).toLongLong()};
}

void makePristine() {
    if (!g_pristine.isEmpty()) return;
    g_rows = qEnvironmentVariableIsSet("GLTOOL_BENCH_LOG_ROWS") ? qEnvironmentVariableIntValue("GLTOOL_BENCH_LOG_ROWS")
                                                                : 1000000;
    g_pristine = g_dir->filePath(QStringLiteral("pristine.db"));
    ledger::DemoOptions o;
    o.vouchers = 100;
    o.seed = 2026;
    o.today = kToday;
    o.logEntries = g_rows;
    ledger::createDemoCompany(g_pristine, o);
    {
        auto c = host::Connection::open(ledger::sqliteConnectionString(g_pristine));
        QSqlQuery q(c->database());
        q.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    // The rows outside the range, read without the tool's statement: before the
    // start date's midnight or after the end date's following midnight.
    g_expected = fingerprint(g_pristine, QStringLiteral(" WHERE FDate < '%1' OR FDate > '%2'")
                                             .arg(kFrom.toString(Qt::ISODate) + QStringLiteral("T00:00:00"),
                                                  kTo.addDays(1).toString(Qt::ISODate) + QStringLiteral("T00:00:00")));
}

QString freshCopy() {
    const QString work = g_dir->filePath(QStringLiteral("work.db"));
    for (const char* s : {"", "-wal", "-shm"}) QFile::remove(work + QLatin1String(s));
    if (!QFile::copy(g_pristine, work)) qFatal("cannot copy the company");
    QFile::setPermissions(work, QFile::ReadOwner | QFile::WriteOwner);
    return work;
}

void check(const QString& work, benchmark::State& state) {
    // The tool's clearing leaves its own row in the log besides the rows kept.
    if (fingerprint(work, QStringLiteral(" WHERE COALESCE(FFunctionID, '') <> 'GlClearLog'")) == g_expected) return;
    ++g_mismatches;
    state.SkipWithError("the clear did not remove exactly the rows of the range");
}

using Clock = std::chrono::steady_clock;

void BM_ClearLogRange(benchmark::State& state) {
    ledger::Session s;
    s.userName = QStringLiteral("administrator");
    s.userId = 1;
    makePristine();
    logclear::Choice choice;
    choice.from = kFrom;
    choice.to = kTo;
    for (auto _ : state) {
        const QString work = freshCopy();
        s.connectionString = ledger::sqliteConnectionString(work);
        QString props = ledger::makePropsString(s);
        const auto start = Clock::now();
        logclear::send(choice, props);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        check(work, state);
    }
    state.counters["rows"] = g_rows;
    state.counters["left"] = double(g_expected.rows);
}

void BM_PlainDelete(benchmark::State& state) {
    makePristine();
    const QString sql = QStringLiteral("DELETE FROM t_log WHERE FDate >= '%1' AND FDate <= '%2'")
                            .arg(kFrom.toString(Qt::ISODate) + QStringLiteral("T00:00:00"),
                                 kTo.addDays(1).toString(Qt::ISODate) + QStringLiteral("T00:00:00"));
    for (auto _ : state) {
        const QString work = freshCopy();
        const auto start = Clock::now();
        {
            auto c = host::Connection::open(ledger::sqliteConnectionString(work));
            QSqlQuery q(c->database());
            if (!q.exec(sql)) qFatal("delete failed: %s", qPrintable(q.lastError().text()));
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        check(work, state);
    }
    state.counters["rows"] = g_rows;
    state.counters["left"] = double(g_expected.rows);
}

// The machine may be busy with other work: each side runs in five
// repetitions, interleaved with the other's, and the fastest counts.
BENCHMARK(BM_ClearLogRange)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseManualTime()
    ->ComputeStatistics("min", benchkit::fastest);
BENCHMARK(BM_PlainDelete)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseManualTime()
    ->ComputeStatistics("min", benchkit::fastest);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ledger::registerDataComponents();
    QTemporaryDir dir;
    g_dir = &dir;
    benchkit::RatioReporter reporter;
    const int status = benchkit::runInterleaved(argc, argv, reporter);
    if (status != 0) return status;
    double a = 0, b = 0;
    if (reporter.ratio("BM_ClearLogRange", "BM_PlainDelete", a, b) && g_mismatches == 0)
        std::printf(
            "\nFastest runs: range clear %.1f ms, plain DELETE %.1f ms, ratio %.2f (goal <= 1.2); "
            "%d rows, %lld left, the same rows removed by both\n",
            a, b, a / b, g_rows, g_expected.rows);
    benchmark::Shutdown();
    if (g_mismatches > 0) {
        std::fprintf(stderr, "%d runs removed other rows than the range's\n", g_mismatches);
        return 1;
    }
    return 0;
}
