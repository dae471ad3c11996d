// The Variant conversions (toBool, toInt16, toInt32, toDouble, toText,
// toDate, debugText) and parseNumber on texts and numbers built from the
// input. Expected: host::Error with 13, 6 or 94. Checked: a failure has one of
// those numbers; an integer survives text and back; a text that reads as a
// number converts to that number; toInt32 agrees with toDouble's rounding.

#include "fuzz/fuzzinput.h"
#include "host/failure.h"
#include "host/variant.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace {

template <class F>
void expectNoFaultOrConversionError(const QString& what, F f) {
    try {
        f();
    } catch (const host::Error& e) {
        const int32_t n = e.number();
        if (n != host::fail::TypeMismatch && n != host::fail::Overflow && n != host::fail::InvalidUseOfNull)
            fuzzinput::fault("a conversion raised a number other than 13, 6 or 94", what);
    }
}

void exercise(const host::Variant& v, const QString& what) {
    expectNoFaultOrConversionError(what, [&] { (void)v.toBool(); });
    expectNoFaultOrConversionError(what, [&] { (void)v.toInt16(); });
    expectNoFaultOrConversionError(what, [&] { (void)v.toInt32(); });
    expectNoFaultOrConversionError(what, [&] { (void)v.toDouble(); });
    expectNoFaultOrConversionError(what, [&] { (void)v.toText(); });
    expectNoFaultOrConversionError(what, [&] { (void)v.toDate(); });
    (void)v.debugText();
    (void)v.isNumber();

    // toInt32 is toDouble rounded half to even, or an overflow.
    double d = 0;
    bool haveDouble = true;
    try {
        d = v.toDouble();
    } catch (const host::Error&) {
        haveDouble = false;
    }
    if (haveDouble && (v.type() == host::Variant::Type::Text || v.type() == host::Variant::Type::Double)) {
        const double r = std::nearbyint(d);
        const bool fits = !std::isnan(d) && r >= double(std::numeric_limits<int32_t>::min()) &&
                          r <= double(std::numeric_limits<int32_t>::max());
        try {
            const int32_t i = v.toInt32();
            if (!fits || double(i) != r) fuzzinput::fault("toInt32 differs from the rounded toDouble", what);
        } catch (const host::Error& e) {
            if (fits) fuzzinput::fault("toInt32 raised for a value that fits", what);
            if (e.number() != host::fail::Overflow) fuzzinput::fault("toInt32 out of range is no overflow", what);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t kind = data[0] % 6;
    const uint8_t* rest = data + 1;
    const size_t n = size - 1;

    switch (kind) {
    case 0:
    case 1: {  // text
        const QString t = fuzzinput::text(rest, n);
        exercise(host::Variant(t), t);
        double parsed = 0;
        if (host::parseNumber(t, parsed)) {
            if (!std::isfinite(parsed)) fuzzinput::fault("parseNumber gave a number that is not finite", t);
            if (host::Variant(t).toDouble() != parsed) fuzzinput::fault("toDouble differs from parseNumber", t);
        }
        break;
    }
    case 2: {  // double, any bit pattern
        double d = 0;
        std::memcpy(&d, rest, std::min(n, sizeof d));
        const host::Variant v(d);
        exercise(v, QString::number(d, 'g', 17));
        // A finite double's text reads back as a number. Its 15 digits round
        // the largest doubles past the largest finite one, and such a text is
        // out of range (as in the late-bound layer itself), so those are left out.
        if (std::isfinite(d) && std::fabs(d) <= 1.79769313486231e308) {
            double back = 0;
            if (!host::parseNumber(v.toText(), back)) fuzzinput::fault("a double's text is no number", v.toText());
        }
        break;
    }
    case 3: {  // int32 through text and back
        int32_t i = 0;
        std::memcpy(&i, rest, std::min(n, sizeof i));
        const host::Variant v(i);
        exercise(v, QString::number(i));
        if (host::Variant(v.toText()).toInt32() != i) fuzzinput::fault("an Int32 does not survive text", v.toText());
        break;
    }
    case 4: {  // int16 through text and back
        int16_t i = 0;
        std::memcpy(&i, rest, std::min(n, sizeof i));
        const host::Variant v(i);
        exercise(v, QString::number(i));
        if (host::Variant(v.toText()).toInt16() != i) fuzzinput::fault("an Int16 does not survive text", v.toText());
        break;
    }
    default: {  // Empty, Null, Bool
        const uint8_t which = n > 0 ? rest[0] % 4 : 0;
        const host::Variant v = which == 0   ? host::Variant()
                                : which == 1 ? host::Variant::null()
                                             : host::Variant(which == 3);
        exercise(v, v.debugText());
        break;
    }
    }
    return 0;
}
