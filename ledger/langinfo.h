#pragma once
// MOXLangInfo.LangInfo: CurrentLanguage gives the language the ledger runs in,
// "chs", "en" or "cht". LEDGER_LANGUAGE decides when it holds one of those
// codes; otherwise the locale of messages does (LC_ALL, LC_MESSAGES, LANG, in
// that order, else the system locale): zh_TW, zh_HK, zh_MO and the Hant script
// give "cht", any other Chinese "chs", anything else "en".

#include "host/object.h"

namespace ledger {

// The language code for a locale name such as "zh_TW.UTF-8", "zh-Hant-SG",
// "zh_CN", "en_US" or "C".
QString languageForLocale(const QString& localeName);
// The ledger's current language code.
QString currentLanguage();

class LangInfo : public host::Dispatch {
public:
    LangInfo();
    QString className() const override { return QStringLiteral("MOXLangInfo.LangInfo"); }
};

void registerLangInfo();

}  // namespace ledger
