// The components that the windowed and the console forms share.

#include "ledger/appsvr.h"
#include "ledger/langinfo.h"
#include "ledger/processattrs.h"
#include "ledger/register.h"
#include "ledger/resloader.h"
#include "ledger/valuedictionary.h"

namespace ledger {

void registerCommonComponents() {
    registerDataComponents();
    registerProcessAttrs();
    registerLangInfo();
    registerResLoader();
    registerAppServer();
    registerValueDictionary();
}

}  // namespace ledger
