/*
 * Finds a key's text in a Qt translation file chosen by folder, base name and language. The three
 * settings are registered by address and read anew at each lookup, so a change takes effect with
 * the next call. loadString settles the language first, then has translator find and load the
 * file, and asks that for the text. Loaded files stay in loaded_ under their path, so switching
 * folder or language cannot return another file's texts.
 */
#include "ledger/resloader.h"

#include "host/failure.h"
#include "host/process.h"
#include "ledger/langinfo.h"

#include <QDir>
#include <QFileInfo>
#include <QTranslator>

namespace ledger {

namespace {
const QString kSource = QStringLiteral("V5ResLoader.Loader");
}

ResLoader::ResLoader() {
    addField(QStringLiteral("ResDirectory"), &resDirectory_);
    addField(QStringLiteral("ResFileBaseName"), &baseName_);
    addField(QStringLiteral("LanguageID"), &languageId_);
    addMethod(QStringLiteral("LoadString"), [this](host::Args& a) {
        host::checkArgCount(a, 1, 1);
        return host::Variant(loadString(a[0].value().toText()));
    });
    addMethod(QStringLiteral("LoadString2"), [this](host::Args& a) {
        host::checkArgCount(a, 1, 1);
        return host::Variant(loadString(a[0].value().toText()));
    });
}

ResLoader::~ResLoader() = default;

// A ResDirectory that is set replaces both default folders; there is no falling back to them.
QStringList ResLoader::searchFolders() const {
    const QString dir = resDirectory_.toText();
    if (!dir.isEmpty()) return {dir};
    return translationFolders();
}

QStringList translationFolders() {
    const QString program = host::process::programFolder();
    // cleanPath resolves the "..": for a program in /opt/x/bin the second folder is
    // /opt/x/share/gltool/translations.
    return {QDir::cleanPath(program + QStringLiteral("/translations")),
            QDir::cleanPath(program + QStringLiteral("/../share/gltool/translations"))};
}

const QTranslator& ResLoader::translator(const QString& code) {
    QString base = baseName_.toText();
    if (base.isEmpty()) base = QStringLiteral("V5Base");
    // The base becomes part of a file name, so one like "../other", which would lead out of the
    // searched folder, raises here.
    if (base.contains(QLatin1Char('/')) || base.contains(QLatin1Char('\\')) || base.startsWith(QLatin1Char('.')))
        host::raise(ResFileMissing, kSource, QStringLiteral("Invalid resource file base name: %1").arg(base));
    const QString file = base + QLatin1Char('_') + code + QStringLiteral(".qm");
    const QStringList folders = searchFolders();
    for (const QString& folder : folders) {
        const QString path = QDir(folder).filePath(file);
        // Asked before the disk, so a file once loaded keeps serving after it is replaced or
        // removed.
        if (const auto it = loaded_.constFind(path); it != loaded_.constEnd()) return **it;
        if (!QFileInfo(path).isFile()) continue;
        auto t = std::make_shared<QTranslator>();
        // A file that is there but does not load raises at once; a later folder is not tried.
        if (!t->load(path))
            host::raise(ResFileMissing, kSource, QStringLiteral("The resource file %1 cannot be read.").arg(path));
        loaded_.insert(path, t);
        return *t;
    }
    host::raise(ResFileMissing, kSource,
                QStringLiteral("The resource file %1 is in none of these folders: %2")
                    .arg(file, folders.join(QStringLiteral(", "))));
}

QString ResLoader::loadString(const QString& key) {
    QString code = languageId_.toText().trimmed();
    if (code.isEmpty()) code = currentLanguage();
    // The comparison is exact, so "EN" raises, and the current language has to pass it too.
    if (code != QLatin1String("chs") && code != QLatin1String("en") && code != QLatin1String("cht"))
        host::raise(ResBadLanguage, kSource, QStringLiteral("Unknown language: %1").arg(code));
    if (code == QLatin1String("chs")) return key;
    // The same default as in translator, since file and context share the name: "V5Base" with "en"
    // means context V5Base in V5Base_en.qm.
    QString base = baseName_.toText();
    if (base.isEmpty()) base = QStringLiteral("V5Base");
    const QTranslator& t = translator(code);
    const QString text = t.translate(base.toUtf8().constData(), key.toUtf8().constData());
    // An empty translation counts as a missing one.
    if (text.isEmpty())
        host::raise(ResKeyMissing, kSource, QStringLiteral("The resource file has no text for: %1").arg(key));
    return text;
}

void registerResLoader() {
    host::registerClass(QStringLiteral("V5ResLoader.Loader"), [] { return std::make_shared<ResLoader>(); });
}

}  // namespace ledger
