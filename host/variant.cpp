#include "host/variant.h"

#include "host/failure.h"
#include "host/secrets.h"

#include <cmath>
#include <limits>

namespace host {

namespace {
[[noreturn]] void mismatch() { raise(fail::TypeMismatch, QString(), QString()); }
[[noreturn]] void overflow() { raise(fail::Overflow, QString(), QString()); }
[[noreturn]] void nullUse() { raise(fail::InvalidUseOfNull, QString(), QString()); }

// Days from 30 December 1899, the late-bound layer's date serial.
double dateSerial(const QDateTime& d) {
    static const QDateTime epoch(QDate(1899, 12, 30), QTime(0, 0));
    return static_cast<double>(epoch.msecsTo(d)) / 86400000.0;
}

template <class Int>
Int roundToInt(double d) {
    // NaN compares false with both limits, so without this test it would reach the cast, which is
    // undefined for it.
    if (std::isnan(d)) overflow();
    // Rounding comes before the range check: for int16_t, 32767.4 becomes 32767 and fits, while
    // 32767.5 becomes 32768 and overflows. 2.5 gives 2 and 3.5 gives 4.
    const double r = std::nearbyint(d);  // default rounding mode: half to even
    if (r < static_cast<double>(std::numeric_limits<Int>::min()) ||
        r > static_cast<double>(std::numeric_limits<Int>::max()))
        overflow();
    return static_cast<Int>(r);
}
}  // namespace

bool parseNumber(const QString& text, double& out) {
    const QString t = text.trimmed();
    if (t.isEmpty()) return false;
    bool ok = false;
    const double d = t.toDouble(&ok);
    if (!ok || std::isinf(d) || std::isnan(d)) return false;
    out = d;
    return true;
}

bool Variant::isNumber() const {
    switch (type()) {
    case Type::Bool:
    case Type::Int16:
    case Type::Int32:
    case Type::Double: return true;
    default: return false;
    }
}

double Variant::toDouble() const {
    switch (type()) {
    case Type::Empty: return 0;
    case Type::Null: nullUse();
    // True is -1 as a number, here and in both integer conversions.
    case Type::Bool: return *as<bool>() ? -1.0 : 0.0;
    case Type::Int16: return *as<int16_t>();
    case Type::Int32: return *as<int32_t>();
    case Type::Double: return *as<double>();
    case Type::Text: {
        double d = 0;
        if (!parseNumber(*as<QString>(), d)) mismatch();
        return d;
    }
    case Type::Date: return dateSerial(*as<QDateTime>());
    case Type::Object: mismatch();
    }
    mismatch();
}

bool Variant::toBool() const {
    switch (type()) {
    case Type::Empty:
    case Type::Null: return false;
    case Type::Bool: return *as<bool>();
    case Type::Int16: return *as<int16_t>() != 0;
    case Type::Int32: return *as<int32_t>() != 0;
    case Type::Double: return *as<double>() != 0.0;
    case Type::Text: {
        const QString t = as<QString>()->trimmed();
        // The words are tried before the number. "0.0" is false and "-1" true; an empty text or
        // "yes" is a type mismatch.
        if (t.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) return true;
        if (t.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) return false;
        double d = 0;
        if (!parseNumber(t, d)) mismatch();
        return d != 0.0;
    }
    // Only midnight on 30 December 1899, serial 0, is false.
    case Type::Date: return dateSerial(*as<QDateTime>()) != 0.0;
    case Type::Object: mismatch();
    }
    mismatch();
}

int16_t Variant::toInt16() const {
    if (type() == Type::Int16) return *as<int16_t>();
    if (type() == Type::Bool) return *as<bool>() ? -1 : 0;
    // An Int32 comes this way as well, so 40000 raises overflow instead of wrapping.
    return roundToInt<int16_t>(toDouble());
}

int32_t Variant::toInt32() const {
    switch (type()) {
    case Type::Int32: return *as<int32_t>();
    case Type::Int16: return *as<int16_t>();
    case Type::Bool: return *as<bool>() ? -1 : 0;
    default: return roundToInt<int32_t>(toDouble());
    }
}

QString Variant::toText() const {
    switch (type()) {
    case Type::Empty: return QString();
    case Type::Null: nullUse();
    case Type::Bool: return *as<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    case Type::Int16: return QString::number(*as<int16_t>());
    case Type::Int32: return QString::number(*as<int32_t>());
    // Fifteen significant digits hide binary noise: 0.1 + 0.2 reads "0.3". The text may therefore
    // not convert back to exactly the same double.
    case Type::Double: return QString::number(*as<double>(), 'g', 15);
    case Type::Text: return *as<QString>();
    case Type::Date: {
        const QDateTime& d = *as<QDateTime>();
        // A date at midnight loses its time part: 2024-05-01, against 2024-05-01T08:30:00.
        // Milliseconds are not written.
        return d.time() == QTime(0, 0) ? d.date().toString(Qt::ISODate) : d.toString(Qt::ISODate);
    }
    case Type::Object: mismatch();
    }
    mismatch();
}

QDateTime Variant::toDate() const {
    switch (type()) {
    case Type::Date: return *as<QDateTime>();
    case Type::Null: nullUse();
    case Type::Text: {
        const QString t = as<QString>()->trimmed();
        QDateTime d = QDateTime::fromString(t, Qt::ISODate);
        // A date alone takes midnight. If this parse fails too, the invalid QDate makes the
        // QDateTime invalid, and the next line raises.
        if (!d.isValid()) d = QDateTime(QDate::fromString(t, Qt::ISODate), QTime(0, 0));
        if (!d.isValid()) mismatch();
        return d;
    }
    case Type::Object: mismatch();
    default: {
        static const QDateTime epoch(QDate(1899, 12, 30), QTime(0, 0));
        const double days = toDouble();
        // Checked before the multiplication: 3000000 days are about 2.6e14 milliseconds, well
        // within 64 bits.
        if (std::fabs(days) > 3.0e6) overflow();
        // The reverse of dateSerial(): 1.25 gives 06:00 on 31 December 1899, and Empty, as 0,
        // gives the epoch itself.
        return epoch.addMSecs(static_cast<qint64>(std::llround(days * 86400000.0)));
    }
    }
}

ObjectRef Variant::toObject() const {
    // Empty and Null raise here too; only a variant of type Object passes, even when its reference
    // is empty.
    if (type() != Type::Object) raise(fail::ObjectRequired, QString(), QString());
    return *as<ObjectRef>();
}

QString Variant::debugText() const {
    switch (type()) {
    case Type::Empty: return QStringLiteral("Empty");
    case Type::Null: return QStringLiteral("Null");
    case Type::Object: return *as<ObjectRef>() ? QStringLiteral("<object>") : QStringLiteral("Nothing");
    // A text may carry a connection string (a property string does): its
    // password items are never printed.
    case Type::Text: return QLatin1Char('"') + hidePasswordItems(*as<QString>()) + QLatin1Char('"');
    // Null and Object, for which toText() raises, are handled above, so they can be logged.
    default: return toText();
    }
}

}  // namespace host
