/*
 * Turns an error number or a ready record into a thrown Error, and keeps a copy as the
 * process-wide current failure. The other raising functions build a Failure and hand it to
 * raise(const Failure&), the one place that masks passwords, stores the record and throws.
 * Handlers can then read either the exception or currentFailure().
 */
#include "host/failure.h"

#include "host/secrets.h"

namespace host {

namespace {
Failure& current() {
    static Failure f;
    return f;
}
}  // namespace

Error::Error(Failure f) : f_(std::move(f)) {
    // The description is filled in last, so a "%1" inside it stays as text. Number 13 with "Type
    // mismatch" gives "error 13: Type mismatch".
    what_ = QStringLiteral("error %1: %2").arg(f_.number).arg(f_.description).toUtf8();
}

void raise(const Failure& f) {
    // Whatever a failure quotes of a connection string (a driver's message, a
    // provider's name, a value that swallowed the rest of the string) never
    // shows its password items.
    Failure shown = f;
    shown.description = hidePasswordItems(std::move(shown.description));
    // Stored after the masking and before the throw, so both copies carry the masked text; the
    // next line moves from it.
    current() = shown;
    throw Error(std::move(shown));
}

void raise(int32_t number, const QString& source, const QString& description) {
    Failure f;
    f.number = number;
    f.source = source;
    f.description = description.isEmpty() ? standardDescription(number) : description;
    raise(f);
}

void reraiseWithSource(const Error& e, const QString& source) {
    // The copy keeps the help fields too.
    Failure f = e.failure();
    f.source = source;
    raise(f);
}

// Only builds the record: nothing is thrown and the current failure stays as it was.
Failure internalFailure(const std::exception& e, const QString& source) {
    Failure f;
    f.number = fail::Internal;
    f.description = QString::fromLocal8Bit(e.what());
    f.source = source;
    return f;
}

const Failure& currentFailure() { return current(); }
void setCurrentFailure(const Failure& f) { current() = f; }
void clearFailure() { current() = Failure{}; }

QString standardDescription(int32_t number) {
    switch (number) {
    case fail::InvalidCall: return QStringLiteral("Invalid procedure call or argument");
    case fail::Overflow: return QStringLiteral("Overflow");
    case fail::TypeMismatch: return QStringLiteral("Type mismatch");
    case fail::InvalidUseOfNull: return QStringLiteral("Invalid use of Null");
    case fail::ObjectNotSet: return QStringLiteral("Object variable not set");
    case fail::ReadOnlyProperty: return QStringLiteral("Can't assign to read-only property");
    case fail::ObjectRequired: return QStringLiteral("Object required");
    case fail::CannotCreate: return QStringLiteral("ActiveX component can't create object");
    case fail::NoSuchMember: return QStringLiteral("Object doesn't support this property or method");
    case fail::ArgumentCount: return QStringLiteral("Wrong number of arguments or invalid property assignment");
    // Numbers without a case, such as fail::FileNotFound (53), end here.
    default: return QStringLiteral("Application-defined or object-defined error");
    }
}

}  // namespace host
