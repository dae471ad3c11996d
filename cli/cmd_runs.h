#pragma once
// gltool-cli runs [--show N]: the journal of de-posting runs, newest first, or
// the report of one run again.

#include "cli/command.h"

#include <cstdint>
#include <optional>

namespace cli {

struct RunsOptions {
    std::optional<int32_t> show;  // --show N: run N's report again
    Format format = Format::Text;
};

int runRuns(const RunsOptions& options);

}  // namespace cli
