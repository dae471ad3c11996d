#pragma once
// gltool-cli status: the company's state, one "key: value" line each.

#include "cli/command.h"

namespace cli {

struct StatusOptions {
    Format format = Format::Text;
};

int runStatus(const StatusOptions& options);

}  // namespace cli
