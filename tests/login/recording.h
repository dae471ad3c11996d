#pragma once
// Recording components for the tests of the start-up, login, language and
// lock code: each instance is registered under the real class name, answers
// through handlers the test gives it, and writes every call (object, member,
// kind, argument values and passing) into one log, in order.

#include "host/failure.h"
#include "host/object.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace rec {

struct Call {
    QString object;  // class name, with "#n" for the n-th instance created
    QString member;  // as called
    host::CallKind kind = host::CallKind::Method;
    QList<host::Variant> values;  // argument values when the call was made
    QList<bool> byRef;

    // "Class#n.member" for a quick look at the order of calls.
    QString where() const { return object + QLatin1Char('.') + member; }
};

inline QList<Call>& log() {
    static QList<Call> calls;
    return calls;
}
inline QStringList wheres() {
    QStringList out;
    for (const Call& c : log()) out << c.where();
    return out;
}
inline QList<Call> callsTo(const QString& member) {
    QList<Call> out;
    for (const Call& c : log())
        if (c.member.compare(member, Qt::CaseInsensitive) == 0) out << c;
    return out;
}

inline Call record(const QString& object, const QString& member, host::CallKind kind, const host::Args& args) {
    Call c;
    c.object = object;
    c.member = member;
    c.kind = kind;
    for (const host::Arg& a : args) {
        c.values << a.value();
        c.byRef << a.isByRef();
    }
    log() << c;
    return c;
}

class Recording : public host::Object {
public:
    using Handler = std::function<host::Variant(host::Args&)>;

    Recording(QString cls, int serial)
        : cls_(std::move(cls)), name_(cls_ + QLatin1Char('#') + QString::number(serial)) {}

    // A method or readable property, by lower-case name.
    void on(const QString& member, Handler h) { handlers_[member.toLower()] = std::move(h); }
    void value(const QString& member, const host::Variant& v) {
        on(member, [v](host::Args&) { return v; });
    }
    // A settable property; `h` may raise to make the setting fail.
    void onPut(const QString& member, std::function<void(const host::Variant&)> h) {
        puts_[member.toLower()] = std::move(h);
    }

    host::Variant invoke(const QString& name, host::CallKind kind, host::Args& args) override {
        record(name_, name, kind, args);
        const QString key = name.toLower();
        if (kind == host::CallKind::Put) {
            const auto p = puts_.constFind(key);
            if (p == puts_.constEnd()) host::raiseNoSuchMember(name);
            (*p)(args.back().value());
            return {};
        }
        const auto h = handlers_.constFind(key);
        if (h == handlers_.constEnd()) host::raiseNoSuchMember(name);
        return (*h)(args);
    }
    QString className() const override { return cls_; }
    const QString& name() const { return name_; }

private:
    QString cls_;
    QString name_;
    QHash<QString, Handler> handlers_;
    QHash<QString, std::function<void(const host::Variant&)>> puts_;
};

using Setup = std::function<void(Recording&)>;

// Registers `cls`; each creation is logged as "Class#n.<create>" and the new
// instance is set up by `setup`.
inline void install(const QString& cls, Setup setup) {
    auto serial = std::make_shared<int>(0);
    host::registerClass(cls, [cls, setup, serial]() -> host::ObjectRef {
        auto o = std::make_shared<Recording>(cls, ++*serial);
        record(o->name(), QStringLiteral("<create>"), host::CallKind::Method, {});
        if (setup) setup(*o);
        return o;
    });
}

// The library function lyappsvr.dll!CanChangeMtsServer answering `answer`.
inline void installCanChange(const host::Variant& answer) {
    host::registerLibraryFunction(
        QStringLiteral("lyappsvr.dll"), QStringLiteral("CanChangeMtsServer"), [answer](host::Args& args) {
            record(QStringLiteral("lyappsvr.dll"), QStringLiteral("CanChangeMtsServer"), host::CallKind::Method, args);
            return answer;
        });
}

// The language component answering `code` (an Empty variant: not registered).
inline void installLanguage(const host::Variant& code) {
    if (code.isEmpty()) {
        host::unregisterClass(QStringLiteral("MOXLangInfo.LangInfo"));
        return;
    }
    install(QStringLiteral("MOXLangInfo.LangInfo"),
            [code](Recording& o) { o.value(QStringLiteral("CurrentLanguage"), code); });
}

// A resource loader: the three settings succeed, LoadString and LoadString2
// answer "[<LanguageID>]<key>" unless `answer` is given.
inline void installLoader(std::function<host::Variant(const QString& language, const QString& key)> answer = nullptr) {
    install(QStringLiteral("V5ResLoader.Loader"), [answer](Recording& o) {
        auto language = std::make_shared<QString>();
        o.onPut(QStringLiteral("ResDirectory"), [](const host::Variant&) {});
        o.onPut(QStringLiteral("ResFileBaseName"), [](const host::Variant&) {});
        o.onPut(QStringLiteral("LanguageID"), [language](const host::Variant& v) { *language = v.toText(); });
        const auto lookup = [language, answer](host::Args& a) -> host::Variant {
            const QString key = a.at(0).value().toText();
            if (answer) return answer(*language, key);
            return QStringLiteral("[%1]%2").arg(*language, key);
        };
        o.on(QStringLiteral("LoadString"), lookup);
        o.on(QStringLiteral("LoadString2"), lookup);
    });
}

// A property store with the real store's rule: every instance of the process
// sees the values added through any of them.
inline void installStore() {
    static QHash<QPair<int, QString>, host::Variant> values;
    values.clear();
    install(QStringLiteral("AttrDepot.ProcessAttrs"), [](Recording& o) {
        o.on(QStringLiteral("addproperty"), [](host::Args& a) {
            values.insert({a.at(0).value().toInt32(), a.at(1).value().toText()}, a.at(2).value());
            return host::Variant();
        });
        o.on(QStringLiteral("getProperty"), [](host::Args& a) {
            return values.value({a.at(0).value().toInt32(), a.at(1).value().toText()});
        });
    });
}

// Forgets every recording class and the log.
inline void reset() {
    for (const char* cls : {"LYLogin.clsLogin", "AttrDepot.ProcessAttrs", "MOXLangInfo.LangInfo", "V5ResLoader.Loader"})
        host::unregisterClass(QString::fromLatin1(cls));
    host::unregisterLibrary(QStringLiteral("lyappsvr.dll"));
    host::clearFailure();
    log().clear();
}

inline host::Failure failure(int32_t number, const char* source, const char* description, const char* helpFile = "",
                             int32_t helpContext = 0) {
    host::Failure f;
    f.number = number;
    f.source = QString::fromUtf8(source);
    f.description = QString::fromUtf8(description);
    f.helpFile = QString::fromUtf8(helpFile);
    f.helpContext = helpContext;
    return f;
}

}  // namespace rec
