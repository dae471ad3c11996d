/*
 * Resolves members, classes and library functions by name at run time. The free functions call,
 * get and put check the reference and hand over to the object's invoke; Dispatch answers that from
 * its table of callables. Factories and library functions sit in one process-wide registry under
 * one mutex; a callable is copied out under the lock and run after its release.
 */
#include "host/object.h"

#include "host/failure.h"

#include <QMutex>
#include <QMutexLocker>

namespace host {

Object::~Object() = default;

std::vector<Variant> Object::elements() { raiseNoSuchMember(QStringLiteral("_NewEnum")); }

void raiseNoSuchMember(const QString& name) {
    raise(fail::NoSuchMember, QString(),
          QStringLiteral("Object doesn't support this property or method: %1").arg(name));
}

void checkArgCount(const Args& args, std::size_t min, std::size_t max) {
    if (args.size() < min || args.size() > max) raise(fail::ArgumentCount, QString(), QString());
}

// A method call on a name with only a getter reads the property, and a read of a name with only a
// method calls it. With both present, the kind of the call decides.
Variant Dispatch::invoke(const QString& name, CallKind kind, Args& args) {
    const auto it = members_.constFind(name.toLower());
    if (it == members_.constEnd()) raiseNoSuchMember(name);
    const Member& m = *it;
    switch (kind) {
    case CallKind::Method:
        if (m.method) return m.method(args);
        if (m.get) return m.get(args);
        break;
    case CallKind::Get:
        if (m.get) return m.get(args);
        if (m.method) return m.method(args);
        break;
    case CallKind::Put:
        if (m.set) {
            if (args.empty()) raise(fail::ArgumentCount, QString(), QString());
            // The value comes last and the arguments before it are the indexes: a Put with 3 and
            // "x" calls the setter with 3 in rest and "x" as v. Copying an Arg keeps its
            // reference, so a by-reference index still reaches the caller's variable.
            const Variant v = args.back().value();
            Args rest(args.begin(), args.end() - 1);
            m.set(rest, v);
            return Variant();
        }
        // A getter without a setter means read-only; a name that holds only a method falls through
        // to the no-such-member error.
        if (m.get) raise(fail::ReadOnlyProperty, QString(), QString());
        break;
    }
    raiseNoSuchMember(name);
}

void Dispatch::addMethod(const QString& name, Method m) { members_[name.toLower()].method = std::move(m); }

void Dispatch::addProperty(const QString& name, Getter g, Setter s) {
    Member& m = members_[name.toLower()];
    m.get = std::move(g);
    m.set = std::move(s);
}

// The closures keep the bare pointer, so the field must live as long as this table, as a member of
// the same object does.
void Dispatch::addField(const QString& name, Variant* field, bool settable) {
    addProperty(
        name, [field](Args&) { return *field; },
        settable ? Setter([field](Args&, const Variant& v) { *field = v; }) : Setter());
}

namespace {
Variant invokeOn(const ObjectRef& o, const QString& name, CallKind kind, Args& args) {
    if (!o) raise(fail::ObjectNotSet, QString(), QString());
    return o->invoke(name, kind, args);
}
}  // namespace

Variant call(const ObjectRef& o, const QString& name, Args args) { return invokeOn(o, name, CallKind::Method, args); }
Variant get(const ObjectRef& o, const QString& name, Args args) { return invokeOn(o, name, CallKind::Get, args); }
void put(const ObjectRef& o, const QString& name, const Variant& value) {
    Args args{Arg::byVal(value)};
    invokeOn(o, name, CallKind::Put, args);
}
Variant get(const Variant& o, const QString& name, Args args) { return get(o.toObject(), name, std::move(args)); }
Variant call(const Variant& o, const QString& name, Args args) { return call(o.toObject(), name, std::move(args)); }

namespace {
struct Registry {
    QMutex mutex;
    QHash<QString, Factory> classes;
    QHash<QString, QHash<QString, LibraryFunction>> libraries;
};
// Built on first use, so classes can be registered even from static initialisers of other files.
Registry& registry() {
    static Registry r;
    return r;
}
}  // namespace

void registerClass(const QString& progId, Factory factory) {
    Registry& r = registry();
    QMutexLocker lock(&r.mutex);
    r.classes.insert(progId.toLower(), std::move(factory));
}

void unregisterClass(const QString& progId) {
    Registry& r = registry();
    QMutexLocker lock(&r.mutex);
    r.classes.remove(progId.toLower());
}

bool isRegistered(const QString& progId) {
    Registry& r = registry();
    QMutexLocker lock(&r.mutex);
    return r.classes.contains(progId.toLower());
}

ObjectRef createObject(const QString& progId) {
    Factory f;
    {
        Registry& r = registry();
        QMutexLocker lock(&r.mutex);
        // An unknown name yields an empty factory, tested below. The factory runs outside the lock
        // because one that calls createObject itself would block for ever on this non-recursive
        // mutex.
        f = r.classes.value(progId.toLower());
    }
    if (!f)
        raise(fail::CannotCreate, QString(), QStringLiteral("ActiveX component can't create object: %1").arg(progId));
    ObjectRef o = f();
    if (!o)
        raise(fail::CannotCreate, QString(), QStringLiteral("ActiveX component can't create object: %1").arg(progId));
    return o;
}

void registerLibraryFunction(const QString& library, const QString& entry, LibraryFunction fn) {
    Registry& r = registry();
    QMutexLocker lock(&r.mutex);
    r.libraries[library.toLower()].insert(entry, std::move(fn));
}

void unregisterLibrary(const QString& library) {
    Registry& r = registry();
    QMutexLocker lock(&r.mutex);
    r.libraries.remove(library.toLower());
}

Variant callLibraryFunction(const QString& library, const QString& entry, Args args) {
    LibraryFunction fn;
    {
        Registry& r = registry();
        QMutexLocker lock(&r.mutex);
        const auto lib = r.libraries.constFind(library.toLower());
        if (lib == r.libraries.constEnd())
            raise(fail::FileNotFound, QString(), QStringLiteral("File not found: %1").arg(library));
        fn = lib->value(entry);  // entry names of a library count letter case
        if (!fn)
            raise(fail::NoEntryPoint, QString(),
                  QStringLiteral("Can't find DLL entry point %1 in %2").arg(entry, library));
    }
    // Run on a copy and without the lock, so an unregisterLibrary meanwhile does not take the
    // function away during the call.
    return fn(args);
}

}  // namespace host
