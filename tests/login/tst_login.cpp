// Login, shared properties and the function lock, against recording
// components registered under the accounting system's class names.

#include "host/process.h"
#include "language/mdlLanguage.h"
#include "login/MMTS.h"
#include "login/TaskGate.h"
#include "tests/login/recording.h"

#include <QtTest>

using host::Variant;
// Makes Variant usable as a QTest column type, so that addColumn<Variant> and QFETCH can carry it.
// The macro has to stand at global scope, outside the unnamed namespace below.
Q_DECLARE_METATYPE(host::Variant)

namespace {

// Holds no "language" in any letter case, so a read of it through the shared store gets
// ";Language=<code>" appended. The non-ASCII name also shows that such text passes through
// unchanged.
const QString kProps = u"ConnectString={Provider=SQLite;Data Source=/tmp/a.db};UserName=张三;AcctID=demo"_qs;

// The login component: `login` answers `result`; its properties read as
// their own names (PropsString as kProps); taskexec and CommitTask answer the
// values given.
void installLogin(const Variant& result, const Variant& taskexec = int32_t(1), const Variant& commit = true) {
    // Captures by copy because this set-up runs later, at each creation of the component, when the
    // parameters of installLogin are gone.
    rec::install(u"LYLogin.clsLogin"_qs, [=](rec::Recording& o) {
        o.value(u"login"_qs, result);
        o.value(u"Shutdown"_qs, Variant());
        o.value(u"PropsString"_qs, kProps);
        // The "v:" prefix keeps each value different from its property name, so a name passed
        // where a value belongs shows up in a comparison.
        for (const char* p : {"UserName", "LogStatus", "AcctName", "AcctID", "SubID", "SetupType", "AcctClosed"})
            o.value(QString::fromLatin1(p), QStringLiteral("v:%1").arg(QString::fromLatin1(p)));
        // The call is logged, with copies of its values, before this handler runs. The log
        // therefore keeps what the caller sent and not "written".
        o.on(u"taskexec"_qs, [taskexec](host::Args& a) {
            for (host::Arg& arg : a)  // writes into by-reference arguments must not reach the caller
                if (arg.isByRef()) arg.value() = QStringLiteral("written");
            return taskexec;
        });
        o.value(u"CommitTask"_qs, commit);
    });
}

// Counts creations since the log was last cleared. The "#" in the prefix keeps out a class whose
// name merely begins with `cls`.
int creations(const QString& cls) {
    int n = 0;
    for (const rec::Call& c : rec::log())
        if (c.member == QLatin1String("<create>") && c.object.startsWith(cls + QLatin1Char('#'))) ++n;
    return n;
}

// Publishes a recording login instance for this process, as after a login.
host::ObjectRef publishLogin(const Variant& taskexec = int32_t(1), const Variant& commit = true) {
    // The store has to be in place before LoginSession, since a successful login publishes into
    // it. Calling installStore() again later would empty the published values.
    installLogin(true, taskexec, commit);
    rec::installCanChange(int32_t(1));
    rec::installStore();
    // QVERIFY returns without a value and so cannot be used in a function that returns one; qFatal
    // stops the run instead.
    if (!MMTS::LoginSession(1)) qFatal("login failed");
    // Tests then see only their own calls. Instance numbers are not restarted: the login stays
    // "#1", and the next store created is "#2".
    rec::log().clear();
    return MMTS::g_objLogin();
}

}  // namespace

// Checks the login session, the shared properties and the task lock by what they send to outside
// components. A test registers recording components with chosen answers, calls MMTS or TaskGate,
// then compares the result and the log. QtTest calls init() before each test and each data row,
// and a slot ending in _data supplies the rows of its namesake. Tests for properties or the lock
// that need a login start from publishLogin(), which also clears the log.
class TestLogin : public QObject {
    Q_OBJECT

private slots:
    // rec::reset() covers only the recording classes, the current failure and the log; MMTS and
    // mdlLanguage have state of their own to reset. The language component comes last because
    // rec::reset() unregisters it. With "chs" the login title is expected unchanged, so most tests
    // need no resource loader.
    void init() {
        rec::reset();
        MMTS::ResetForTesting();
        mdlLanguage::ResetForTesting();
        rec::installLanguage(u"chs"_qs);
    }

    // ---- LoginSession ------------------------------------------------------

    void loginCallsInOrder_data() {
        // `third` is the Boolean expected as the last argument of login. The -1 row shows that any
        // non-zero answer counts as true, not just 1.
        QTest::addColumn<Variant>("canChange");
        QTest::addColumn<bool>("third");
        QTest::newRow("0 gives false") << Variant(int32_t(0)) << false;
        QTest::newRow("1 gives true") << Variant(int32_t(1)) << true;
        QTest::newRow("-1 gives true") << Variant(int32_t(-1)) << true;
    }
    void loginCallsInOrder() {
        QFETCH(Variant, canChange);
        QFETCH(bool, third);
        rec::installCanChange(canChange);
        installLogin(true);
        rec::installStore();
        QVERIFY(MMTS::LoginSession(1));

        // Only the first five entries are compared, because a successful login goes on to publish
        // its properties. No loader appears among them: for "chs" the title is sent as it is.
        const QStringList w = rec::wheres();
        // The library is asked before the login component exists.
        // then the component is made, the title translated, and the login called.
        QCOMPARE(w.mid(0, 5),
                 (QStringList{u"lyappsvr.dll.CanChangeMtsServer"_qs, u"LYLogin.clsLogin#1.<create>"_qs,
                              u"MOXLangInfo.LangInfo#1.<create>"_qs, u"MOXLangInfo.LangInfo#1.CurrentLanguage"_qs,
                              u"LYLogin.clsLogin#1.login"_qs}));
        QCOMPARE(rec::callsTo(u"CanChangeMtsServer"_qs).at(0).values, QList<Variant>{});
        const rec::Call login = rec::callsTo(u"login"_qs).at(0);
        QCOMPARE(login.values, (QList<Variant>{u"super"_qs, u"系统工具"_qs, third}));
        QCOMPARE(login.byRef, (QList<bool>{false, false, true}));
        // The library answers with an Int32, so the value has to be converted before it is sent.
        // An answer of 1 must arrive as the Boolean true.
        QCOMPARE(login.values.at(2).type(), Variant::Type::Bool);
    }

    // Switches from the "chs" set by init() to "en" and adds a loader that answers "[en]<key>", so
    // the prefix proves the title went through it. The login answers false, so no store is needed.
    void loginTitleIsTranslated() {
        mdlLanguage::ResetForTesting();
        rec::installLanguage(u"en"_qs);
        rec::installLoader();
        rec::installCanChange(int32_t(0));
        installLogin(false);
        QVERIFY(!MMTS::LoginSession(1));
        QCOMPARE(rec::callsTo(u"login"_qs).at(0).values.at(1), Variant(u"[en]系统工具"_qs));
    }

    void successfulLoginPublishesNineProperties() {
        rec::installCanChange(int32_t(0));
        installLogin(true);
        rec::installStore();
        QVERIFY(MMTS::LoginSession(1));

        // Reads and additions alternate, the instance itself fifth, "Setuptype" eighth.
        QStringList order;
        // Leaves out the login call and the creations, which are logged as methods and not as Get.
        // For additions the name is taken from the second argument, as every one of them is the
        // same member.
        for (const rec::Call& c : rec::log()) {
            if (c.object.startsWith(u"LYLogin"_qs) && c.kind == host::CallKind::Get) order << u"get "_qs + c.member;
            if (c.member == u"addproperty"_qs) order << u"add "_qs + c.values.at(1).toText();
        }
        // The property is read as "SetupType" but stored as "Setuptype". The recording store
        // compares names with case, so a reader has to ask for the stored spelling.
        QCOMPARE(order,
                 (QStringList{u"get UserName"_qs, u"add UserName"_qs, u"get PropsString"_qs, u"add PropsString"_qs,
                              u"get LogStatus"_qs, u"add LogStatus"_qs, u"get AcctName"_qs, u"add AcctName"_qs,
                              u"add LYLogin"_qs, u"get AcctID"_qs, u"add AcctID"_qs, u"get SubID"_qs, u"add SubID"_qs,
                              u"get SetupType"_qs, u"add Setuptype"_qs, u"get AcctClosed"_qs, u"add AcctClosed"_qs}));

        const QList<rec::Call> adds = rec::callsTo(u"addproperty"_qs);
        QCOMPARE(adds.size(), 9);
        const Variant pid = host::process::id();
        for (int i = 0; i < adds.size(); ++i) {
            const rec::Call& c = adds.at(i);
            QCOMPARE(c.object, u"AttrDepot.ProcessAttrs#1"_qs);  // one store instance for all nine
            QCOMPARE(c.values.at(0), pid);
            QCOMPARE(c.values.at(0).type(), Variant::Type::Int32);
            // The process id goes by reference and the name by value. The stored value goes by
            // reference only for index 4, the login instance; the eight property values go by
            // value.
            QCOMPARE(c.byRef, (QList<bool>{true, false, i == 4}));
        }
        QCOMPARE(adds.at(1).values.at(2), Variant(kProps));
        QCOMPARE(adds.at(4).values.at(2), Variant(MMTS::g_objLogin()));
        QCOMPARE(adds.at(7).values.at(2), Variant(u"v:SetupType"_qs));
        // A successful login keeps its store, whereas an unsuccessful one leaves none behind.
        QVERIFY(MMTS::g_objPropStore());
        // The published instance is what the lock finds.
        QCOMPARE(MMTS::GetLoginObject(), MMTS::g_objLogin());
    }

    // Null and an Empty variant have to count as an unsuccessful login and must not raise a
    // conversion failure.
    void unsuccessfulLogin_data() {
        QTest::addColumn<Variant>("result");
        QTest::newRow("false") << Variant(false);
        QTest::newRow("null") << Variant::null();
        QTest::newRow("no value") << Variant();
        QTest::newRow("0") << Variant(int32_t(0));
    }
    void unsuccessfulLogin() {
        QFETCH(Variant, result);
        rec::installCanChange(int32_t(1));
        installLogin(result);
        // The store is available here on purpose: zero creations then means that it was not used,
        // not that it could not be made.
        rec::installStore();
        QVERIFY(!MMTS::LoginSession(1));
        QCOMPARE(creations(u"AttrDepot.ProcessAttrs"_qs), 0);  // nothing published
        QVERIFY(MMTS::g_objLogin());                           // the new instance is still held
        QVERIFY(!MMTS::g_objPropStore());
    }

    void secondLoginDropsTheFirstWithoutShutdown() {
        rec::installCanChange(int32_t(1));
        installLogin(false);
        QVERIFY(!MMTS::LoginSession(1));
        // Holding the first instance keeps it alive, so the second cannot take over its address
        // and make the comparison below meaningless.
        const host::ObjectRef first = MMTS::g_objLogin();
        QVERIFY(!MMTS::LoginSession(1));
        QVERIFY(MMTS::g_objLogin() != first);
        QVERIFY(rec::callsTo(u"Shutdown"_qs).isEmpty());
    }

    // LoginSession(0) calls Shutdown on the held instance, lets go of it and returns false even
    // though it worked. An unsuccessful login is enough to set this up, because its instance stays
    // held.
    void endingTheLogin() {
        rec::installCanChange(int32_t(1));
        installLogin(false);
        MMTS::LoginSession(1);
        rec::log().clear();
        QVERIFY(!MMTS::LoginSession(0));
        QCOMPARE(rec::wheres(), QStringList{u"LYLogin.clsLogin#1.Shutdown"_qs});
        QVERIFY(!MMTS::g_objLogin());
        // Nothing left to end: the call has no instance.
        try {
            // A second ending raises ObjectNotSet and does not pass quietly, so a caller must end
            // a session only while an instance is held.
            MMTS::LoginSession(0);
            QFAIL("ending without a login must fail");
        } catch (const host::Error& e) {
            QCOMPARE(e.number(), host::fail::ObjectNotSet);
        }
    }

    void missingPiecesFail_data() {
        QTest::addColumn<bool>("library");
        QTest::addColumn<bool>("component");
        QTest::addColumn<int>("number");
        QTest::newRow("no application-server library") << false << true << 53;
        QTest::newRow("no login component") << true << false << int(host::fail::CannotCreate);
    }
    void missingPiecesFail() {
        QFETCH(bool, library);
        QFETCH(bool, component);
        QFETCH(int, number);
        if (library) rec::installCanChange(int32_t(1));
        if (component) installLogin(true);
        try {
            MMTS::LoginSession(1);
            QFAIL("the login must fail");
        } catch (const host::Error& e) {
            QCOMPARE(e.number(), number);
        }
        // In the first row the component is registered, so zero creations shows that the missing
        // library stops the login before the component is made.
        QCOMPARE(creations(u"LYLogin.clsLogin"_qs), 0);
        QVERIFY(!MMTS::g_objLogin());
    }

    // ---- GetSharedProperty, GetPropsString, GetLoginObject --------------------

    void sharedProperty_data() {
        QTest::addColumn<QString>("name");      // asked for
        QTest::addColumn<Variant>("stored");    // under "PropsString" / the name
        QTest::addColumn<QString>("language");  // what the language component answers
        QTest::addColumn<Variant>("expected");
        // The language is appended only under the exact name "PropsString", and only if the text
        // has no "language" in it, in any letter case and at any position.
        const QString props = u"PropsString"_qs;
        const Variant text = u"ConnectString={x};UserName=a"_qs;
        QTest::newRow("english appended")
            << props << text << u"en"_qs << Variant(u"ConnectString={x};UserName=a;Language=en"_qs);
        QTest::newRow("traditional appended")
            << props << text << u"cht"_qs << Variant(u"ConnectString={x};UserName=a;Language=cht"_qs);
        QTest::newRow("simplified appended")
            << props << text << u"chs"_qs << Variant(u"ConnectString={x};UserName=a;Language=chs"_qs);
        QTest::newRow("already has Language")
            << props << Variant(u"a;Language=cht;b"_qs) << u"en"_qs << Variant(u"a;Language=cht;b"_qs);
        QTest::newRow("language in small letters anywhere")
            << props << Variant(u"xlanguagex"_qs) << u"en"_qs << Variant(u"xlanguagex"_qs);
        QTest::newRow("LANGUAGE in capitals")
            << props << Variant(u"LANGUAGE"_qs) << u"en"_qs << Variant(u"LANGUAGE"_qs);
        // The suffix carries its own semicolon, so empty text gives ";Language=chs" with a leading
        // one. A property never added gives the same form, but Null is returned as Null.
        QTest::newRow("empty text") << props << Variant(QString()) << u"chs"_qs << Variant(u";Language=chs"_qs);
        QTest::newRow("never added") << props << Variant() << u"en"_qs << Variant(u";Language=en"_qs);
        QTest::newRow("null stays null") << props << Variant::null() << u"en"_qs << Variant::null();
        // The name is compared with case: "propsstring" is treated like any other property and its
        // text comes back unchanged.
        QTest::newRow("name in small letters") << u"propsstring"_qs << text << u"en"_qs << text;
        QTest::newRow("another name") << u"UserName"_qs << text << u"en"_qs << text;
    }
    void sharedProperty() {
        QFETCH(QString, name);
        QFETCH(Variant, stored);
        QFETCH(QString, language);
        QFETCH(Variant, expected);
        rec::installStore();
        mdlLanguage::ResetForTesting();
        rec::installLanguage(language);
        // An Empty `stored` stands for a property that was never added. Other values go in under
        // this process's id, the key the read will use.
        if (!stored.isEmpty()) {
            host::ObjectRef store = host::createObject(u"AttrDepot.ProcessAttrs"_qs);
            host::call(store, u"addproperty"_qs,
                       {host::Arg::byVal(host::process::id()), host::Arg::byVal(name), host::Arg::byVal(stored)});
        }
        // Removes the store instance made by the set-up above from the log, so that the count at
        // the end covers only the one made by the read.
        rec::log().clear();
        const Variant got = MMTS::GetSharedProperty(name);
        QCOMPARE(got, expected);

        // A fresh store, asked twice with the process id and the name, both by reference.
        const QList<rec::Call> reads = rec::callsTo(u"getProperty"_qs);
        // Two reads are expected in every row, even for a missing or Null value.
        QCOMPARE(reads.size(), 2);
        for (const rec::Call& c : reads) {
            QCOMPARE(c.values, (QList<Variant>{Variant(host::process::id()), Variant(name)}));
            QCOMPARE(c.byRef, (QList<bool>{true, true}));
        }
        QCOMPARE(reads.at(0).object, reads.at(1).object);
        QCOMPARE(creations(u"AttrDepot.ProcessAttrs"_qs), 1);
    }

    // Nothing is stored, so both reads reach the step that appends the language. Two creations
    // show that the language component is made again each time and not kept.
    void detectionIsAskedAnewOnEveryRead() {
        rec::installStore();
        MMTS::GetSharedProperty(u"PropsString"_qs);
        MMTS::GetSharedProperty(u"PropsString"_qs);
        QCOMPARE(creations(u"MOXLangInfo.LangInfo"_qs), 2);
    }

    void objectValueIsReturnedWithoutLanguageTest() {
        const host::ObjectRef login = publishLogin();
        const host::Variant got = MMTS::GetSharedProperty(u"LYLogin"_qs);
        QCOMPARE(got, Variant(login));
        // Even an object is fetched twice from the store; only the language step is left out.
        QCOMPARE(rec::callsTo(u"getProperty"_qs).size(), 2);
        QCOMPARE(creations(u"MOXLangInfo.LangInfo"_qs), 0);
    }

    // The two routes give different text. A held login answers with its own PropsString, without a
    // language; without one, the text comes from the store and gets ";Language=chs" appended.
    void propsStringFromTheLoginOrTheStore() {
        const host::ObjectRef login = publishLogin();
        QCOMPARE(MMTS::GetPropsString(), kProps);
        QCOMPARE(rec::wheres(), QStringList{u"LYLogin.clsLogin#1.PropsString"_qs});  // the store is not asked

        // Empties the reference held by MMTS, while the values published in the store stay there.
        MMTS::g_objLogin().reset();
        rec::log().clear();
        QCOMPARE(MMTS::GetPropsString(), kProps + u";Language=chs"_qs);
        QCOMPARE(rec::callsTo(u"getProperty"_qs).size(), 2);
    }

    void loginObjectWhenNothingWasPublished() {
        rec::installStore();
        const host::ObjectRef none = MMTS::GetLoginObject();
        // The lookup itself raises nothing and returns an empty reference, so callers that need a
        // clear failure have to test for it or let their next call raise.
        QVERIFY(!none);
        // The caller's member call on it is what fails.
        try {
            host::call(none, u"taskexec"_qs);
            QFAIL("a call on no instance must fail");
        } catch (const host::Error& e) {
            QCOMPARE(e.number(), host::fail::ObjectNotSet);
        }
    }

    // ---- The function lock ------------------------------------------------------

    void machineName() {
        QCOMPARE(TaskGate::GetMachineName(), host::process::computerName());
        QVERIFY(!TaskGate::GetMachineName().isEmpty());
    }

    void taskexecArguments_data() {
        QTest::addColumn<bool>("withExtra");
        QTest::newRow("six without varExtra") << false;
        QTest::newRow("seven with varExtra") << true;
    }
    void taskexecArguments() {
        QFETCH(bool, withExtra);
        publishLogin(int32_t(7));
        int32_t code = 1, year = 2024, period = 11;
        const QString task = u"Gl0407"_qs;
        // Leaving out the last argument must send six arguments, not seven with an empty one at
        // the end.
        const int32_t handle = withExtra ? TaskGate::BeginExclusiveTask(code, task, year, period, Variant(u"extra"_qs))
                                         : TaskGate::BeginExclusiveTask(code, task, year, period);
        QCOMPARE(handle, 7);

        const QList<rec::Call> calls = rec::callsTo(u"taskexec"_qs);
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls.at(0).object, u"LYLogin.clsLogin#1"_qs);  // the published instance
        QList<Variant> values{Variant(int32_t(1)), Variant(u"Gl0407"_qs),  Variant(host::process::computerName()),
                              Variant(int16_t(3)), Variant(int32_t(2024)), Variant(int32_t(11))};
        // The computer name and the Int16 value go by value, the rest by reference. The
        // component's handler writes into each by-reference argument, which the second call below
        // relies on.
        QList<bool> byRef{true, true, false, false, true, true};
        if (withExtra) {
            values << Variant(u"extra"_qs);
            byRef << true;
        }
        QCOMPARE(calls.at(0).values, values);
        QCOMPARE(calls.at(0).values.at(3).type(), Variant::Type::Int16);
        QCOMPARE(calls.at(0).byRef, byRef);

        // The component's writes went to copies of this call's own: the next
        // call sends the same values again, and gets its own answer.
        const int32_t again = withExtra ? TaskGate::BeginExclusiveTask(code, task, year, period, Variant(u"extra"_qs))
                                        : TaskGate::BeginExclusiveTask(code, task, year, period);
        QCOMPARE(again, 7);
        const QList<rec::Call> both = rec::callsTo(u"taskexec"_qs);
        QCOMPARE(both.size(), 2);
        // Had the first call's writes reached the caller's variables or shared storage, "written"
        // would appear among these values.
        QCOMPARE(both.at(1).values, values);
        QCOMPARE(both.at(1).byRef, byRef);
    }

    void taskexecResult_data() {
        QTest::addColumn<Variant>("answer");
        QTest::addColumn<int>("handle");   // 0: refused
        QTest::addColumn<int>("failure");  // other than 0 and 16390: passed on
        QTest::newRow("0 refused") << Variant(int32_t(0)) << 0 << int(TaskGate::RefusedNumber);
        QTest::newRow("-1 refused") << Variant(int32_t(-1)) << 0 << int(TaskGate::RefusedNumber);
        QTest::newRow("1 granted") << Variant(int32_t(1)) << 1 << 0;
        QTest::newRow("text 12 granted") << Variant(u"12"_qs) << 12 << 0;
        // The answer is converted to a whole number before it is tested, so 0.4 is refused
        // although it is above zero. In the same way the text "12" becomes handle 12.
        QTest::newRow("0.4 rounds to 0, refused") << Variant(0.4) << 0 << int(TaskGate::RefusedNumber);
        // Answers that cannot be converted raise the conversion's own failure and not the refusal,
        // so a caller can tell a conflict from a broken answer.
        QTest::newRow("not a number") << Variant(u"abc"_qs) << 0 << int(host::fail::TypeMismatch);
        QTest::newRow("null") << Variant::null() << 0 << int(host::fail::InvalidUseOfNull);
    }
    void taskexecResult() {
        QFETCH(Variant, answer);
        QFETCH(int, handle);
        QFETCH(int, failure);
        publishLogin(answer);
        try {
            QCOMPARE(TaskGate::BeginExclusiveTask(1, u"Gl0407"_qs, 2024, 1), handle);
            // Catches a call that returns 0 where it should raise: the line above would accept
            // that 0, but the expected failure number is not 0 in such a row.
            QCOMPARE(failure, 0);
        } catch (const host::Error& e) {
            QCOMPARE(e.number(), failure);
            if (failure == TaskGate::RefusedNumber) {
                QCOMPARE(e.failure().source, u"TaskGate.Request"_qs);
                QCOMPARE(e.description(), u"当前使用的功能与其他用户有冲突,目前无法使用!"_qs);
                QVERIFY(e.failure().helpFile.isEmpty());
                QCOMPARE(e.failure().helpContext, 0);
                QCOMPARE(host::currentFailure(), e.failure());  // raised as the current failure
            }
        }
    }

    void refusalTextIsTranslated() {
        publishLogin(int32_t(0));
        // The language changes only after publishLogin(), because the login itself translates its
        // title and would otherwise go through the loader too.
        mdlLanguage::ResetForTesting();
        rec::installLanguage(u"cht"_qs);
        rec::installLoader();
        try {
            TaskGate::BeginExclusiveTask(1, u"Gl0407"_qs, 2024, 1);
            QFAIL("refused");
        } catch (const host::Error& e) {
            // The number is written out here, so the test also notices a change of the
            // RefusedNumber constant. The source text, unlike the description, is not translated.
            QCOMPARE(e.number(), 16390);
            QCOMPARE(e.description(), u"[cht]当前使用的功能与其他用户有冲突,目前无法使用!"_qs);
            QCOMPARE(e.failure().source, u"TaskGate.Request"_qs);
        }
    }

    void lockWithoutPublishedLoginFails() {
        rec::installStore();
        try {
            TaskGate::BeginExclusiveTask(1, u"Gl0407"_qs, 2024, 1);
            QFAIL("no login was published");
        } catch (const host::Error& e) {
            // A missing login gives ObjectNotSet and not the refusal number, so it is not mistaken
            // for a conflict with another user.
            QCOMPARE(e.number(), host::fail::ObjectNotSet);
        }
    }

    // `after` is the caller's handle once the call is over. It becomes 0 only when the component's
    // answer converts to true; a false or failed answer leaves 5 in place, so the handle is still
    // there for another attempt.
    void commit_data() {
        QTest::addColumn<int>("handle");
        QTest::addColumn<Variant>("answer");
        QTest::addColumn<bool>("released");
        QTest::addColumn<int>("after");
        QTest::addColumn<int>("failure");
        QTest::newRow("released") << 5 << Variant(true) << true << 0 << 0;
        QTest::newRow("-1 as true") << 5 << Variant(int32_t(-1)) << true << 0 << 0;
        QTest::newRow("not released") << 5 << Variant(false) << false << 5 << 0;
        QTest::newRow("null as false") << 5 << Variant::null() << false << 5 << 0;
        QTest::newRow("not a Boolean") << 5 << Variant(u"maybe"_qs) << false << 5 << int(host::fail::TypeMismatch);
    }
    void commit() {
        QFETCH(int, handle);
        QFETCH(Variant, answer);
        QFETCH(bool, released);
        QFETCH(int, after);
        QFETCH(int, failure);
        publishLogin(int32_t(1), answer);
        int32_t task = handle;
        try {
            QCOMPARE(TaskGate::CommitExclusiveTask(task), released);
            QCOMPARE(failure, 0);
        } catch (const host::Error& e) {
            QCOMPARE(e.number(), failure);
        }
        // Stands after the try block so that the handle is also checked when the call raised.
        QCOMPARE(task, after);
        const QList<rec::Call> calls = rec::callsTo(u"CommitTask"_qs);
        QCOMPARE(calls.size(), 1);
        // The log copied the argument when the call was made, so it shows 5 even where the handle
        // is 0 by now.
        QCOMPARE(calls.at(0).values, QList<Variant>{Variant(int32_t(handle))});
        QCOMPARE(calls.at(0).byRef, QList<bool>{true});
    }

    // A handle of 0 means that no task is held. The function returns false before it looks up the
    // login, so it works without a published one.
    void commitOfNoHandleCallsNothing() {
        publishLogin();
        int32_t task = 0;
        QVERIFY(!TaskGate::CommitExclusiveTask(task));
        QVERIFY(rec::log().isEmpty());  // neither the store nor the login component
        QCOMPARE(task, 0);
    }

    // Only the variable passed in is set to 0. Code that keeps the handle elsewhere, like `held`
    // here, still has 9 and must clear it itself.
    void commitCopyLeavesTheRunsHandle() {
        publishLogin(int32_t(9), true);
        const int32_t held = TaskGate::BeginExclusiveTask(1, u"Gl0407"_qs, 2024, 3);
        int32_t copy = held;
        QVERIFY(TaskGate::CommitExclusiveTask(copy));
        QCOMPARE(copy, 0);
        QCOMPARE(held, 9);
    }
};

// Runs the slots under a QCoreApplication, so no display is needed. The generated file included
// below is required because a Q_OBJECT class is defined in a .cpp, and it has to follow the class
// definition.
QTEST_GUILESS_MAIN(TestLogin)
#include "tst_login.moc"
