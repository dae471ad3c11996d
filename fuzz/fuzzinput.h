#pragma once
// Turning fuzzer bytes into the values the targets feed in.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzzinput {

// The bytes as text: UTF-8 when the first byte is even, else UTF-16 (so lone
// surrogates and every code unit are reachable too).
inline QString text(const uint8_t* data, size_t size) {
    if (size == 0) return QString();
    const uint8_t mode = data[0];
    ++data;
    --size;
    if ((mode & 1) == 0) return QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    return QString(reinterpret_cast<const QChar*>(data), qsizetype(size / 2));
}

// A broken property: prints what and aborts, so libFuzzer keeps the input.
[[noreturn]] inline void fault(const char* what, const QString& input) {
    std::fprintf(stderr, "fuzz fault: %s\ninput (%lld UTF-16 units): %s\n", what, static_cast<long long>(input.size()),
                 input.left(400).toUtf8().constData());
    std::abort();
}

}  // namespace fuzzinput
