// The windowed form of the ledger's components, for the tools window.

#include "host/components.h"
#include "ledger/langinfo.h"
#include "ledger/login.h"
#include "ledger/register.h"
#include "ledger/ui/logindialog.h"
#include "ledger/ui/messageservice.h"
#include "ledger/ui/notationdialog.h"
#include "ledger/ui/translations.h"

#include <QCoreApplication>

namespace ledger {

void registerWindowedComponents() {
    registerCommonComponents();
    registerLogin(ui::loginDialogFactory());
    host::registerClass(QStringLiteral("LYNotation.Notation"), [] { return std::make_shared<ui::WindowedNotation>(); });
    host::setMessageServiceFactory([] { return std::make_shared<ui::WindowedMessageService>(); });
    // The windows speak the ledger's language from the application's start.
    if (QCoreApplication::instance()) {
        ui::installCurrentTranslations();
    } else {
        ui::useLanguageForSystemLocale(currentLanguage());
        qAddPreRoutine(ui::installCurrentTranslations);
    }
}

}  // namespace ledger
