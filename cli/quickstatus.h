#pragma once

// `gltool-cli --company FILE status` answered with SQLite alone, without Qt.

#include <optional>

namespace cli::quick {

// The exit status of `--company FILE status [--format text|json]` answered
// from the file itself; std::nullopt, having written nothing, for every other
// command line and for anything in the file the full program must judge (a
// failure, a lock, a value that is not plain): the full program answers those.
std::optional<int> status(int argc, char** argv);

}  // namespace cli::quick
