#pragma once
// Late-bound objects: members called by name (letter case not counting),
// methods and readable/settable properties, arguments by value or by reference.

#include "host/variant.h"

#include <QHash>
#include <QString>
#include <functional>
#include <initializer_list>
#include <vector>

namespace host {

// One argument of a late-bound call. By value the callee works on its own
// copy; by reference its writes reach the caller's variable.
class Arg {
public:
    static Arg byVal(Variant v) { return Arg(std::move(v)); }
    static Arg byRef(Variant& v) { return Arg(&v); }

    Variant& value() { return ref_ ? *ref_ : own_; }
    const Variant& value() const { return ref_ ? *ref_ : own_; }
    bool isByRef() const { return ref_ != nullptr; }

private:
    explicit Arg(Variant v) : own_(std::move(v)) {}
    explicit Arg(Variant* r) : ref_(r) {}
    Variant own_;
    Variant* ref_ = nullptr;
};
using Args = std::vector<Arg>;

enum class CallKind { Method, Get, Put };

class Object : public std::enable_shared_from_this<Object> {
public:
    virtual ~Object();
    // Calls member `name`. For Put the value to store is the last argument.
    // A member the object lacks raises 438 naming it.
    virtual Variant invoke(const QString& name, CallKind kind, Args& args) = 0;
    // The elements of a collection, for walking it element by element.
    // Objects that are no collection raise 438.
    virtual std::vector<Variant> elements();
    // The class name it was created under, for messages.
    virtual QString className() const { return QStringLiteral("Object"); }
};

// An object whose members are kept in a table filled by its constructor.
class Dispatch : public Object {
public:
    using Method = std::function<Variant(Args&)>;
    using Getter = std::function<Variant(Args&)>;
    using Setter = std::function<void(Args&, const Variant&)>;

    Variant invoke(const QString& name, CallKind kind, Args& args) override;

protected:
    void addMethod(const QString& name, Method m);
    void addProperty(const QString& name, Getter get, Setter set = nullptr);
    // A property kept in a Variant member of the object, readable and settable.
    void addField(const QString& name, Variant* field, bool settable = true);

private:
    struct Member {
        Method method;
        Getter get;
        Setter set;
    };
    QHash<QString, Member> members_;  // keyed by the lower-case name
};

[[noreturn]] void raiseNoSuchMember(const QString& name);
// Raises 450 unless args has between min and max entries.
void checkArgCount(const Args& args, std::size_t min, std::size_t max);

// Calls on a reference. An empty reference raises 91.
Variant call(const ObjectRef& o, const QString& name, Args args = {});
Variant get(const ObjectRef& o, const QString& name, Args args = {});
void put(const ObjectRef& o, const QString& name, const Variant& value);
// A member read from a variant that must hold an object (424 otherwise).
Variant get(const Variant& o, const QString& name, Args args = {});
Variant call(const Variant& o, const QString& name, Args args = {});

// The component registry: class name (ProgID) to factory. Names match without
// regard to letter case. Creating a name nobody registered raises 429 naming it.
using Factory = std::function<ObjectRef()>;
void registerClass(const QString& progId, Factory factory);
void unregisterClass(const QString& progId);
bool isRegistered(const QString& progId);
ObjectRef createObject(const QString& progId);

// Functions exported by the accounting system's libraries, called by library
// and entry name. A missing library raises 53, a missing entry 453.
using LibraryFunction = std::function<Variant(Args&)>;
void registerLibraryFunction(const QString& library, const QString& entry, LibraryFunction fn);
void unregisterLibrary(const QString& library);
Variant callLibraryFunction(const QString& library, const QString& entry, Args args = {});

}  // namespace host
