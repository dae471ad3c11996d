#pragma once
// gltool-cli repost --run N: puts back the vouchers de-posting run N took that
// are unchanged since, under the run's function lock; or its dry run.

#include "cli/command.h"

#include <cstdint>

namespace cli {

struct RepostOptions {
    int32_t run = 0;      // --run N; 0: not given
    bool yes = false;     // answer the question yes
    bool dryRun = false;  // show what the re-posting would do, change nothing
    Format format = Format::Text;
};

int runRepost(const RepostOptions& options);

}  // namespace cli
