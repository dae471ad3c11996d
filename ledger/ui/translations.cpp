#include "ledger/ui/translations.h"

#include "ledger/langinfo.h"
#include "ledger/resloader.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <memory>
#include <vector>

namespace ledger::ui {

namespace {

std::vector<std::unique_ptr<QTranslator>>& installed() {
    static std::vector<std::unique_ptr<QTranslator>> list;
    return list;
}

bool loadInto(QCoreApplication* app, const QString& file, const QStringList& folders) {
    for (const QString& folder : folders) {
        auto t = std::make_unique<QTranslator>();
        if (!t->load(file, folder)) continue;
        app->installTranslator(t.get());
        installed().push_back(std::move(t));
        return true;
    }
    return false;
}

// The locale of `code`: Qt's own widgets (the calendar's month and day names,
// the file dialog's dates and sizes) take it from the application's default.
// English keeps the user's own locale when it is an English one.
QLocale localeOf(const QString& code) {
    if (code == QLatin1String("chs")) return QLocale(QLocale::Chinese, QLocale::SimplifiedHanScript, QLocale::China);
    if (code == QLatin1String("cht")) return QLocale(QLocale::Chinese, QLocale::TraditionalHanScript, QLocale::Taiwan);
    const QLocale system = QLocale::system();
    if (system.language() == QLocale::English) return system;
    return QLocale(QLocale::English, QLocale::UnitedStates);
}

}  // namespace

int installTranslations(const QString& code) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return 0;
    for (const auto& t : installed()) app->removeTranslator(t.get());
    installed().clear();
    QLocale::setDefault(localeOf(code));

    QString qt;
    if (code == QLatin1String("chs"))
        qt = QStringLiteral("qtbase_zh_CN");
    else if (code == QLatin1String("cht"))
        qt = QStringLiteral("qtbase_zh_TW");
    else
        return 0;  // English: the windows' own texts
    int n = 0;
    n += loadInto(app, qt, {QLibraryInfo::path(QLibraryInfo::TranslationsPath)});
    n += loadInto(app, QStringLiteral("ledger_ui_") + code, translationFolders());
    return n;
}

void installCurrentTranslations() { installTranslations(currentLanguage()); }

void useLanguageForSystemLocale(const QString& code) {
    QByteArray name;
    if (code == QLatin1String("chs"))
        name = "zh_CN.UTF-8";
    else if (code == QLatin1String("cht"))
        // Qt's zh_TW writes its short times with a day period it cannot
        // format ("B5:48" for 17:48); zh_HK's are whole ("下午5:48").
        name = "zh_HK.UTF-8";
    else
        return;
    const bool hadAll = qEnvironmentVariableIsSet("LC_ALL");
    const QByteArray all = qgetenv("LC_ALL");
    qputenv("LC_ALL", name);
    (void)QLocale::system();
    if (hadAll)
        qputenv("LC_ALL", all);
    else
        qunsetenv("LC_ALL");
}

}  // namespace ledger::ui
