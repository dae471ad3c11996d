// The windowed form of the ledger's components, for the tools window.

#include "host/components.h"
#include "ledger/appsvr.h"
#include "ledger/langinfo.h"
#include "ledger/login.h"
#include "ledger/processattrs.h"
#include "ledger/register.h"
#include "ledger/resloader.h"
#include "ledger/ui/logindialog.h"
#include "ledger/ui/messageservice.h"
#include "ledger/ui/notationdialog.h"
#include "ledger/valuedictionary.h"

namespace ledger {

void registerWindowedComponents() {
    registerDataComponents();
    registerProcessAttrs();
    registerLangInfo();
    registerResLoader();
    registerAppServer();
    registerValueDictionary();
    registerLogin(ui::loginDialogFactory());
    host::registerClass(QStringLiteral("LYNotation.Notation"), [] { return std::make_shared<ui::WindowedNotation>(); });
    host::setMessageServiceFactory([] { return std::make_shared<ui::WindowedMessageService>(); });
}

}  // namespace ledger
