// gltool-cli's tool proper, loaded by its small entry program (main.cpp).

#include "cli/cli.h"
#include "host/interrupt.h"
#include "host/process.h"

#include <QCoreApplication>

namespace {
QtMessageHandler g_qtDefault = nullptr;
// Qt's ODBC driver warns about every failed statement on standard error; the
// failure itself reaches the user once, as "error NUMBER: DESCRIPTION".
void dropDriverWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg && message.startsWith(QLatin1String("QODBC"))) return;
    if (g_qtDefault) g_qtDefault(type, context, message);
}
}  // namespace

// The entry's call: the whole tool, for any command line.
extern "C" __attribute__((visibility("default"))) int gltool_cli_main(int argc, char** argv) {
    // Without a display nothing here needs GLib's main context: Qt's own event
    // dispatcher is cheaper to set up, and a run is short. The choice is not
    // passed on to other programs.
    const bool noGlibSetByUser = qEnvironmentVariableIsSet("QT_NO_GLIB");
    if (!noGlibSetByUser) qputenv("QT_NO_GLIB", "1");
    host::process::forbidCoreDumps();  // a property string may hold a password
    // Ctrl-C, SIGINT and SIGTERM cancel the work in flight, which rolls back, then end the program (130, 143).
    host::interrupt::install(QStringLiteral("gltool-cli"));
    g_qtDefault = qInstallMessageHandler(dropDriverWarnings);
    QCoreApplication app(argc, argv);
    if (!noGlibSetByUser) qunsetenv("QT_NO_GLIB");
    QCoreApplication::setApplicationName(QStringLiteral("gltool-cli"));
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    return cli::run(arguments);
}
