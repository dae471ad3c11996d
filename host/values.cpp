/*
 * Turns driver values into Variants by their runtime type. The column's declared type matters only
 * for texts, which become numbers when the column is numeric and the text parses. Integers pass
 * through one range check, so 2147483647 stays an Int32 and 2147483648 becomes a Double.
 */
#include "host/values.h"

#include <QDateTime>
#include <QMetaType>

#include <cmath>
#include <limits>

namespace host {

bool isIntegralType(int typeId) {
    switch (typeId) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar: return true;
    default: return false;
    }
}

Variant fromInteger(qlonglong v) {
    if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max())
        return Variant(static_cast<int32_t>(v));
    return Variant(static_cast<double>(v));
}

Variant fromSqlValue(const QVariant& v, int fieldType) {
    if (v.isNull() || !v.isValid()) return Variant::null();
    const int t = v.typeId();
    // Handled apart because toLongLong() cannot hold the upper half of the unsigned range.
    if (t == QMetaType::ULongLong) {
        const qulonglong u = v.toULongLong();
        return u <= static_cast<qulonglong>(std::numeric_limits<int32_t>::max()) ? Variant(static_cast<int32_t>(u))
                                                                                 : Variant(static_cast<double>(u));
    }
    if (isIntegralType(t)) return fromInteger(v.toLongLong());
    switch (t) {
    case QMetaType::Bool: return Variant(v.toBool());
    case QMetaType::Double:
    case QMetaType::Float: return Variant(v.toDouble());
    case QMetaType::QDateTime: return Variant(v.toDateTime());
    case QMetaType::QDate: return Variant(QDateTime(v.toDate(), QTime(0, 0)));
    // Day zero of the date serial, so 06:00 converts to the number 0.25.
    case QMetaType::QTime: return Variant(QDateTime(QDate(1899, 12, 30), v.toTime()));
    case QMetaType::QByteArray: return Variant(QString::fromUtf8(v.toByteArray()));
    case QMetaType::QString: {
        // An exact numeric (decimal) column arrives as its text.
        const QString s = v.toString();
        // Integer is tried before double: "7" becomes Int32 7 and "12.50" becomes Double 12.5.
        // Text that is no finite number stays text, even in a numeric column.
        if (fieldType == QMetaType::Double || isIntegralType(fieldType)) {
            bool ok = false;
            const qlonglong i = s.toLongLong(&ok);
            if (ok) return fromInteger(i);
            const double d = s.toDouble(&ok);
            if (ok && std::isfinite(d)) return Variant(d);
        }
        return Variant(s);
    }
    default: return Variant(v.toString());
    }
}

}  // namespace host
