#pragma once
// gltool-cli's command line: what the user asked for, read from the arguments
// alone (no file, no database), and the help texts.

#include <QDate>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

namespace cli {

// Exit statuses of gltool-cli.
enum Exit : int {
    ExitDone = 0,
    ExitFailure = 1,  // standard error: "error NUMBER: DESCRIPTION"
    ExitUsage = 2,
    ExitRefused = 3,  // not confirmed, or the function lock refused
};

enum class Command { None, Demo, Status, Switch, Unpost, ClearLog };

// What standard output carries: the texts, or one JSON document.
enum class Format { Text, Json };

struct Invocation {
    Command command = Command::None;
    bool help = false;     // --help / -h / help [COMMAND]: print the help of `command` (None: the overview)
    bool version = false;  // --version: print versionText()

    // SESSION (every command but demo)
    QString companyPath;  // --company PATH
    QString propsFile;    // --props-file FILE

    // demo PATH [--vouchers N] [--seed S]
    QString demoPath;
    std::optional<int32_t> vouchers;
    std::optional<uint32_t> seed;
    bool registerInCatalog = false;  // --register: add it to the ledger's account catalog

    // switch [on|off]
    std::optional<bool> switchTo;

    // unpost [--adjust] [--yes], clear-log ... [--yes]
    bool adjust = false;
    bool yes = false;

    // clear-log (--all | --from YYYY-MM-DD --to YYYY-MM-DD)
    bool clearAll = false;
    QDate from;
    QDate to;

    // unpost --dry-run: show what the run would do, change nothing
    bool dryRun = false;
    // clear-log --archive FILE: the removed rows go to the new file FILE first
    QString archivePath;
    // --format text|json (status, switch, unpost, clear-log)
    Format format = Format::Text;
};

struct ParseResult {
    Invocation invocation;
    QString error;  // not empty: a usage error, said in one line
    bool ok() const { return error.isEmpty(); }
};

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

inline constexpr int32_t MaxDemoVouchers = 10'000'000;

}  // namespace cli
