#include "language/mdlLanguage.h"

#include "host/failure.h"

namespace mdlLanguage {

namespace {

// 0 until the first detection; set once.
int32_t g_lLanguageId = 0;
// The resource loader, created by the first translation that needs it; never replaced.
host::ObjectRef g_objResLoader;

const QChar kSpace = QLatin1Char(' ');

// Margins count only the space character; tabs and line breaks belong to the text.
int leadingSpaces(const QString& s) {
    int n = 0;
    while (n < s.size() && s.at(n) == kSpace) ++n;
    return n;
}

int trailingSpaces(const QString& s) {
    int n = 0;
    while (n < s.size() && s.at(s.size() - 1 - n) == kSpace) ++n;
    return n;
}

// Puts a captured failure back field by field: description, help context,
// help file, source, and the number last.
void putBack(const host::Failure& saved) {
    host::Failure f;
    f.description = saved.description;
    f.helpContext = saved.helpContext;
    f.helpFile = saved.helpFile;
    f.source = saved.source;
    f.number = saved.number;
    host::setCurrentFailure(f);
}

}  // namespace

int32_t DetectLanguageId() {
    // A failure of the language component is absorbed here; whatever failure a
    // caller was handling stays as it was.
    host::FailureGuard keep;
    int32_t id = LangChs;
    QString code;
    try {
        host::ObjectRef info = host::createObject(QStringLiteral("MOXLangInfo.LangInfo"));
        code = host::get(info, QStringLiteral("CurrentLanguage")).toText();
    } catch (const host::Error&) {
        code.clear();
    }
    // Exact, letter case counting: "CHT" or "EN" is simplified Chinese.
    if (code == QLatin1String("cht"))
        id = LangCht;
    else if (code == QLatin1String("en"))
        id = LangEn;
    return id;
}

int32_t GetLanguageId() {
    if (g_lLanguageId == 0) g_lLanguageId = DetectLanguageId();
    return g_lLanguageId;
}

QString GetLanguageCode() {
    switch (GetLanguageId()) {
    case LangEn: return QStringLiteral("en");
    case LangCht: return QStringLiteral("cht");
    default: return QStringLiteral("chs");
    }
}

host::ObjectRef GetResLoader(const QString& languageCode) {
    if (!g_objResLoader) {
        g_objResLoader = host::createObject(QStringLiteral("V5ResLoader.Loader"));
        // Made only here, right after creation: a loader whose settings failed
        // stays held and is later used without them.
        host::put(g_objResLoader, QStringLiteral("ResDirectory"), QString());
        host::put(g_objResLoader, QStringLiteral("ResFileBaseName"), QStringLiteral("V5Base"));
    }
    host::put(g_objResLoader, QStringLiteral("LanguageID"), languageCode.isEmpty() ? GetLanguageCode() : languageCode);
    return g_objResLoader;
}

QString TranslateTextEx(const QString& text, int32_t lookupKind, const QString& languageCode) {
    QString result = text;

    // The failure the caller may be handling, put back on every way out.
    const bool pending = host::currentFailure().isSet();
    const host::Failure captured = pending ? host::currentFailure() : host::Failure{};
    const auto leave = [&](const QString& r) {
        if (pending)
            putBack(captured);
        else
            host::clearFailure();
        return r;
    };

    if (languageCode.isEmpty()) {
        if (GetLanguageId() == LangChs) return leave(result);
    } else if (languageCode == QLatin1String("chs")) {
        return leave(result);
    }

    // From here on every failure is absorbed and the incoming text kept.
    const int lead = leadingSpaces(text);
    if (lead == text.size()) return leave(result);  // empty or spaces only: no lookup
    const int trail = trailingSpaces(text);
    const QString key = text.mid(lead, text.size() - lead - trail);

    try {
        host::ObjectRef loader = GetResLoader(languageCode);
        const QString member = lookupKind == 1 ? QStringLiteral("LoadString2") : QStringLiteral("LoadString");
        const QString answer = host::call(loader, member, {host::Arg::byVal(key)}).toText();
        result = QString(lead, kSpace) + answer + QString(trail, kSpace);
    } catch (const host::Error&) {
        result = text;
    }
    return leave(result);
}

QString TranslateText(const QString& text) { return TranslateTextEx(text, 0, QString()); }

void ResetForTesting() {
    g_lLanguageId = 0;
    g_objResLoader.reset();
}

}  // namespace mdlLanguage
