// Language selection and the translation of texts, against recording
// language-information and resource-loader components.

#include "language/mdlLanguage.h"
#include "tests/login/recording.h"

#include <QtTest>

using host::Variant;
// QVariant has to be able to carry a Variant, since detect_data and translate_data use it as a
// column type and QFETCH reads it back. The macro specializes a Qt template, so it stands outside
// the unnamed namespace below.
Q_DECLARE_METATYPE(host::Variant)

namespace {

// How the resource loader of a case behaves.
enum class Loader { Answers, Fails, Empty, Missing, DirectoryFails };

// Sets up the loader for one row of translate_data, before the code under test asks for one.
// Missing removes the class itself, so that creating a loader fails, while Fails lets the creation
// succeed and raises only in the lookup.
void installLoaderFor(Loader kind) {
    switch (kind) {
    case Loader::Answers: rec::installLoader(); break;
    case Loader::Empty: rec::installLoader([](const QString&, const QString&) { return Variant(QString()); }); break;
    case Loader::Fails:
        // The body has no return statement, so the return type is spelled out; deduced, it would
        // be void instead of the Variant the Empty case gives.
        rec::installLoader([](const QString&, const QString&) -> Variant {
            host::raise(-2147024894, QStringLiteral("V5ResLoader"), QStringLiteral("no such key"));
        });
        break;
    case Loader::Missing: host::unregisterClass(QStringLiteral("V5ResLoader.Loader")); break;
    case Loader::DirectoryFails:
        // Only the put of ResDirectory raises here. The other members work, so a loader that is
        // kept after the failed setting can still answer a later text, which
        // loaderWithoutItsSettingsIsKept relies on.
        rec::install(QStringLiteral("V5ResLoader.Loader"), [](rec::Recording& o) {
            o.onPut(QStringLiteral("ResDirectory"), [](const Variant&) {
                host::raise(75, QStringLiteral("V5ResLoader"), QStringLiteral("Path/File access error"));
            });
            o.onPut(QStringLiteral("ResFileBaseName"), [](const Variant&) {});
            // The put handler and the lookup handler share this text. Each lambda holds a copy of
            // the pointer, so it lives on after this function has returned.
            auto language = std::make_shared<QString>();
            o.onPut(QStringLiteral("LanguageID"), [language](const Variant& v) { *language = v.toText(); });
            o.on(QStringLiteral("LoadString"), [language](host::Args& a) {
                return Variant(QStringLiteral("[%1]%2").arg(*language, a.at(0).value().toText()));
            });
        });
        break;
    }
}

// "LoadString(key)@language" for every lookup made, language as last set.
QStringList lookups() {
    // Replays the log in order and carries the latest LanguageID along. A put of "cht" followed by
    // LoadString2 of 确定 gives "LoadString2(确定)@cht"; the prefix test below lets both LoadString
    // and LoadString2 through. A lookup before any LanguageID would end in a bare "@".
    QStringList out;
    QString language;
    for (const rec::Call& c : rec::log()) {
        if (c.member == QLatin1String("LanguageID")) language = c.values.value(0).toText();
        if (c.member.startsWith(QLatin1String("LoadString")))
            out << QStringLiteral("%1(%2)@%3").arg(c.member, c.values.value(0).toText(), language);
    }
    return out;
}

// Counts the logged creations of one class. Objects are logged as the class name, '#' and a
// number, and including the '#' in the prefix keeps a class with a longer name from being counted
// too.
int creations(const QString& cls) {
    int n = 0;
    for (const rec::Call& c : rec::log())
        if (c.member == QLatin1String("<create>") && c.object.startsWith(cls + QLatin1Char('#'))) ++n;
    return n;
}

}  // namespace

// Each case installs the components it needs and then checks both the returned text and the log of
// calls made on them. The log is what shows caching, since a cached answer leaves no entry.
class TestLanguage : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function and again before each data row. Without the
    // second reset, the language and loader held by mdlLanguage would carry over from one row to
    // the next.
    void init() {
        rec::reset();
        mdlLanguage::ResetForTesting();
    }

    // Exactly "cht" and "en" give 3 and 2. The other answers fall back to 1: capitals, a trailing
    // blank, a null, an empty text or no component at all.
    void detect_data() {
        QTest::addColumn<Variant>("answer");  // Empty: no language component
        QTest::addColumn<int>("id");
        QTest::newRow("cht") << Variant(QStringLiteral("cht")) << 3;
        QTest::newRow("en") << Variant(QStringLiteral("en")) << 2;
        QTest::newRow("chs") << Variant(QStringLiteral("chs")) << 1;
        QTest::newRow("empty text") << Variant(QString()) << 1;
        QTest::newRow("CHT in capitals") << Variant(QStringLiteral("CHT")) << 1;
        QTest::newRow("EN in capitals") << Variant(QStringLiteral("EN")) << 1;
        QTest::newRow("en with a blank") << Variant(QStringLiteral("en ")) << 1;
        QTest::newRow("null (not text)") << Variant::null() << 1;
        QTest::newRow("no component") << Variant() << 1;
    }
    void detect() {
        QFETCH(Variant, answer);
        QFETCH(int, id);
        rec::installLanguage(answer);
        const host::Failure pending = rec::failure(11, "Caller", "Division by zero", "help.chm", 7);
        // Set before the detection, so that the comparison after it shows whether a failure
        // handled inside has overwritten the one the caller was still holding.
        host::setCurrentFailure(pending);
        QCOMPARE(mdlLanguage::DetectLanguageId(), id);
        QCOMPARE(host::currentFailure(), pending);  // a failure absorbed inside leaves the caller's alone
        // The same mapping as in the code under test, written out again: 2 is "en", 3 is "cht" and
        // the rest is "chs".
        const QString code = id == 2 ? QStringLiteral("en") : id == 3 ? QStringLiteral("cht") : QStringLiteral("chs");
        QCOMPARE(mdlLanguage::GetLanguageCode(), code);
    }

    // GetLanguageId and GetLanguageCode keep the first answer, even after the component starts
    // answering differently. DetectLanguageId goes round that cache and creates the component
    // again.
    void languageIsCachedButDetectionAsksAnew() {
        rec::installLanguage(QStringLiteral("en"));
        QCOMPARE(mdlLanguage::GetLanguageId(), 2);
        rec::installLanguage(QStringLiteral("cht"));  // the accounting system switches language
        QCOMPARE(mdlLanguage::GetLanguageId(), 2);
        QCOMPARE(mdlLanguage::GetLanguageCode(), QStringLiteral("en"));
        QCOMPARE(mdlLanguage::DetectLanguageId(), 3);
        QCOMPARE(creations(QStringLiteral("MOXLangInfo.LangInfo")), 2);  // once cached, once asked anew
    }

    void resourceLoaderIsMadeOnceWithItsSettings() {
        rec::installLanguage(QStringLiteral("cht"));
        rec::installLoader();
        // An empty language stands for the one in force, here "cht", as the first LanguageID put
        // below shows.
        const host::ObjectRef first = mdlLanguage::GetResLoader(QString());
        const host::ObjectRef second = mdlLanguage::GetResLoader(QStringLiteral("en"));
        QCOMPARE(first, second);
        QStringList puts;
        for (const rec::Call& c : rec::log())
            if (c.kind == host::CallKind::Put) puts << c.member + QLatin1Char('=') + c.values.value(0).toText();
        // The directory and base name are put once, when the loader is made, and ahead of the
        // language. LanguageID is put at each call, so the shared loader changes from cht to en
        // for its second user.
        QCOMPARE(puts, (QStringList{QStringLiteral("ResDirectory="), QStringLiteral("ResFileBaseName=V5Base"),
                                    QStringLiteral("LanguageID=cht"), QStringLiteral("LanguageID=en")}));
        QCOMPARE(creations(QStringLiteral("V5ResLoader.Loader")), 1);
    }

    // GetResLoader lets the creation error reach its caller, whereas the translating calls absorb
    // it and return the incoming text.
    void resourceLoaderFailuresPassOn() {
        rec::installLanguage(QStringLiteral("cht"));
        try {
            mdlLanguage::GetResLoader(QString());
            QFAIL("no loader is registered");
        } catch (const host::Error& e) {
            QCOMPARE(e.number(), host::fail::CannotCreate);
        }
    }

    void translate_data() {
        QTest::addColumn<Variant>("current");  // what the language component answers
        QTest::addColumn<int>("loader");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QStringList>("lookups");
        QTest::addColumn<bool>("pending");

        const Variant chs = QStringLiteral("chs"), cht = QStringLiteral("cht"), en = QStringLiteral("en");
        const int ok = int(Loader::Answers), fails = int(Loader::Fails), empty = int(Loader::Empty),
                  missing = int(Loader::Missing), dirFails = int(Loader::DirectoryFails);
        // A row with this code is translated into the detected language; any other code takes
        // precedence over it.
        const QString none;
        struct Row {
            const char* name;
            Variant current;
            int loader;
            QString text;
            int kind;
            QString code;
            QString expected;
            QStringList lookups;
        };
        // Margins are spaces only. They are cut off before the lookup and put back round the
        // answer, so " 确定 " with an empty answer becomes two spaces, while a tab or line break
        // stays part of the key. When the lookup or the loader fails, the whole incoming text
        // comes back.
        const QList<Row> rows = {
            {"simplified: unchanged, no loader", chs, ok, u"系统工具"_qs, 0, none, u"系统工具"_qs, {}},
            {"no language component: unchanged", Variant(), ok, u"系统工具"_qs, 0, none, u"系统工具"_qs, {}},
            {"traditional: margins kept around the answer",
             cht,
             ok,
             u"  系统工具 "_qs,
             0,
             none,
             u"  [cht]系统工具 "_qs,
             {u"LoadString(系统工具)@cht"_qs}},
            {"english", en, ok, u"系统工具"_qs, 0, none, u"[en]系统工具"_qs, {u"LoadString(系统工具)@en"_qs}},
            {"three spaces: no lookup", cht, ok, u"   "_qs, 0, none, u"   "_qs, {}},
            {"empty text: no lookup", cht, ok, QString(), 0, none, QString(), {}},
            {"blank with code en: no lookup", chs, ok, u"  "_qs, 0, u"en"_qs, u"  "_qs, {}},
            {"failing lookup: incoming text with its spaces",
             cht,
             fails,
             u" 确定  "_qs,
             0,
             none,
             u" 确定  "_qs,
             {u"LoadString(确定)@cht"_qs}},
            {"empty answer with margins", cht, empty, u" 确定 "_qs, 0, none, u"  "_qs, {u"LoadString(确定)@cht"_qs}},
            {"empty answer without margins", cht, empty, u"确定"_qs, 0, none, QString(), {u"LoadString(确定)@cht"_qs}},
            {"a tab is no margin", cht, ok, u"\t确定 "_qs, 0, none, u"[cht]\t确定 "_qs, {u"LoadString(\t确定)@cht"_qs}},
            {"a line break is no margin",
             en,
             ok,
             u" 确定\n"_qs,
             0,
             none,
             u" [en]确定\n"_qs,
             {u"LoadString(确定\n)@en"_qs}},
            {"code chs: unchanged whatever the language", cht, ok, u"确定"_qs, 0, u"chs"_qs, u"确定"_qs, {}},
            {"code en while traditional",
             cht,
             ok,
             u"确定"_qs,
             0,
             u"en"_qs,
             u"[en]确定"_qs,
             {u"LoadString(确定)@en"_qs}},
            {"code en while simplified", chs, ok, u"确定"_qs, 0, u"en"_qs, u"[en]确定"_qs, {u"LoadString(确定)@en"_qs}},
            {"code CHS in capitals is looked up",
             chs,
             ok,
             u"确定"_qs,
             0,
             u"CHS"_qs,
             u"[CHS]确定"_qs,
             {u"LoadString(确定)@CHS"_qs}},
            {"lookup kind 1", cht, ok, u"确定"_qs, 1, none, u"[cht]确定"_qs, {u"LoadString2(确定)@cht"_qs}},
            {"loader cannot be made", cht, missing, u" 确定"_qs, 0, none, u" 确定"_qs, {}},
            {"loader settings fail", cht, dirFails, u"确定"_qs, 0, none, u"确定"_qs, {}},
        };
        // Each case runs twice, once with no failure pending and once with one, because
        // translating must leave either state as it was.
        for (const Row& r : rows)
            for (const bool pending : {false, true})
                QTest::addRow("%s%s", r.name, pending ? ", failure pending" : "")
                    << r.current << r.loader << r.text << r.kind << r.code << r.expected << r.lookups << pending;
    }
    void translate() {
        QFETCH(Variant, current);
        QFETCH(int, loader);
        QFETCH(QString, text);
        QFETCH(int, kind);
        QFETCH(QString, code);
        QFETCH(QString, expected);
        QFETCH(QStringList, lookups);
        QFETCH(bool, pending);
        rec::installLanguage(current);
        installLoaderFor(Loader(loader));

        const host::Failure before =
            pending ? rec::failure(3265, "ADODB.Recordset", "Item not found", "ado.chm", 1240) : host::Failure{};
        // Set after the components are installed and just before the call, so the comparison below
        // covers the translation alone.
        host::setCurrentFailure(before);
        QCOMPARE(mdlLanguage::TranslateTextEx(text, kind, code), expected);
        QCOMPARE(host::currentFailure(), before);
        // The fetched column hides the function of the same name, hence the leading "::". The
        // DirectoryFails row also expects no lookups although its loader does get made, so the
        // check that follows leaves it out.
        QCOMPARE(::lookups(), lookups);
        // Nothing to translate: the loader is not even made.
        if (lookups.isEmpty() && loader != int(Loader::DirectoryFails))
            QCOMPARE(creations(QStringLiteral("V5ResLoader.Loader")), 0);
        // An upper bound, because a row that brings its own code or has only blanks may need no
        // detection.
        QVERIFY(creations(QStringLiteral("MOXLangInfo.LangInfo")) <= 1);
    }

    void simplifiedTouchesNothingButOneDetection() {
        rec::installLanguage(QStringLiteral("chs"));
        rec::installLoader();
        QCOMPARE(mdlLanguage::TranslateText(u"系统工具"_qs), u"系统工具"_qs);
        QCOMPARE(mdlLanguage::TranslateText(u"确定"_qs), u"确定"_qs);
        // Two translations leave one creation and one read of the language in the log, and no
        // entry of the loader although one is installed.
        QCOMPARE(rec::wheres(),
                 (QStringList{u"MOXLangInfo.LangInfo#1.<create>"_qs, u"MOXLangInfo.LangInfo#1.CurrentLanguage"_qs}));
    }

    // A failed creation is not remembered: the first text comes back unchanged, and once a loader
    // is registered the next call makes it. The third call then reuses it, which keeps the count
    // at 1.
    void loaderIsRetriedAfterAFailedCreation() {
        rec::installLanguage(QStringLiteral("en"));
        QCOMPARE(mdlLanguage::TranslateText(u"确定"_qs), u"确定"_qs);
        rec::installLoader();
        QCOMPARE(mdlLanguage::TranslateText(u"确定"_qs), u"[en]确定"_qs);
        QCOMPARE(mdlLanguage::TranslateText(u"取消"_qs), u"[en]取消"_qs);
        QCOMPARE(creations(QStringLiteral("V5ResLoader.Loader")), 1);
    }

    void loaderWithoutItsSettingsIsKept() {
        rec::installLanguage(QStringLiteral("cht"));
        installLoaderFor(Loader::DirectoryFails);
        QCOMPARE(mdlLanguage::TranslateText(u"确定"_qs), u"确定"_qs);  // the setting failed: text kept
        // Clearing the log here leaves only the second call's entries for the check below.
        rec::log().clear();
        QCOMPARE(mdlLanguage::TranslateText(u"确定"_qs), u"[cht]确定"_qs);
        // The held loader: no new one, no second try of its two settings.
        QCOMPARE(rec::wheres(),
                 (QStringList{u"V5ResLoader.Loader#1.LanguageID"_qs, u"V5ResLoader.Loader#1.LoadString"_qs}));
    }

    void eachLookupSetsTheLanguageOnce() {
        rec::installLanguage(QStringLiteral("cht"));
        rec::installLoader();
        mdlLanguage::TranslateText(u"确定"_qs);
        // Drops the creation and the settings, so that what remains is the cost of a lookup on a
        // loader already held.
        rec::log().clear();
        mdlLanguage::TranslateText(u"取消"_qs);
        QCOMPARE(rec::wheres(),
                 (QStringList{u"V5ResLoader.Loader#1.LanguageID"_qs, u"V5ResLoader.Loader#1.LoadString"_qs}));
        // Entry 1 is the LoadString call; the list shows a single argument, passed by value.
        QCOMPARE(rec::log().at(1).byRef, QList<bool>{false});
    }
};

// Runs on a QCoreApplication, as no window is opened here.
QTEST_GUILESS_MAIN(TestLanguage)
#include "tst_language.moc"
