// The program entry of gltool over recording components, for the tests that
// need real processes. The instance name comes from GLTOOL_TEST_INSTANCE; the
// login refuses when GLTOOL_TEST_LOGIN is "refuse" and succeeds otherwise.
// On standard output: "application" once the application object exists, then
// "open <title>" for each visible window once the event loop runs, and again
// for each line read on standard input.

#include "app/AppEntry.h"
#include "tests/login/recording.h"

#include <QApplication>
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

void announce() {
    std::printf("application\n");
    std::fflush(stdout);
    QTimer::singleShot(0, listWindows);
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
