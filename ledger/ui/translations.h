#pragma once
// The language of the ledger's windows: Qt's own texts (standard buttons,
// file dialogs) and the texts of the ledger's dialogs and messages, for the
// language the ledger runs in ("chs", "cht" or "en"; LEDGER_LANGUAGE, else the
// locale). English is the windows' own language and needs no file.

#include <QString>

namespace ledger::ui {

// Installs the translations of `code` in the application, replacing those an
// earlier call installed, and makes the locale of `code` the application's
// default (zh_CN, zh_TW; English: the user's locale when it is English, else
// en_US). A file that cannot be found is passed over: those
// texts stay English. Returns the number of files installed.
int installTranslations(const QString& code);

// The same for the ledger's current language; run by the application object's
// constructor once the windowed components are registered.
void installCurrentTranslations();

// Qt's file dialog writes its dates in the system locale, which Qt reads from
// the environment once, at its first use. Under chs and cht that first use is
// made here, before the application object exists, under the language's
// locale (zh_CN; zh_HK for cht, as Qt cannot write zh_TW's short times); the
// environment itself is left as it was, so the C
// library and every other program see the user's own. English keeps the
// user's locale.
void useLanguageForSystemLocale(const QString& code);

}  // namespace ledger::ui
