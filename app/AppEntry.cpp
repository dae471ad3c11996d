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
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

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

}  // namespace

bool AnotherInstanceRunning(const QString& instanceName) {
    // Held until the process ends, however it ends.
    static std::unique_ptr<host::process::SingleInstance> held;
    if (!held) held = std::make_unique<host::process::SingleInstance>(instanceName);
    return held->anotherIsRunning();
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
    if (AnotherInstanceRunning(instanceName)) return 0;  // nothing shown

    // SIGTERM (and SIGINT, Ctrl-C in the starting terminal) cancel the database
    // work in flight, wait for its rollback and end the program (143, 130).
    host::interrupt::install(QStringLiteral("gltool"));
    QApplication app(argc, argv);
    app.setWindowIcon(gltool::toolIcon());

    const Started started = Start(QApplication::arguments(), wire);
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
