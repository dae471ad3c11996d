#pragma once
// Variant: the value that passes to and from late-bound components.

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <memory>
#include <variant>

namespace host {

class Object;
using ObjectRef = std::shared_ptr<Object>;

struct Null {
    bool operator==(const Null&) const = default;
};

class Variant {
public:
    enum class Type { Empty, Null, Bool, Int16, Int32, Double, Text, Date, Object };

    Variant() = default;
    Variant(Null) : v_(Null{}) {}
    Variant(bool b) : v_(b) {}
    Variant(int16_t i) : v_(i) {}
    Variant(int32_t i) : v_(i) {}
    Variant(double d) : v_(d) {}
    Variant(const QString& s) : v_(s) {}
    Variant(QString&& s) : v_(std::move(s)) {}
    Variant(const char16_t* s) : v_(QString::fromUtf16(s)) {}
    Variant(QDateTime d) : v_(std::move(d)) {}
    Variant(ObjectRef o) : v_(std::move(o)) {}
    template <class T>
    requires std::is_base_of_v<Object, T> Variant(std::shared_ptr<T> o) : v_(ObjectRef(std::move(o))) {}
    // No implicit conversion from const char*: texts are written as QStringLiteral/u"..".
    Variant(const char*) = delete;

    static Variant null() { return Variant(Null{}); }

    Type type() const { return static_cast<Type>(v_.index()); }
    bool isEmpty() const { return type() == Type::Empty; }
    bool isNull() const { return type() == Type::Null; }
    bool isObject() const { return type() == Type::Object; }
    bool isText() const { return type() == Type::Text; }
    bool isNumber() const;  // Bool, Int16, Int32 or Double

    // Conversions. Each raises 13 (type mismatch), 6 (overflow) or 94 (invalid
    // use of Null) where the value cannot be converted.
    bool toBool() const;  // Empty and Null give false
    int16_t toInt16() const;
    int32_t toInt32() const;  // rounds half to even
    double toDouble() const;
    QString toText() const;  // Empty gives ""
    QDateTime toDate() const;
    ObjectRef toObject() const;  // an empty reference when the variant holds Nothing

    // Exact access to the stored value, no conversion.
    template <class T>
    const T* as() const {
        return std::get_if<T>(&v_);
    }

    // Same type and value; objects compare by identity.
    bool operator==(const Variant& o) const { return v_ == o.v_; }

    // A readable form for logs and test output. Never prints the inside of an object.
    QString debugText() const;

private:
    std::variant<std::monostate, Null, bool, int16_t, int32_t, double, QString, QDateTime, ObjectRef> v_;
};

// Text that reads as a number, the way the late-bound layer reads it: blanks
// around it allowed, a decimal point, an exponent. Returns false when it is none.
bool parseNumber(const QString& text, double& out);

}  // namespace host
