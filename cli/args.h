#pragma once
// gltool-cli's command line: what the user asked for, read from the arguments
// alone (no file, no database), and the help texts. One table holds every
// option (its name, whether it takes a value, the commands it belongs to, its
// help text and where it goes); the parser, the help and the completion's
// check read it. Each command's options are its own struct, in its cmd_ file.
// A new option is a row of the option table (a repeatable one counts its uses
// in `take`); a new command is a row of the command table, a cmd_ file with its
// options struct and run function, a member here and a case in cli.cpp's
// dispatch.

#include "cli/cmd_clearlog.h"
#include "cli/cmd_demo.h"
#include "cli/cmd_repost.h"
#include "cli/cmd_runs.h"
#include "cli/cmd_status.h"
#include "cli/cmd_switch.h"
#include "cli/cmd_unpost.h"
#include "cli/command.h"

#include <QDate>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

namespace cli {

struct Invocation {
    Command command = Command::None;
    bool help = false;     // --help / -h / help [COMMAND]: print the help of `command` (None: the overview)
    bool version = false;  // --version: print versionText()
    SessionOptions session;
    DemoOptions demo;
    StatusOptions status;
    SwitchOptions switchState;
    UnpostOptions unpost;
    ClearLogOptions clearLog;
    RunsOptions runs;
    RepostOptions repost;
};

struct ParseResult {
    Invocation invocation;
    QString error;  // not empty: a usage error, said in one line
    bool ok() const { return error.isEmpty(); }
};

// One row of the option table.
struct Option {
    const char* name;       // "--vouchers"
    const char* alias;      // "-y", or nullptr
    const char* valueName;  // "N": the option takes a value; nullptr: a flag
    CommandSet commands;    // the commands it belongs to; Global: every command, and none
    bool listed;            // shown in the help (a refused spelling is not)
    const char* help;       // one paragraph, wrapped when printed
    // Takes the option's value (the empty text for a flag) into the invocation;
    // gives the usage error, if any. `given` counts earlier uses of the option.
    std::optional<QString> (*take)(Invocation& inv, const QString& value, int given);
};

// The table, in the order the help lists the options.
const std::vector<Option>& options();
// The row of a name or alias, or null.
const Option* findOption(const QString& name);

// One row of the command table.
struct CommandInfo {
    Command command;
    const char* name;
    const char* usage;    // the synopsis lines, each "gltool-cli ..." and ending in a line end
    const char* summary;  // one line for the main help
    const char* help;     // what the command does, already wrapped, ending in a line end
};
const std::vector<CommandInfo>& commands();

// Reads the arguments that follow the program's name.
ParseResult parseArguments(const QStringList& arguments);

// A date written YYYY-MM-DD that exists in the calendar, from 1601-01-01 to
// 9999-12-31 (the range the log-clearing dialog offers); invalid otherwise.
QDate parseDay(const QString& text);

QString commandName(Command c);
// The help text of one command, or of the program for Command::None.
QString helpText(Command c);
// "gltool-cli VERSION\n", the project's version.
QString versionText();

}  // namespace cli
