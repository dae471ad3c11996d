#pragma once
// V5ResLoader.Loader: the ledger's texts in its three languages.
//
//   ResDirectory     folder of the resource files; empty: next to the program
//                    (<program folder>/translations), else its installed share
//                    folder (<program folder>/../share/gltool/translations)
//   ResFileBaseName  base name of the files, "V5Base" at start
//   LanguageID       "chs", "en" or "cht"; empty: the ledger's current language
//   LoadString(key)  the key's text in that language
//   LoadString2(key) the same lookup (the ledger keeps one table of texts)
//
// The files are Qt translation files <base>_<code>.qm, one context named as
// the base name, whose source texts are the simplified-Chinese keys. Simplified
// Chinese is the keys' own language and needs no file: a key comes back as it
// is. A missing file or folder, or a key the file lacks, is a failure, so the
// caller keeps its own text.

#include "host/object.h"

#include <QHash>
#include <QString>
#include <memory>

class QTranslator;

namespace ledger {

inline constexpr int32_t ResFileMissing = -2147221504 + 0x1301;
inline constexpr int32_t ResKeyMissing = -2147221504 + 0x1302;
inline constexpr int32_t ResBadLanguage = -2147221504 + 0x1303;

class ResLoader : public host::Dispatch {
public:
    ResLoader();
    ~ResLoader() override;
    QString className() const override { return QStringLiteral("V5ResLoader.Loader"); }

    QString loadString(const QString& key);
    // The folders searched for the files, in order.
    QStringList searchFolders() const;

private:
    const QTranslator& translator(const QString& code);

    host::Variant resDirectory_{QString()};
    host::Variant baseName_{QStringLiteral("V5Base")};
    host::Variant languageId_{QString()};
    QHash<QString, std::shared_ptr<QTranslator>> loaded_;  // by file path
};

void registerResLoader();

// The folders that hold the ledger's translation files (its resource files and
// the texts of its windows), in the order they are searched: next to the
// program, then its installed share folder.
QStringList translationFolders();

}  // namespace ledger
