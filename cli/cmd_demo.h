#pragma once
// gltool-cli demo: a demo company in a new SQLite file, or in the session's
// empty database.

#include "cli/command.h"

#include <QString>
#include <cstdint>
#include <optional>

namespace cli {

inline constexpr int32_t MaxDemoVouchers = 10'000'000;

struct DemoOptions {
    QString path;  // PATH; empty: the session's database
    std::optional<int32_t> vouchers;
    std::optional<uint32_t> seed;
    bool registerInCatalog = false;  // --register: add it to the ledger's account catalog
};

// demo PATH: needs no session.
int runDemo(const DemoOptions& options);
// SESSION demo: fills the session's empty database.
int runSessionDemo(const DemoOptions& options);

}  // namespace cli
