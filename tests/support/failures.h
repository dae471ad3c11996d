#pragma once
// The failure a piece of code raises, for tests that compare numbers.

#include "host/failure.h"

#include <QString>

#include <cstdint>
#include <functional>

namespace testsupport {

// The number of the failure `f` raises (its description into `description`), 0 when none.
inline int32_t failureNumber(const std::function<void()>& f, QString* description = nullptr) {
    try {
        f();
    } catch (const host::Error& e) {
        if (description) *description = e.description();
        return e.number();
    }
    return 0;
}

}  // namespace testsupport
