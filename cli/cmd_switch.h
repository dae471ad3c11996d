#pragma once
// gltool-cli switch [on|off]: the ledger's de-posting switch, read or set.

#include "cli/command.h"

#include <optional>

namespace cli {

struct SwitchOptions {
    std::optional<bool> to;  // on or off; nothing: only read it
    Format format = Format::Text;
};

int runSwitch(const SwitchOptions& options);

}  // namespace cli
