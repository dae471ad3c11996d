#pragma once
// Conversions between the driver's values (QVariant, as Qt SQL hands them
// out) and Variant: integers as Int32 when they fit, else Double; texts;
// dates and times as date-times; null.

#include "host/variant.h"

#include <QVariant>

namespace host {

// Whether a Qt type id is one of the integer types.
bool isIntegralType(int typeId);
// An integer as Int32 when it fits, else as Double.
Variant fromInteger(qlonglong v);
// The Variant of a driver's value. `fieldType` is the column's declared type:
// an exact numeric (decimal) column arrives as its text and becomes a number.
Variant fromSqlValue(const QVariant& v, int fieldType);

}  // namespace host
