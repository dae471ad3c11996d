/*
 * Manages the login component of this process and shares its properties through a property store
 * addressed by process id. A successful login leaves its instance in g_objLogin and then publishes
 * the user, account and property string values along with the instance itself. Readers ask the
 * store, except that the property string comes straight from the login while one is held.
 * Publishing therefore needs g_objLogin to be set first.
 */
#include "login/MMTS.h"

#include "host/failure.h"
#include "host/process.h"
#include "language/mdlLanguage.h"

namespace MMTS {

namespace {

const QString kLoginClass = QStringLiteral("LYLogin.clsLogin");
const QString kStoreClass = QStringLiteral("AttrDepot.ProcessAttrs");

}  // namespace

host::ObjectRef& g_objLogin() {
    static host::ObjectRef o;
    return o;
}

host::ObjectRef& g_objPropStore() {
    static host::ObjectRef o;
    return o;
}

bool LoginSession(int32_t lngLogin) {
    using host::Arg;
    // Ending a login returns false as well, so false alone does not mean that a login failed. The
    // reference is dropped only after Shutdown returns; if the call raises, it is kept.
    if (lngLogin == 0) {
        // Ending a login that was never made fails at the call (no instance).
        host::call(g_objLogin(), QStringLiteral("Shutdown"));
        g_objLogin().reset();
        return false;
    }

    // Asked before the login component exists.
    const int32_t canChange =
        host::callLibraryFunction(QStringLiteral("lyappsvr.dll"), QStringLiteral("CanChangeMtsServer")).toInt32();
    host::Variant bCanChangeServer = canChange != 0;

    // Dropping it first also means that a failing createObject leaves no old login behind in
    // g_objLogin.
    g_objLogin().reset();  // an earlier instance is dropped without Shutdown
    g_objLogin() = host::createObject(kLoginClass);

    const QString title = mdlLanguage::TranslateText(QStringLiteral("系统工具"));
    const host::Variant loggedIn =
        host::call(g_objLogin(), QStringLiteral("login"),
                   {Arg::byVal(QStringLiteral("super")), Arg::byVal(title), Arg::byRef(bCanChangeServer)});
    // What the component writes back into bCanChangeServer is not looked at.
    if (loggedIn.toBool()) {
        PublishSessionProperties();
        return true;
    }
    // Nothing is published for a refused login, but the new instance stays in g_objLogin.
    return false;
}

QString GetPropsString() {
    // This path returns the component's text as it is; the Language item is added only on the
    // store path below.
    if (g_objLogin()) return host::get(g_objLogin(), QStringLiteral("PropsString")).toText();
    return GetSharedProperty(QStringLiteral("PropsString")).toText();
}

host::ObjectRef GetLoginObject() {
    const host::Variant v = GetSharedProperty(QStringLiteral("LYLogin"));
    // Nothing published: the store's "no value" becomes an empty reference, so
    // the caller's member call on it is the one that fails.
    if (v.isEmpty()) return {};
    return v.toObject();
}

host::Variant GetSharedProperty(const QString& strPropName) {
    using host::Arg;
    host::Variant pid = host::process::id();
    host::Variant name = strPropName;
    host::ObjectRef store = host::createObject(kStoreClass);

    // The first answer only shows whether the value is an object; the value returned comes from a
    // second request in either case.
    const host::Variant first = host::call(store, QStringLiteral("getProperty"), {Arg::byRef(pid), Arg::byRef(name)});
    if (first.isObject()) return host::call(store, QStringLiteral("getProperty"), {Arg::byRef(pid), Arg::byRef(name)});

    host::Variant result = host::call(store, QStringLiteral("getProperty"), {Arg::byRef(pid), Arg::byRef(name)});
    if (strPropName == QLatin1String("PropsString") && !result.isNull()) {
        const QString text = result.toText();
        // The test ignores case and looks anywhere in the text, so an existing "language=en" is
        // left alone. Otherwise "{x}UserName=a" becomes "{x}UserName=a;Language=en" on an English
        // system; only the returned value changes, as nothing is written back to the store.
        if (!text.toUpper().contains(QLatin1String("LANGUAGE"))) {
            QString item;
            switch (mdlLanguage::DetectLanguageId()) {
            case mdlLanguage::LangEn: item = QStringLiteral(";Language=en"); break;
            case mdlLanguage::LangCht: item = QStringLiteral(";Language=cht"); break;
            default: item = QStringLiteral(";Language=chs"); break;
            }
            result = text + item;
        }
    }
    return result;
}

void PublishSessionProperties() {
    using host::Arg;
    host::Variant pid = host::process::id();
    // The program-wide reference keeps the store alive after this function returns.
    g_objPropStore() = host::createObject(kStoreClass);
    const host::ObjectRef store = g_objPropStore();

    // Each value is read right before its own addition.
    const auto addRead = [&](const QString& name, const QString& member) {
        const host::Variant value = host::get(g_objLogin(), member);
        host::call(store, QStringLiteral("addproperty"), {Arg::byRef(pid), Arg::byVal(name), Arg::byVal(value)});
    };

    addRead(QStringLiteral("UserName"), QStringLiteral("UserName"));
    addRead(QStringLiteral("PropsString"), QStringLiteral("PropsString"));
    addRead(QStringLiteral("LogStatus"), QStringLiteral("LogStatus"));
    addRead(QStringLiteral("AcctName"), QStringLiteral("AcctName"));
    {
        // The instance itself, by reference to the module's own reference.
        host::Variant login = g_objLogin();
        host::call(store, QStringLiteral("addproperty"),
                   {Arg::byRef(pid), Arg::byVal(QStringLiteral("LYLogin")), Arg::byRef(login)});
        // The component may have put another instance into the by-reference argument. Taking it
        // over here makes the reads that follow use that instance, since addRead fetches
        // g_objLogin anew each time.
        if (login.isObject()) g_objLogin() = login.toObject();
    }
    addRead(QStringLiteral("AcctID"), QStringLiteral("AcctID"));
    addRead(QStringLiteral("SubID"), QStringLiteral("SubID"));
    // The published name and the member read differ in case, so the two spellings are not
    // interchangeable by sight.
    addRead(QStringLiteral("Setuptype"), QStringLiteral("SetupType"));
    addRead(QStringLiteral("AcctClosed"), QStringLiteral("AcctClosed"));
}

void ResetForTesting() {
    g_objLogin().reset();
    g_objPropStore().reset();
}

}  // namespace MMTS
