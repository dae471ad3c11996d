// gltool: the administrator's tools window beside the general ledger.

#include "app/AppEntry.h"
#include "app/ToolsWiring.h"
#include "host/process.h"
#include "ledger/register.h"

int main(int argc, char** argv) {
    host::process::forbidCoreDumps();  // the login and the property string hold passwords
    // The accounting system's components, in their windowed form, before anything else.
    ledger::registerWindowedComponents();
    return Application::Main(argc, argv, QStringLiteral("gltool"), Application::WireToolsWindow);
}
