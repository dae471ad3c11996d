#pragma once
// gltool-cli clear-log: clears the operation log, wholly or for days.

#include "cli/command.h"
#include "logclear/ClearLog.h"

#include <QDate>
#include <QString>
#include <optional>

namespace cli {

struct ClearLogOptions {
    bool all = false;  // --all
    QDate from;        // --from YYYY-MM-DD
    QDate to;          // --to YYYY-MM-DD
    QString archive;   // --archive FILE: the removed rows go to the new file FILE first
    bool yes = false;
    Format format = Format::Text;

    logclear::Choice choice() const;
};

// Why the options cannot be run, said before any session is opened, or nothing.
std::optional<QString> clearLogUsageError(const ClearLogOptions& options);

int runClearLog(const ClearLogOptions& options);

}  // namespace cli
