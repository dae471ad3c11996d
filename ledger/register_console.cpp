// The console form of the ledger's components, for gltool-cli.

#include "host/components.h"
#include "ledger/consoleforms.h"
#include "ledger/login.h"
#include "ledger/register.h"

namespace ledger {

void registerConsoleComponents() {
    registerCommonComponents();
    // gltool-cli takes its session from the command line; it publishes a login
    // component for the function lock and never conducts a login, so login()
    // answers false.
    registerLogin(nullptr);
    host::registerClass(QStringLiteral("LYNotation.Notation"), [] { return std::make_shared<ConsoleNotation>(); });
    host::setMessageServiceFactory([] { return std::make_shared<ConsoleMessageService>(); });
}

}  // namespace ledger
