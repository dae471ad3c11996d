#pragma once
// The shared property store behind AttrDepot.ProcessAttrs: one store per
// process, keyed by (process id, name); every instance sees the same values.

#include "host/variant.h"

#include <QString>
#include <cstdint>

namespace ledger::attrs {

void add(int32_t processId, const QString& name, const host::Variant& value);
// The value last added under (processId, name); Empty when never added.
host::Variant get(int32_t processId, const QString& name);
// For tests.
void clearAll();

}  // namespace ledger::attrs
