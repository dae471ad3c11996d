// gltool-cli: the administrator's ledger tool without a display.

#include "cli/cli.h"
#include "host/process.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
    host::process::forbidCoreDumps();  // a property string may hold a password
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("gltool-cli"));
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    return cli::run(arguments);
}
