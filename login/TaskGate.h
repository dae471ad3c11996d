#pragma once
// The network lock of one accounting function, taken and released through
// the published login component.

#include "host/variant.h"

#include <QString>
#include <cstdint>
#include <optional>

namespace TaskGate {

inline constexpr int32_t RefusedNumber = 16390;

QString GetMachineName();
// The task handle (1 or more). A refusal raises 16390 from "TaskGate.Request".
int32_t BeginExclusiveTask(int32_t lngCode, const QString& strTaskId, int32_t lngYear, int32_t lngPeriod,
                           std::optional<host::Variant> varExtra = std::nullopt);
// Releases a held lock; `lngTask` becomes 0 when released. 0 calls nothing and gives false.
bool CommitExclusiveTask(int32_t& lngTask);

}  // namespace TaskGate
