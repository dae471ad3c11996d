/*
 * Turns an environment override or a locale name into one of three language codes. The property
 * handler calls currentLanguage() at each read, so nothing is cached between reads.
 */
#include "ledger/langinfo.h"

#include <QLocale>
#include <QRegularExpression>

#include <memory>

namespace ledger {

// "zh_TW.UTF-8" is cut to "zh_TW", then split into "zh" and "TW", which gives "cht". An empty name
// leaves no parts and gives "en".
QString languageForLocale(const QString& localeName) {
    QString name = localeName.trimmed();
    name = name.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('@'), 0, 0);
    const QStringList parts = name.split(QRegularExpression(QStringLiteral("[_-]")), Qt::SkipEmptyParts);
    if (parts.isEmpty() || parts.first().compare(QLatin1String("zh"), Qt::CaseInsensitive) != 0)
        return QStringLiteral("en");
    bool traditional = false;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QString p = parts[i];
        // Hans ends the search at once and outranks a region: "zh-Hans-HK" gives "chs". A
        // traditional mark is just noted, since Hans may still follow it.
        if (p.compare(QLatin1String("Hans"), Qt::CaseInsensitive) == 0) return QStringLiteral("chs");
        if (p.compare(QLatin1String("Hant"), Qt::CaseInsensitive) == 0 ||
            p.compare(QLatin1String("TW"), Qt::CaseInsensitive) == 0 ||
            p.compare(QLatin1String("HK"), Qt::CaseInsensitive) == 0 ||
            p.compare(QLatin1String("MO"), Qt::CaseInsensitive) == 0)
            traditional = true;
    }
    return traditional ? QStringLiteral("cht") : QStringLiteral("chs");
}

QString currentLanguage() {
    const QString forced = qEnvironmentVariable("LEDGER_LANGUAGE").trimmed().toLower();
    if (forced == QLatin1String("chs") || forced == QLatin1String("en") || forced == QLatin1String("cht"))
        return forced;
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QString v = qEnvironmentVariable(var);
        // The first variable that isn't empty decides alone: LC_ALL=C gives "en" even when LANG is
        // zh_CN.
        if (!v.isEmpty()) return languageForLocale(v);
    }
    return languageForLocale(QLocale::system().name());
}

LangInfo::LangInfo() {
    addProperty(QStringLiteral("CurrentLanguage"), [](host::Args& a) {
        host::checkArgCount(a, 0, 0);
        return host::Variant(currentLanguage());
    });
}

void registerLangInfo() {
    host::registerClass(QStringLiteral("MOXLangInfo.LangInfo"), [] { return std::make_shared<LangInfo>(); });
}

}  // namespace ledger
