#pragma once
// Failures: the record a failure carries, raising it, and the current failure
// of the process that a handler reads.

#include <QString>
#include <cstdint>
#include <exception>

namespace host {

struct Failure {
    int32_t number = 0;  // 0: no failure
    QString description;
    QString source;
    QString helpFile;
    int32_t helpContext = 0;

    bool isSet() const { return number != 0; }
    bool operator==(const Failure&) const = default;
};

// Well-known failure numbers of the late-bound layer and the database client.
namespace fail {
inline constexpr int32_t InvalidCall = 5;  // invalid procedure call or argument
inline constexpr int32_t Overflow = 6;
inline constexpr int32_t OutOfMemory = 7;
inline constexpr int32_t SubscriptOutOfRange = 9;
inline constexpr int32_t Internal = 51;  // a C++ exception that is not a raised failure
inline constexpr int32_t FileNotFound = 53;
inline constexpr int32_t NoEntryPoint = 453;  // a library without the entry point asked for
inline constexpr int32_t TypeMismatch = 13;
inline constexpr int32_t ObjectRequired = 424;
inline constexpr int32_t CannotCreate = 429;   // a class name nobody registered
inline constexpr int32_t ArgumentCount = 450;  // wrong number of arguments
inline constexpr int32_t NoSuchMember = 438;
inline constexpr int32_t ReadOnlyProperty = 383;
inline constexpr int32_t InvalidUseOfNull = 94;
inline constexpr int32_t ObjectNotSet = 91;       // member call on an empty reference
inline constexpr int32_t Database = -2147467259;  // a database failure without a number of its own
inline constexpr int32_t NoCurrentRecord = 3021;  // a record set at its end (or before its start)
inline constexpr int32_t ItemNotFound = 3265;     // a field that is not in the record set
inline constexpr int32_t ObjectClosed = 3704;     // a record set used after it was closed
inline constexpr int32_t ProviderNotFound = 3706;
inline constexpr int32_t ConnectionUnusable = 3709;  // a closed or missing connection used
}  // namespace fail

// The exception that carries a raised failure up the stack.
class Error : public std::exception {
public:
    explicit Error(Failure f);
    const Failure& failure() const noexcept { return f_; }
    int32_t number() const noexcept { return f_.number; }
    const QString& description() const noexcept { return f_.description; }
    const char* what() const noexcept override { return what_.constData(); }

private:
    Failure f_;
    QByteArray what_;
};

// Raising makes the failure the current failure of the process, then throws
// it. The password items of any connection string its description quotes are
// hidden first.
[[noreturn]] void raise(const Failure& f);
[[noreturn]] void raise(int32_t number, const QString& source, const QString& description);
// Raises `e` again with its number and description and a new source.
[[noreturn]] void reraiseWithSource(const Error& e, const QString& source);

// The failure that a C++ exception which is not a raised failure (a library's
// own, std::bad_alloc) stands for: fail::Internal with the exception's text.
Failure internalFailure(const std::exception& e, const QString& source = QString());

// The current failure of the process (what the last raise left, until cleared).
const Failure& currentFailure();
void setCurrentFailure(const Failure& f);
void clearFailure();

// Saves the current failure and puts it back on every way out of the scope.
class FailureGuard {
public:
    FailureGuard() : saved_(currentFailure()) {}
    ~FailureGuard() { setCurrentFailure(saved_); }
    FailureGuard(const FailureGuard&) = delete;
    FailureGuard& operator=(const FailureGuard&) = delete;

private:
    Failure saved_;
};

// The standard description of a failure number of the late-bound layer.
QString standardDescription(int32_t number);

}  // namespace host
