#include "app/AppEntry.h"

#include "app/FrmUnPost.h"
#include "host/failure.h"
#include "host/interrupt.h"
#include "host/object.h"
#include "host/process.h"
#include "language/mdlLanguage.h"
#include "login/Application.h"
#include "login/MMTS.h"
#include "resources/icon/toolicon.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QWidget>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace Application {

namespace {

std::function<void(int)>& endHook() {
    static std::function<void(int)> hook;
    return hook;
}

// Runs `work`; returns the failure that left it, if one did. A C++ exception
// that is not a raised failure (out of memory, a library's own exception)
// gives the failure of an internal error.
std::optional<host::Error> failureOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const host::Error& e) {
        return e;
    } catch (const std::exception& e) {
        return host::Error(host::internalFailure(e));
    }
    return std::nullopt;
}

host::process::SingleInstance& singleInstance(const QString& instanceName) {
    // Held until the process ends, however it ends.
    static std::unique_ptr<host::process::SingleInstance> held;
    if (!held) held = std::make_unique<host::process::SingleInstance>(instanceName);
    return *held;
}

// The socket the running instance listens on, beside its lock file.
QString socketPath(const QString& instanceName) {
    QString path = singleInstance(instanceName).path();
    if (path.isEmpty()) return path;
    if (path.endsWith(QLatin1String(".lock"))) path.chop(5);
    return path + QStringLiteral(".sock");
}

constexpr char kShow[] = "show\n";

// The command line's arguments moved out of the memory the kernel shows as
// /proc/PID/cmdline (and ps shows to every user of the machine): the property
// string may hold a password. The copy serves the application object; its
// bytes are overwritten too once the property string has been read.
class ArgumentCopy {
public:
    ArgumentCopy(int argc, char** argv) : argc_(argc) {
        for (int i = 0; i < argc; ++i) bytes_.emplace_back(argv[i]);
        for (QByteArray& b : bytes_) pointers_.push_back(b.data());
        pointers_.push_back(nullptr);
        for (int i = 1; i < argc; ++i) ::explicit_bzero(argv[i], std::strlen(argv[i]));
    }
    ~ArgumentCopy() { wipe(); }
    ArgumentCopy(const ArgumentCopy&) = delete;
    ArgumentCopy& operator=(const ArgumentCopy&) = delete;

    int& argc() { return argc_; }
    char** argv() { return pointers_.data(); }
    void wipe() {
        for (std::size_t i = 1; i < bytes_.size(); ++i)
            ::explicit_bzero(bytes_[i].data(), std::size_t(bytes_[i].size()));
    }

private:
    int argc_;
    std::vector<QByteArray> bytes_;
    std::vector<char*> pointers_;
};

// Whether a window system is named: an X or Wayland display, or a platform
// that needs none (offscreen, vnc and the like).
bool displayNamed() {
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (!platform.isEmpty() && !platform.startsWith("xcb") && !platform.startsWith("wayland")) return true;
    return !qgetenv("DISPLAY").isEmpty() || !qgetenv("WAYLAND_DISPLAY").isEmpty();
}

// While the application object is made: Qt's messages are held back, and a
// fatal one (the window system cannot be reached) ends the program with one
// line that says so, instead of an abort.
QStringList& heldStartupMessages() {
    static QStringList held;
    return held;
}

void startupMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtFatalMsg) {
        heldStartupMessages() << qFormatLogMessage(type, context, message);
        return;
    }
    // The window system's own warning says best what went wrong.
    QString reason = message.section(QLatin1Char('\n'), 0, 0);
    for (const QString& m : heldStartupMessages())
        if (m.contains(QLatin1String("display"), Qt::CaseInsensitive)) reason = m;
    const QByteArray line =
        "gltool: the window system cannot be reached (" + reason.toLocal8Bit() + "); gltool-cli works without one\n";
    const ssize_t n = ::write(STDERR_FILENO, line.constData(), size_t(line.size()));
    (void)n;
    ::_exit(1);
}

void raiseWindow(QWidget* w) {
    if (w->isMinimized()) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
    w->show();
    w->raise();
    w->activateWindow();
}

}  // namespace

bool AnotherInstanceRunning(const QString& instanceName) { return singleInstance(instanceName).anotherIsRunning(); }

void BringToFront() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<FrmUnPost*>(w) && !w->isHidden()) raiseWindow(w);
    if (QWidget* modal = QApplication::activeModalWidget()) raiseWindow(modal);
}

void ListenForLaterStarts(const QString& instanceName) {
    const QByteArray path = QFile::encodeName(socketPath(instanceName));
    sockaddr_un address{};
    if (path.isEmpty() || std::size_t(path.size()) >= sizeof address.sun_path || !QCoreApplication::instance()) return;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    // This process holds the lock: a socket left there is a dead instance's.
    // The folder is the user's own (0700), so only the user's processes reach it.
    ::unlink(path.constData());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return;
    }
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [fd] {
        // Each later start connects and writes its request: a few bytes that
        // are in the socket by the time it closes it.
        for (;;) {
            const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) return;
            char buf[16] = {};
            pollfd p{peer, POLLIN, 0};
            ssize_t n = 0;
            if (::poll(&p, 1, 200) > 0) n = ::recv(peer, buf, sizeof buf - 1, MSG_DONTWAIT);
            ::close(peer);
            if (n > 0 && std::strncmp(buf, kShow, sizeof kShow - 1) == 0) BringToFront();
        }
    });
}

bool AskRunningInstanceToShow(const QString& instanceName) {
    const QByteArray path = QFile::encodeName(socketPath(instanceName));
    sockaddr_un address{};
    if (path.isEmpty() || std::size_t(path.size()) >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A few bytes into the socket's buffer: no wait for the running instance.
    const bool sent = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                      ::send(fd, kShow, sizeof kShow - 1, MSG_NOSIGNAL | MSG_DONTWAIT) == ssize_t(sizeof kShow - 1);
    ::close(fd);
    return sent;
}

QString HelpText() {
    return QStringLiteral(
        "Usage: gltool [PROPERTY-STRING]\n"
        "The general-ledger administrator's tools window: de-post the current period's\n"
        "vouchers, switch de-posting on or off, clear the operation log.\n"
        "\n"
        "Without arguments it opens the ledger's login dialog. Otherwise the whole\n"
        "command line is the property string of a login made elsewhere:\n"
        "  ConnectString={CONNECTION};UserName=NAME;UserID=N;AcctID=ID;AcctName=NAME;...\n"
        "The connection string is the text before the first \"}\" (after a \"{\" before it).\n"
        "A password in it stays readable by every user of the machine until gltool has\n"
        "read it; gltool-cli --props-file FILE keeps it out of the command line.\n"
        "\n"
        "  --help      print this help and exit\n"
        "  --version   print the version and exit\n"
        "\n"
        "A second start brings the running window to the front. Without a display\n"
        "gltool says so and ends (1); gltool-cli does the same jobs without one.\n"
        "Exit status: 0 closed, cancelled or already running; 1 failure; 2 unknown\n"
        "option; 130 / 143 ended by SIGINT / SIGTERM.\n");
}

std::optional<int> AnswerOptions(const QStringList& arguments) {
    if (arguments.size() < 2 || !arguments.at(1).startsWith(QLatin1String("--"))) return std::nullopt;
    const QString& word = arguments.at(1);
    const bool alone = arguments.size() == 2;
    if (alone && word == QLatin1String("--help")) {
        std::fputs(HelpText().toLocal8Bit().constData(), stdout);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }
    if (alone && word == QLatin1String("--version")) {
        std::fputs("gltool " GLTOOL_VERSION "\n", stdout);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }
    // The word alone, cut short: never what follows it.
    if (word == QLatin1String("--help") || word == QLatin1String("--version"))
        std::fprintf(stderr, "gltool: %s takes no other argument\nTry 'gltool --help'.\n", qPrintable(word));
    else
        std::fprintf(stderr, "gltool: unknown option %s\nTry 'gltool --help'.\n",
                     word.left(40).toLocal8Bit().constData());
    return 2;
}

void End(int code) {
    if (const auto hook = endHook()) {
        hook(code);
        return;
    }
    std::fflush(nullptr);
    std::_Exit(code);
}

void setEndHook(std::function<void(int)> hook) { endHook() = std::move(hook); }

void ReportUncaught(const host::Error& failure) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("工具"),
                    QStringLiteral("运行时错误 '%1':\n\n%2").arg(failure.number()).arg(failure.description()),
                    QMessageBox::Ok);
    box.setWindowIcon(gltool::toolIcon());
    box.exec();
    End(1);
}

void RunHandler(const std::function<void()>& handler) {
    if (const std::optional<host::Error> e = failureOf(handler)) ReportUncaught(*e);
}

Started Start(const QStringList& arguments, const Wiring& wire) {
    Started started;
    std::unique_ptr<FrmUnPost> window;
    bool fromCommandLine = false;
    const std::optional<host::Error> failure = failureOf([&] {
        const QString text = host::process::commandLineText(arguments);
        if (!text.isEmpty()) {
            g_strPropsString() = text;
            fromCommandLine = true;
            // The window's own cut comes first: a property string it cannot
            // cut (no "}") fails as the load's cut does, before the session
            // is looked at.
            (void)CutConnectionString(text);
            // The components of this process and the function lock find the
            // session the same way as after a login of the window's own.
            AttachCommandLineSession(text);
        }
        window = std::make_unique<FrmUnPost>();
        window->setAttribute(Qt::WA_DeleteOnClose);
        if (wire) wire(*window);
        window->Show();
    });
    if (failure) {
        window.reset();
        ReportUncaught(*failure);
        started.outcome = Outcome::Failed;
        return started;
    }

    if (window->bFlag || fromCommandLine) {
        started.outcome = Outcome::Running;
        started.window = window.release();  // the window deletes itself when closed
    } else {
        started.outcome = Outcome::End;  // the window's own login did not succeed
        started.window = window.release();
    }
    return started;
}

int Main(int argc, char** argv, const QString& instanceName, const Wiring& wire) {
    if (argc > 1 && std::strncmp(argv[1], "--", 2) == 0) {  // never a property string
        QStringList words;
        for (int i = 0; i < argc && i < 3; ++i) words << QString::fromLocal8Bit(argv[i]);
        if (const std::optional<int> code = AnswerOptions(words)) return *code;
    }
    // Before anything that may wait (the window system, its settings over
    // D-Bus): the property string's bytes leave the process's arguments.
    ArgumentCopy arguments(argc, argv);
    if (!displayNamed()) {
        std::fputs(
            "gltool: there is no display (neither DISPLAY nor WAYLAND_DISPLAY is set), so the tools window "
            "cannot open; gltool-cli works without one\n",
            stderr);
        return 1;
    }
    if (AnotherInstanceRunning(instanceName)) {
        AskRunningInstanceToShow(instanceName);  // its windows to the front; nothing shown here
        return 0;
    }

    // SIGTERM (and SIGINT, Ctrl-C in the starting terminal) cancel the database
    // work in flight, wait for its rollback and end the program (143, 130); an
    // idle window ends with a line that names the signal alone.
    host::interrupt::install(QStringLiteral("gltool"), 10, host::interrupt::Between::Quiet);
    const QtMessageHandler previous = qInstallMessageHandler(startupMessage);
    QApplication app(arguments.argc(), arguments.argv());
    qInstallMessageHandler(previous);
    for (const QString& m : std::exchange(heldStartupMessages(), {})) std::fprintf(stderr, "%s\n", qPrintable(m));
    app.setWindowIcon(gltool::toolIcon());
    ListenForLaterStarts(instanceName);

    // The property string, read; the copy's bytes go too.
    const QStringList words = QApplication::arguments();
    arguments.wipe();
    const Started started = Start(words, wire);
    switch (started.outcome) {
    case Outcome::Failed: return 1;  // reported; the report has ended the program
    case Outcome::End: End(0); return 0;
    case Outcome::Running: break;
    }
    const int code = QApplication::exec();

    // The login is not ended on the way out; the references are dropped while
    // the application object still exists.
    MMTS::g_objLogin().reset();
    MMTS::g_objPropStore().reset();
    mdlLanguage::ResetForTesting();
    return code;
}

}  // namespace Application
