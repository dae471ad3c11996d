// Start-up of the tools window with a property string for a demo company,
// offscreen, until the window is exposed (on screen). Three figures, each the
// median of repeated starts:
//
//  BM_ProcessStart        a whole new process, measured from the spawn until
//                         its tools window is exposed: this program started
//                         again as a child that runs exactly what gltool's
//                         main runs (the ledger's windowed components, the
//                         tools window's wiring, Application::Main with the
//                         property string as its command line); a filter
//                         installed when the application object is made tells
//                         the parent, through a pipe, the moment the window is
//                         exposed, and the child ends there.
//  BM_ToolsWindowShown    within this process: Application::Start with the
//                         property string (the session attached, the window
//                         made and shown, its load run) until
//                         QTest::qWaitForWindowExposed; then the window closes
//                         and the program-wide state is dropped, as at the end
//                         of a run.
//  BM_CliStatusProcess    the floor of a process start: gltool-cli --company
//                         FILE status, from the spawn to its exit.
//
// GLTOOL_BIN_DIR: where gltool-cli is (default: this program's folder).

#include "app/AppEntry.h"
#include "app/FrmUnPost.h"
#include "app/ToolsWiring.h"
#include "host/failure.h"
#include "language/mdlLanguage.h"
#include "ledger/demo.h"
#include "ledger/register.h"
#include "ledger/schema.h"
#include "ledger/session.h"
#include "login/Application.h"
#include "login/MMTS.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using Application::FrmUnPost;

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

QString g_company;
QString g_props;
std::string g_self;
std::string g_cli;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// ---- the child: gltool's main, reporting the moment its window is exposed ----

int g_reportFd = -1;

class ExposedWatch : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Expose && watched->isWindowType()) {
            auto* window = static_cast<QWindow*>(watched);
            if (window->isExposed())
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (qobject_cast<FrmUnPost*>(w) && w->windowHandle() == window) {
                        const char shown = 'x';
                        if (::write(g_reportFd, &shown, 1) != 1) std::_Exit(3);
                        std::_Exit(0);
                    }
        }
        return false;
    }
};

void watchForTheWindow() { QCoreApplication::instance()->installEventFilter(new ExposedWatch); }

int childMain(int fd, const char* props, const char* instance) {
    g_reportFd = fd;
    qAddPreRoutine(watchForTheWindow);
    // As gltool's main, with the property string as the command line.
    ledger::registerWindowedComponents();
    static char program[] = "gltool";
    std::string propsArg(props);
    char* argv[] = {program, propsArg.data(), nullptr};
    int argc = 2;
    Application::Main(argc, argv, QString::fromLocal8Bit(instance), Application::WireToolsWindow);
    return 4;  // the window closed, or never came, without being exposed
}

// ---- the parent ----

pid_t spawn(const std::vector<std::string>& args, int reportFd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (reportFd >= 0) posix_spawn_file_actions_adddup2(&actions, reportFd, 3);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void BM_ProcessStart(benchmark::State& state) {
    for (auto _ : state) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            state.SkipWithError("no pipe");
            break;
        }
        // One instance name for every child (each has ended before the next
        // starts), so one lock file serves them all; not gltool's own name, so
        // a running gltool does not stop them.
        const std::string instance = "gltool-bench-startup";
        const auto start = Clock::now();
        const pid_t pid = spawn({g_self, "--start-child", g_props.toStdString(), instance}, fds[1]);
        ::close(fds[1]);
        char shown = 0;
        ssize_t got = -1;
        pollfd p{fds[0], POLLIN, 0};
        int ready;
        while ((ready = ::poll(&p, 1, 30000)) < 0 && errno == EINTR) {}
        if (ready > 0)
            while ((got = ::read(fds[0], &shown, 1)) < 0 && errno == EINTR) {}
        const double elapsed = seconds(start);
        ::close(fds[0]);
        if (pid > 0 && got != 1) ::kill(pid, SIGKILL);  // no window after half a minute: a failure box waits
        const int code = pid > 0 ? waitFor(pid) : -1;
        if (got != 1 || code != 0) {
            state.SkipWithError("the child's window was not exposed");
            break;
        }
        state.SetIterationTime(elapsed);
    }
}

void BM_ToolsWindowShown(benchmark::State& state) {
    for (auto _ : state) {
        const auto start = Clock::now();
        const Application::Started s =
            Application::Start({QStringLiteral("gltool"), g_props}, Application::WireToolsWindow);
        const bool exposed =
            s.outcome == Application::Outcome::Running && s.window && QTest::qWaitForWindowExposed(s.window);
        const double elapsed = seconds(start);
        QPointer<FrmUnPost> window = s.window;
        if (window) window->close();  // deletes itself
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        delete window.data();
        // The end of a run: the program-wide state goes.
        MMTS::ResetForTesting();
        mdlLanguage::ResetForTesting();
        Application::g_strPropsString().clear();
        Application::g_strConnString().clear();
        if (!exposed) {
            state.SkipWithError("the tools window was not exposed");
            break;
        }
        state.SetIterationTime(elapsed);
    }
}

void BM_CliStatusProcess(benchmark::State& state) {
    const std::string company = g_company.toStdString();
    for (auto _ : state) {
        const auto start = Clock::now();
        const pid_t pid = spawn({g_cli, "--company", company, "status"}, -1);
        const int code = pid > 0 ? waitFor(pid) : -1;
        const double elapsed = seconds(start);
        if (code != 0) {
            state.SkipWithError("gltool-cli status failed");
            break;
        }
        state.SetIterationTime(elapsed);
    }
}

BENCHMARK(BM_ProcessStart)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(15)
    ->UseManualTime()
    ->DisplayAggregatesOnly(true);
BENCHMARK(BM_ToolsWindowShown)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(15)
    ->UseManualTime()
    ->DisplayAggregatesOnly(true);
BENCHMARK(BM_CliStatusProcess)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(15)
    ->UseManualTime()
    ->DisplayAggregatesOnly(true);

class MedianReporter : public benchmark::ConsoleReporter {
public:
    std::vector<std::pair<std::string, double>> ms;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                ms.emplace_back(r.run_name.function_name, r.GetAdjustedRealTime());
        ConsoleReporter::ReportRuns(runs);
    }
};

std::string selfPath() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, std::size_t(n)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc == 4 && std::strcmp(argv[1], "--start-child") == 0) return childMain(3, argv[2], argv[3]);

    g_self = selfPath();
    const QByteArray binDir = qgetenv("GLTOOL_BIN_DIR");
    g_cli = (binDir.isEmpty() ? QFileInfo(QString::fromStdString(g_self)).absolutePath().toStdString()
                              : binDir.toStdString()) +
            "/gltool-cli";

    ledger::registerWindowedComponents();
    QApplication app(argc, argv);

    // A failure of the start is shown in a message box that waits for a click
    // nobody gives offscreen: the text goes to standard error and the run ends.
    QTimer watchdog;
    QObject::connect(&watchdog, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            std::fprintf(stderr, "the start failed: %s\n", qPrintable(box->text()));
            std::_Exit(1);
        }
    });
    watchdog.start(2000);

    QTemporaryDir dir;
    g_company = dir.filePath(QStringLiteral("company.db"));
    try {
        ledger::createDemoCompany(g_company);
    } catch (const host::Error& e) {
        std::fprintf(stderr, "error %d: %s\n", e.number(), qPrintable(e.description()));
        return 1;
    }
    ledger::Session s;
    s.connectionString = ledger::sqliteConnectionString(g_company);
    s.userName = QStringLiteral("administrator");
    s.userId = 1;
    s.acctId = QStringLiteral("demo");
    s.acctName = QStringLiteral("Demo company");
    s.subId = QStringLiteral("GL");
    s.setupType = QStringLiteral("Standard");
    g_props = ledger::makePropsString(s);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    for (const auto& [name, t] : reporter.ms) std::printf("median %s: %.1f ms\n", name.c_str(), t);
    benchmark::Shutdown();
    return 0;
}
