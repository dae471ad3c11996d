#pragma once
// Which of the accounting system's three languages is in force, and the
// translation of the tool's simplified-Chinese texts into it.

#include "host/object.h"

#include <QString>
#include <cstdint>

namespace mdlLanguage {

inline constexpr int32_t LangChs = 1;
inline constexpr int32_t LangEn = 2;
inline constexpr int32_t LangCht = 3;

int32_t GetLanguageId();     // cached after the first detection
int32_t DetectLanguageId();  // asks the language component anew
QString GetLanguageCode();   // "chs", "en" or "cht" for GetLanguageId()
host::ObjectRef GetResLoader(const QString& languageCode);
QString TranslateTextEx(const QString& text, int32_t lookupKind, const QString& languageCode);
QString TranslateText(const QString& text);

// For tests: forget the cached language id and the held loader.
void ResetForTesting();

}  // namespace mdlLanguage
