#pragma once
// What every command of gltool-cli shares: the exit statuses, the commands,
// the output format, the session's options.

#include <QString>
#include <cstdint>

namespace cli {

// Exit statuses of gltool-cli.
enum Exit : int {
    ExitDone = 0,
    ExitFailure = 1,  // standard error: "error NUMBER: DESCRIPTION"
    ExitUsage = 2,
    ExitRefused = 3,  // not confirmed, or the function lock refused
};

enum class Command { None, Demo, Status, Switch, Unpost, ClearLog, Runs, Repost };

// A set of commands, one bit each; Global: every command and none.
using CommandSet = uint32_t;
constexpr CommandSet bit(Command c) { return CommandSet(1) << unsigned(c); }
inline constexpr CommandSet Global = ~CommandSet(0);

// What standard output carries: the texts, or one JSON document.
enum class Format { Text, Json };

// SESSION (every command; demo only without PATH)
struct SessionOptions {
    QString companyPath;  // --company PATH
    QString propsFile;    // --props-file FILE
    bool given() const { return !companyPath.isNull() || !propsFile.isNull(); }
};

// Failure numbers of gltool-cli's own failures.
inline constexpr int32_t FileNotFound = 53;
inline constexpr int32_t BadFileName = 52;
inline constexpr int32_t NoAdministrator = 5;

}  // namespace cli
