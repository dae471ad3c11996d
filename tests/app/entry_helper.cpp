// The program entry of gltool over recording components, for the tests that
// need real processes. The instance name comes from GLTOOL_TEST_INSTANCE; the
// login refuses when GLTOOL_TEST_LOGIN is "refuse" and succeeds otherwise.
// On standard output: "application" once the application object exists, then
// "open <title>" for each visible window once the event loop runs, and again
// for each line read on standard input.
// GLTOOL_TEST_MINIMISE: see StateWatch.

#include "app/AppEntry.h"
#include "tests/login/recording.h"

#include <QApplication>
#include <QEvent>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <cstdio>

#include <unistd.h>

namespace {

void listWindows() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible()) std::printf("open %s\n", w->windowTitle().toUtf8().constData());
    std::fflush(stdout);
}

// With GLTOOL_TEST_MINIMISE set, the open windows are minimised once shown
// ("minimised"), and each change of their state afterwards is told: "normal"
// once none is minimised any more.
class StateWatch : public QObject {
protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::WindowStateChange && o->isWidgetType()) {
            auto* w = static_cast<QWidget*>(o);
            if (w->isWindow() && !w->isMinimized()) {
                std::printf("normal %s\n", w->windowTitle().toUtf8().constData());
                std::fflush(stdout);
            }
        }
        return false;
    }
};

void announce() {
    std::printf("application\n");
    std::fflush(stdout);
    QTimer::singleShot(0, [] {
        listWindows();
        if (qEnvironmentVariableIsSet("GLTOOL_TEST_MINIMISE")) {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->isVisible()) w->showMinimized();
            qApp->installEventFilter(new StateWatch);
            std::printf("minimised\n");
            std::fflush(stdout);
        }
    });
    auto* input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(input, &QSocketNotifier::activated, input, [input] {
        char buf[256];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0)
            input->setEnabled(false);  // end of input: nothing more to answer
        else
            listWindows();
    });
}
Q_COREAPP_STARTUP_FUNCTION(announce)

}  // namespace

int main(int argc, char** argv) {
    const bool refuse = qEnvironmentVariable("GLTOOL_TEST_LOGIN") == QLatin1String("refuse");
    rec::installCanChange(int32_t(0));
    rec::installStore();
    rec::installLanguage(QStringLiteral("chs"));
    rec::install(QStringLiteral("LYLogin.clsLogin"), [refuse](rec::Recording& o) {
        auto props =
            std::make_shared<QString>(QStringLiteral("ConnectString={Provider=SQLite;Data Source=x.db};UserName=a"));
        o.value(QStringLiteral("login"), !refuse);
        o.on(QStringLiteral("AttachSession"), [props](host::Args& a) {
            *props = a.at(0).value().toText();
            return host::Variant();
        });
        o.on(QStringLiteral("PropsString"), [props](host::Args&) { return host::Variant(*props); });
        for (const char* p : {"UserName", "LogStatus", "AcctName", "AcctID", "SubID", "SetupType", "AcctClosed"})
            o.value(QString::fromLatin1(p), QString());
    });
    return Application::Main(argc, argv, qEnvironmentVariable("GLTOOL_TEST_INSTANCE"));
}
