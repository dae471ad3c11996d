// BuildUnpostReport against a floor loop that reads the same six fields of the
// same in-memory result and appends the same text, at 1,000 to 1,000,000 rows
// (complexity fit: linear), and prints the ratio of the two for each size (the
// goal: at most 1.5). Then the whole de-posting run, RunUnpostAll with the
// ledger's real data components on an SQLite company of about 100,000 posted
// vouchers of the current period (a fresh copy for each run), the report
// included; the question is answered yes and the result dialog only takes the
// text.
//
// GLTOOL_BENCH_POSTED: the posted vouchers wanted for the run (default 100000;
// 0 skips it). LEDGER_LANGUAGE: the language of the texts (default chs).

#include "host/components.h"
#include "host/database.h"
#include "host/object.h"
#include "host/recordset.h"
#include "ledger/demo.h"
#include "ledger/register.h"
#include "ledger/schema.h"
#include "ledger/session.h"
#include "ledger/tasklock.h"
#include "ledger/valuedictionary.h"
#include "login/Application.h"
#include "login/MMTS.h"
#include "unpost/UnpostReport.h"
#include "unpost/UnpostRun.h"

#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace {

const int kGroups = 5;
const QString kGroupNames[kGroups + 1] = {
    QString(),           QStringLiteral("记"), QStringLiteral("收"), QStringLiteral("付"), QStringLiteral("转"),
    QStringLiteral("调")};

// A result as the voucher-update component gives it: Int32 fields, ordered by
// FErrCode, group, number; one voucher in twenty kept back for write-off.
std::shared_ptr<host::MemoryRecordSet> makeResult(int rows) {
    auto rs = std::make_shared<host::MemoryRecordSet>();
    for (const char* name : {"FVoucherID", "FErrCode", "FGroupID", "FYear", "FPeriod", "FNumber"})
        rs->addColumn(QString::fromLatin1(name), host::MemoryRecordSet::ColumnType::Int32);
    rs->reserve(std::size_t(rows));
    const int keptBack = rows / 20;
    int id = 1;
    for (int code : {0, 1}) {
        const int n = code == 0 ? rows - keptBack : keptBack;
        for (int i = 0; i < n; ++i) {
            const int group = 1 + i * kGroups / std::max(n, 1);
            rs->appendIntRow({id++, code, group, 2026, 5, i + 1});
        }
    }
    return rs;
}

std::shared_ptr<ledger::ValueDictionary> groupNames() {
    auto d = std::make_shared<ledger::ValueDictionary>();
    for (int g = 1; g <= kGroups; ++g) {
        host::Variant name(kGroupNames[g]);
        d->SetValue(QString::number(g), name);
    }
    return d;
}

void BM_BuildUnpostReport(benchmark::State& state) {
    const auto rs = makeResult(int(state.range(0)));
    const auto names = groupNames();
    const unpost::GroupNameLookup lookup = [&names](const QString& id) {
        return names->GetValue(id, host::Variant(QString())).toText();
    };
    std::size_t bytes = 0;
    for (auto _ : state) {
        const QString report = unpost::BuildUnpostReport(*rs, lookup);
        bytes = std::size_t(report.size()) * 2;
        benchmark::DoNotOptimize(report.constData());
    }
    state.SetComplexityN(state.range(0));
    state.counters["MB"] = double(bytes) / 1e6;
}

void appendInt(QString& out, int32_t v) {
    char16_t buf[12];
    int n = 12;
    uint32_t u = v < 0 ? 0u - uint32_t(v) : uint32_t(v);
    do {
        buf[--n] = char16_t(u'0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (v < 0) buf[--n] = u'-';
    out.append(reinterpret_cast<const QChar*>(buf + n), 12 - n);
}

// The floor: the same reads and the same text, with nothing looked up by name,
// no translation and the group names in an array.
void BM_Floor(benchmark::State& state) {
    const auto rs = makeResult(int(state.range(0)));
    const int fId = rs->fieldIndex(QStringLiteral("FVoucherID")), fCode = rs->fieldIndex(QStringLiteral("FErrCode")),
              fGroup = rs->fieldIndex(QStringLiteral("FGroupID")), fYear = rs->fieldIndex(QStringLiteral("FYear")),
              fPeriod = rs->fieldIndex(QStringLiteral("FPeriod")), fNumber = rs->fieldIndex(QStringLiteral("FNumber"));
    const QString ok = QStringLiteral("成功反过账"), off = QStringLiteral("已进行核销处理");
    const QString rule = QString(40, QLatin1Char('-')) + QStringLiteral("\r\n");
    std::size_t bytes = 0;
    for (auto _ : state) {
        QString out;
        out.reserve(qsizetype(rs->rowCount()) * 30 + 256);
        rs->moveFirst();
        int32_t prev = 0, count = 0;
        while (!rs->eof()) {
            const int32_t id = rs->intValue(fId);
            const int32_t code = rs->intValue(fCode);
            if (id != prev) {
                prev = id;
                ++count;
            }
            const QString& status = code == 0 ? ok : off;
            appendInt(out, rs->intValue(fYear));
            out += QLatin1Char('.');
            appendInt(out, rs->intValue(fPeriod));
            out += QLatin1Char(' ');
            out += kGroupNames[rs->intValue(fGroup)];
            out += QStringView(u" - ");
            appendInt(out, rs->intValue(fNumber));
            out += QLatin1Char(' ');
            out += status;
            out += QStringView(u"\r\n");
            rs->moveNext();
            if (rs->eof() || rs->intValue(fCode) != code) {
                out += rule;
                out += status;
                out += QStringView(u"的凭证共 ");
                out += unpost::formatCount(count);
                out += QStringView(u" 张");
                if (code != 0) out += QStringView(u",不能反过账");
                out += QStringView(u"\r\n\r\n\r\n");
                count = 0;
            }
        }
        bytes = std::size_t(out.size()) * 2;
        benchmark::DoNotOptimize(out.constData());
    }
    state.SetComplexityN(state.range(0));
    state.counters["MB"] = double(bytes) / 1e6;
}

BENCHMARK(BM_BuildUnpostReport)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_Floor)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// ---- the whole run ----

QTemporaryDir* g_dir = nullptr;
QString g_pristine;
ledger::DemoSummary g_demo;
std::size_t g_reportChars = 0;

class SilentView : public unpost::UnpostRunView {
public:
    void setToolDescCaption(const QString&) override {}
    void hideWindow() override {}
};

class YesMessages : public host::MessageService {
public:
    bool AskQuestion(const QString&, host::Variant&) override { return true; }
    void ShowInfo(const QString&) override {}
    void ShowError(const host::Failure& f, const std::vector<host::Variant>&) override {
        std::fprintf(stderr, "run failed: %d %s\n", f.number, qPrintable(f.description));
        std::abort();
    }
};

// The result dialog: takes the text, shows nothing.
class QuietNotation : public host::Dispatch {
public:
    QuietNotation() {
        addField(QStringLiteral("MaxBuf"), &maxBuf_);
        addField(QStringLiteral("Text"), &text_);
        addMethod(QStringLiteral("ShowDialog"), [this](host::Args&) {
            g_reportChars = std::size_t(text_.toText().size());
            return host::Variant();
        });
    }

private:
    host::Variant maxBuf_, text_;
};

// The published login of the run: the session's properties and the real function lock.
class BenchLogin : public host::Dispatch {
public:
    BenchLogin(const ledger::Session& s, const QString& props) : lock_(s.connectionString) {
        const auto text = [](QString v) { return [v](host::Args&) { return host::Variant(v); }; };
        addProperty(QStringLiteral("UserName"), text(s.userName));
        addProperty(QStringLiteral("PropsString"), text(props));
        addProperty(QStringLiteral("LogStatus"), [](host::Args&) { return host::Variant(int32_t(1)); });
        addProperty(QStringLiteral("AcctName"), text(s.acctName));
        addProperty(QStringLiteral("AcctID"), text(s.acctId));
        addProperty(QStringLiteral("SubID"), text(s.subId));
        addProperty(QStringLiteral("SetupType"), text(s.setupType));
        addProperty(QStringLiteral("AcctClosed"), [](host::Args&) { return host::Variant(false); });
        addMethod(QStringLiteral("taskexec"), [this](host::Args& a) {
            return host::Variant(lock_.acquire(a.at(1).value().toText(), a.at(2).value().toText(),
                                               a.at(4).value().toInt32(), a.at(5).value().toInt32()));
        });
        addMethod(QStringLiteral("CommitTask"),
                  [this](host::Args& a) { return host::Variant(lock_.release(a.at(0).value().toInt32())); });
    }

private:
    ledger::TaskLock lock_;
};

QString freshCopy() {
    const QString work = g_dir->filePath(QStringLiteral("work.db"));
    for (const char* s : {"", "-wal", "-shm"}) QFile::remove(work + QLatin1String(s));
    if (!QFile::copy(g_pristine, work)) std::abort();
    QFile::setPermissions(work, QFile::ReadOwner | QFile::WriteOwner);
    return work;
}

void startSession(const QString& file) {
    ledger::Session s;
    s.connectionString = ledger::sqliteConnectionString(file);
    s.userName = QStringLiteral("administrator");
    s.userId = 1;
    s.acctId = s.acctName = QStringLiteral("bench");
    s.subId = QStringLiteral("GL");
    s.setupType = QStringLiteral("Standard");
    Application::g_strPropsString() = ledger::makePropsString(s);
    Application::g_strConnString() = s.connectionString;
    MMTS::g_objLogin() = std::make_shared<BenchLogin>(s, Application::g_strPropsString());
    MMTS::PublishSessionProperties();
}

void BM_RunUnpostAll(benchmark::State& state) {
    SilentView view;
    for (auto _ : state) {
        state.PauseTiming();
        startSession(freshCopy());
        state.ResumeTiming();
        unpost::RunUnpostAll(false, view);
        state.PauseTiming();
        MMTS::ResetForTesting();
        state.ResumeTiming();
    }
    state.counters["vouchers"] = g_demo.currentPosted;
    state.counters["report_chars"] = double(g_reportChars);
}

// Prints every run like the console and keeps the times for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(1) ? OO_ColorTabular : OO_Tabular) {}
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration) times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // The tool's own language unless one is asked for: the report's texts then
    // stand as written and the loader's lookups stay out of the measurement.
    if (!qEnvironmentVariableIsSet("LEDGER_LANGUAGE")) qputenv("LEDGER_LANGUAGE", "chs");
    ledger::registerConsoleComponents();
    host::setMessageServiceFactory([] { return std::make_shared<YesMessages>(); });
    host::registerClass(QStringLiteral("LYNotation.Notation"), [] { return std::make_shared<QuietNotation>(); });

    QTemporaryDir dir;
    g_dir = &dir;
    const int wanted =
        qEnvironmentVariableIsSet("GLTOOL_BENCH_POSTED") ? qEnvironmentVariableIntValue("GLTOOL_BENCH_POSTED") : 100000;
    if (wanted > 0) {
        g_pristine = dir.filePath(QStringLiteral("pristine.db"));
        ledger::DemoOptions o;
        o.vouchers = int(wanted / 0.78);
        o.seed = 2026;
        o.year = 2026;
        o.period = 1;  // nearly every voucher of the current period
        o.logEntries = 100;
        g_demo = ledger::createDemoCompany(g_pristine, o);
        benchmark::RegisterBenchmark("BM_RunUnpostAll", BM_RunUnpostAll)->Unit(benchmark::kMillisecond)->Iterations(3);
    }

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& [name, t] : reporter.times) {
        const std::string prefix = "BM_BuildUnpostReport/";
        if (name.rfind(prefix, 0) != 0) continue;
        const std::string n = name.substr(prefix.size());
        const auto floor = reporter.times.find("BM_Floor/" + n);
        if (floor != reporter.times.end() && floor->second > 0)
            std::printf("report/floor at %s rows: %.2f (goal <= 1.5)\n", n.c_str(), t / floor->second);
    }
    benchmark::Shutdown();
    return 0;
}
