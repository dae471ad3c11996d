#pragma once
// gltool-cli unpost: the de-posting run, or its dry run.

#include "cli/command.h"

namespace cli {

struct UnpostOptions {
    bool adjust = false;  // the adjusting period's vouchers
    bool yes = false;     // answer the question yes
    bool dryRun = false;  // show what the run would do, change nothing
    Format format = Format::Text;
};

int runUnpost(const UnpostOptions& options);

}  // namespace cli
