#pragma once
// gltool-cli unpost: the de-posting run, or its dry run.

#include "cli/command.h"

#include <QDate>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <utility>

namespace cli {

struct UnpostOptions {
    bool adjust = false;  // the adjusting period's vouchers
    bool yes = false;     // answer the question yes
    bool dryRun = false;  // show what the run would do, change nothing
    Format format = Format::Text;
    // The narrowing: voucher groups by name (--group, repeatable), a number
    // range within the one group (--numbers FIRST-LAST), voucher dates
    // (--from/--to, whole days, both included). None: the whole period.
    QStringList groups;
    std::optional<std::pair<int32_t, int32_t>> numbers;
    QDate from, to;
    QString reason;  // --reason TEXT, kept in the run's log row
};

// Why the unpost options cannot be run, said from the arguments alone, or nothing.
std::optional<QString> unpostUsageError(const UnpostOptions& options);

int runUnpost(const UnpostOptions& options);

}  // namespace cli
