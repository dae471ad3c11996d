// gltool-cli: the administrator's ledger tool without a display.

#include "cli/cli.h"
#include "host/interrupt.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
    // Ctrl-C, SIGINT and SIGTERM cancel the work in flight, which rolls back, then end the program (130, 143).
    host::interrupt::install(QStringLiteral("gltool-cli"));
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("gltool-cli"));
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    return cli::run(arguments);
}
