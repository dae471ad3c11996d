/*
 * Turns the words of a command line into one Invocation, or into the text of the first mistake,
 * and builds the help from the same two tables, kOptions and kCommands. parseArguments goes over
 * the words twice: first for the command word, then to hand each option's value to the `take`
 * function of its table row. That order matters, because rows shared by several commands pick the
 * place they store to by inv.command. A `take` answers nothing when it took the value and an error
 * text when it did not. Rules between options are tested last, when all words are read.
 */
#include "cli/args.h"

#include "ledger/voucherupdate.h"

#include <QRegularExpression>

namespace cli {

namespace {

using Taken = std::optional<QString>;

// A paragraph without line ends that helpText lays out with wrap(). The pieces join into one
// string, so each piece but the last must end in a blank, or two words would run together.
const char kSessionText[] =
    "The property string is never taken from an argument: the arguments of a program are visible to every user "
    "of the machine, and the string may carry a password. With --company the user is the one named by $USER when "
    "that user is an administrator of the company, otherwise the company's first administrator.";

const char kFormatText[] =
    "--format text|json (after the command): text is the default; json makes standard output one JSON document "
    "(UTF-8, ending in a line end). Failures stay on standard error as \"error NUMBER: DESCRIPTION\", and the "
    "exit statuses are the same.";

const char kExitText[] =
    "Exit status: 0 done, 1 failure (standard error: \"error NUMBER: DESCRIPTION\"), 2 usage, 3 not confirmed or "
    "refused (no --yes and no terminal, an answer of no, the function lock held by another run), 130 interrupted "
    "by SIGINT (Ctrl-C), 143 ended by SIGTERM; an interrupted job is rolled back. A job whose output cannot be "
    "written after it was done exits 1 and says that the job was done.";

// Reads a whole number without a sign and stores it only when it lies from min to max; on false
// `out` keeps its old value. Ten digits at most are admitted, which a qint64 always holds, so a
// number too large for its target fails the range test instead of wrapping. Leading zeros count as
// digits: "00000000005", eleven of them, is refused although its value is 5.
bool parseInteger(const QString& text, qint64 min, qint64 max, qint64& out) {
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,10}$"));
    if (!digits.match(text).hasMatch()) return false;
    bool ok = false;
    const qint64 v = text.toLongLong(&ok);
    if (!ok || v < min || v > max) return false;
    out = v;
    return true;
}

// A file name, given once.
Taken file(QString& target, const char* option, const QString& value, int given) {
    // Refuses both `--archive=` and an empty word, so a stored name is never empty. parseArguments
    // depends on this when it tells an option that was not given by its null string.
    if (value.isEmpty()) return QStringLiteral("%1 needs a file").arg(QLatin1String(option));
    // `given` is how often the option stood earlier on the command line, so it is 0 the first
    // time.
    if (given > 0) return QStringLiteral("%1 given twice").arg(QLatin1String(option));
    target = value;
    return std::nullopt;
}

// Stores the format only when the word is exactly "text" or "json"; the comparison minds case, so
// "JSON" is refused. On an error the target keeps its default.
Taken format(Format& target, const QString& value, int given) {
    if (given > 0) return QStringLiteral("--format given twice");
    if (value == QLatin1String("text"))
        target = Format::Text;
    else if (value == QLatin1String("json"))
        target = Format::Json;
    else
        return QStringLiteral("--format takes text or json, not \"%1\"").arg(value);
    return std::nullopt;
}

// Stores a day that parseDay accepts. The target changes only on success, so an invalid QDate goes
// on meaning "not given", which the tests of clear-log in parseArguments use. The value is tested
// before the repetition: a second --from with 2024-02-30 is reported as no day, not as given
// twice.
Taken day(QDate& target, const char* option, const QString& value, int given) {
    const QDate d = parseDay(value);
    if (!d.isValid())
        return QStringLiteral("%1: \"%2\" is no day (YYYY-MM-DD, from 1601-01-01 to 9999-12-31)")
            .arg(QLatin1String(option), value);
    if (given > 0) return QStringLiteral("%1 given twice").arg(QLatin1String(option));
    target = d;
    return std::nullopt;
}

// Leaves its value unnamed and unused, so a password in it cannot get into the message. It must
// always return a text: parseArguments dereferences the result for rows that are not listed,
// without testing it.
Taken refusedProps(Invocation&, const QString&, int) {
    return QStringLiteral(
        "the property string is never taken from an argument (every user of the machine can read them): use "
        "--props-file FILE or GLTOOL_PROPS");
}

constexpr CommandSet kDemo = bit(Command::Demo);
constexpr CommandSet kUnpost = bit(Command::Unpost);
constexpr CommandSet kClearLog = bit(Command::ClearLog);
constexpr CommandSet kRuns = bit(Command::Runs);
constexpr CommandSet kRepost = bit(Command::Repost);
// The commands that take --format. The switch in that option's row needs a case that stores the
// format for each of them, so a command added here must be added there too.
constexpr CommandSet kOutput = bit(Command::Status) | bit(Command::Switch) | kUnpost | kClearLog | kRuns | kRepost;

// A run's number, given once.
Taken runNumber(int32_t& target, const char* option, const QString& value, int given) {
    // The range starts at 1, which leaves 0 free to mean that no --run was given; parseArguments
    // tests for that 0. The upper end is the largest int32_t, so the cast below loses nothing:
    // 2147483648 is refused, not turned negative.
    qint64 n = 0;
    if (!parseInteger(value, 1, 2147483647LL, n))
        return QStringLiteral("%1 needs a run's number (a whole number from 1)").arg(QLatin1String(option));
    if (given > 0) return QStringLiteral("%1 given twice").arg(QLatin1String(option));
    target = static_cast<int32_t>(n);
    return std::nullopt;
}

// The option table. A row's `take` stores its value in the invocation; an
// option of several commands stores it in the options of the one given.
const std::vector<Option> kOptions = {
    {"--company", nullptr, "PATH", Global, true,
     "an SQLite company file; the session is made for it, as the company's administrator (see below)",
     [](Invocation& inv, const QString& v, int n) { return file(inv.session.companyPath, "--company", v, n); }},
    {"--props-file", nullptr, "FILE", Global, true, "a file whose text is the property string of a login",
     [](Invocation& inv, const QString& v, int n) { return file(inv.session.propsFile, "--props-file", v, n); }},
    {"--help", "-h", nullptr, Global, true, "print the help (of the command, after one) and end",
     [](Invocation& inv, const QString&, int) -> Taken {
         // Only noted here: the remaining words are still parsed, so `--help --nope` fails with
         // the unknown option. What help does skip are the tests for a missing command and for
         // options that need each other.
         inv.help = true;
         return std::nullopt;
     }},
    {"--version", nullptr, nullptr, Global, true, "print the version and end",
     [](Invocation& inv, const QString&, int) -> Taken {
         inv.version = true;
         return std::nullopt;
     }},
    // Refused spellings: their value is no command word.
    {"--props", nullptr, "STRING", Global, false, "", refusedProps},
    {"--props-string", nullptr, "STRING", Global, false, "", refusedProps},
    {"--property-string", nullptr, "STRING", Global, false, "", refusedProps},

    {"--vouchers", nullptr, "N", kDemo, true, "how many vouchers (0 to 10000000)",
     [](Invocation& inv, const QString& v, int) -> Taken {
         // The count of earlier uses is ignored in this row, so a repeated option replaces the
         // value: `--vouchers 5 --vouchers 7` asks for 7.
         qint64 n = 0;
         if (!parseInteger(v, 0, MaxDemoVouchers, n))
             return QStringLiteral("--vouchers needs a whole number from 0 to %1").arg(MaxDemoVouchers);
         inv.demo.vouchers = static_cast<int32_t>(n);
         return std::nullopt;
     }},
    {"--seed", nullptr, "S", kDemo, true, "the seed of the random data (0 to 4294967295)",
     [](Invocation& inv, const QString& v, int) -> Taken {
         qint64 n = 0;
         if (!parseInteger(v, 0, 4294967295LL, n))
             return QStringLiteral("--seed needs a whole number from 0 to 4294967295");
         // The range is that of a uint32_t, so the cast keeps the value. Its largest number,
         // 4294967295, has ten digits, just as many as parseInteger admits.
         inv.demo.seed = static_cast<uint32_t>(n);
         return std::nullopt;
     }},
    {"--register", nullptr, nullptr, kDemo, true,
     "add the company to the ledger's account catalog (the login dialog's list), under the file's name without "
     "its extension; a name the catalog holds already is refused",
     [](Invocation& inv, const QString&, int) -> Taken {
         // Whether a PATH came with it is tested at the end of parseArguments, since PATH may
         // stand after this option.
         inv.demo.registerInCatalog = true;
         return std::nullopt;
     }},

    {"--adjust", nullptr, nullptr, kUnpost, true, "the vouchers of the current year's adjusting period instead",
     [](Invocation& inv, const QString&, int) -> Taken {
         inv.unpost.adjust = true;
         return std::nullopt;
     }},
    {"--all", nullptr, nullptr, kClearLog, true, "every entry",
     [](Invocation& inv, const QString&, int) -> Taken {
         inv.clearLog.all = true;
         return std::nullopt;
     }},
    {"--from", nullptr, "DAY", kClearLog | kUnpost, true,
     "with --to: a range of days, both included (YYYY-MM-DD; --from after --to is a usage error); clear-log takes "
     "the entries from DAY's midnight up to and including the midnight that ends the --to day, unpost the "
     "vouchers dated from DAY to the --to day",
     [](Invocation& inv, const QString& v, int n) {
         // One row serves two commands with separate options. inv.command is final by now, even
         // when --from stands before the command word, and parseArguments lets only unpost and
         // clear-log get here, so the other branch is surely clear-log's.
         return day(inv.command == Command::Unpost ? inv.unpost.from : inv.clearLog.from, "--from", v, n);
     }},
    {"--to", nullptr, "DAY", kClearLog | kUnpost, true, "the last day of the range (YYYY-MM-DD)",
     [](Invocation& inv, const QString& v, int n) {
         return day(inv.command == Command::Unpost ? inv.unpost.to : inv.clearLog.to, "--to", v, n);
     }},
    {"--group", nullptr, "NAME", kUnpost, true,
     "only the vouchers of the voucher group NAME (its name as the ledger lists it); may be given again for "
     "more groups; a name no group has is a usage error",
     [](Invocation& inv, const QString& v, int) -> Taken {
         if (v.isEmpty()) return QStringLiteral("--group needs a voucher group's name");
         // An exact repeat is dropped, so `--group A --group A` counts as one group, and the names
         // stay in the order they were first given.
         if (!inv.unpost.groups.contains(v)) inv.unpost.groups << v;
         return std::nullopt;
     }},
    {"--numbers", nullptr, "FIRST-LAST", kUnpost, true,
     "only the vouchers numbered from FIRST to LAST, both included, of the one group given by --group",
     [](Invocation& inv, const QString& v, int given) -> Taken {
         static const QRegularExpression form(QStringLiteral("^([0-9]{1,10})-([0-9]{1,10})$"));
         const auto m = form.match(v);
         qint64 first = 0, last = 0;
         // The pattern must be tested first, as the captures mean something only after a match. It
         // admits ten digits, more than an int32_t can hold, so both ends still go through the
         // range test: "1-3000000000" has the right form and is refused here.
         if (!m.hasMatch() || !parseInteger(m.captured(1), 0, INT32_MAX, first) ||
             !parseInteger(m.captured(2), 0, INT32_MAX, last))
             return QStringLiteral("--numbers takes FIRST-LAST, two whole numbers from 0 to %1, not \"%2\"")
                 .arg(INT32_MAX)
                 .arg(v);
         // Equal ends pass and mean a single number: "7-7" is the range of 7 alone, while "12-5"
         // is refused.
         if (first > last)
             return QStringLiteral("--numbers %1 is reversed: %2 is after %3").arg(v).arg(first).arg(last);
         if (given > 0) return QStringLiteral("--numbers given twice");
         inv.unpost.numbers = std::pair{int32_t(first), int32_t(last)};
         return std::nullopt;
     }},
    {"--reason", nullptr, "TEXT", kUnpost, true,
     "why the run is made, kept in the run's log row (up to 200 characters, on one line)",
     [](Invocation& inv, const QString& v, int given) -> Taken {
         // Trimming serves only this test, so that blanks alone are no reason; the text is stored
         // below as it was given, with any blanks at its ends.
         if (v.trimmed().isEmpty()) return QStringLiteral("--reason needs a text");
         if (given > 0) return QStringLiteral("--reason given twice");
         // The ledger's own check decides what a reason may be, so the rule is not repeated here;
         // its text is passed on with the option's name before it.
         if (const auto why = ledger::reasonProblem(v)) return QStringLiteral("--reason: %1").arg(*why);
         inv.unpost.reason = v;
         return std::nullopt;
     }},
    {"--archive", nullptr, "FILE", kClearLog, true,
     "first write the entries that are removed to the new file FILE (CSV, UTF-8, mode 0600, header "
     "FDate,FUserID,FFunctionID,FDescription,FMachineName), read in the transaction that removes them; an "
     "existing FILE is refused (exit 2); when FILE cannot be written whole, nothing is removed and no FILE is left",
     [](Invocation& inv, const QString& v, int n) { return file(inv.clearLog.archive, "--archive", v, n); }},
    {"--show", nullptr, "N", kRuns, true,
     "print the report of run N again, as the run printed it (with --format json, the run's document of "
     "unpost with \"run\": N); an unknown run is a failure (exit 1)",
     [](Invocation& inv, const QString& v, int n) -> Taken {
         // Read into a local first, so inv.runs.show is set only once the number has been
         // accepted.
         int32_t run = 0;
         if (const Taken error = runNumber(run, "--show", v, n)) return error;
         inv.runs.show = run;
         return std::nullopt;
     }},
    {"--run", nullptr, "N", kRepost, true, "the de-posting run to put back, by its number (see the runs command)",
     [](Invocation& inv, const QString& v, int n) { return runNumber(inv.repost.run, "--run", v, n); }},
    {"--yes", "-y", nullptr, kUnpost | kClearLog | kRepost, true,
     "answer the question yes; without it the question is asked on the terminal, and with no terminal nothing is "
     "done (exit 3)",
     [](Invocation& inv, const QString&, int) -> Taken {
         (inv.command == Command::Unpost   ? inv.unpost.yes
          : inv.command == Command::Repost ? inv.repost.yes
                                           : inv.clearLog.yes) = true;
         // The last branch above stands for clear-log without naming it. That holds as long as
         // this row belongs to just these three commands; a fourth one would need a branch of its
         // own.
         return std::nullopt;
     }},
    {"--dry-run", nullptr, nullptr, kUnpost | kRepost, true,
     "change nothing: read what the run would take, in one read transaction, without the function lock and "
     "without asking, print the report the run would print now, then a line saying that nothing was changed "
     "(exit 0)",
     [](Invocation& inv, const QString&, int) -> Taken {
         (inv.command == Command::Repost ? inv.repost.dryRun : inv.unpost.dryRun) = true;
         // Giving --yes as well is refused in parseArguments after all words are read, so the
         // order of the two does not matter.
         return std::nullopt;
     }},
    {"--format", nullptr, "text|json", kOutput, true,
     "text (the default) or json: standard output is one JSON document (see above)",
     [](Invocation& inv, const QString& v, int n) -> Taken {
         // Each command keeps a format of its own, so the one to set is chosen by the command,
         // which the first pass of parseArguments has already found.
         switch (inv.command) {
         case Command::Status: return format(inv.status.format, v, n);
         case Command::Switch: return format(inv.switchState.format, v, n);
         case Command::Unpost: return format(inv.unpost.format, v, n);
         case Command::ClearLog: return format(inv.clearLog.format, v, n);
         case Command::Runs: return format(inv.runs.format, v, n);
         case Command::Repost: return format(inv.repost.format, v, n);
         // Neither is in kOutput, so parseArguments refuses the option before it gets here. They
         // are named instead of covered by a default, so that a compiler warning about unhandled
         // values can point at a command added later.
         case Command::Demo:
         case Command::None: break;
         }
         return std::nullopt;
     }},
};

// The order of the rows is the order of the commands in the general help and in the messages
// commandList builds. In a usage text each line ends in a line end, and a leading blank marks a
// line that continues the one above; usageLines relies on both. The long help is printed as it
// stands, not wrapped, so its line breaks are set by hand.
const std::vector<CommandInfo> kCommands = {
    {Command::Demo, "demo",
     "gltool-cli demo PATH [--vouchers N] [--seed S] [--register]\n"
     "gltool-cli SESSION demo [--vouchers N] [--seed S]\n",
     "create a demo company (a new SQLite file, or the session's empty database)",
     "Creates a demo company in the new SQLite file PATH: users, voucher groups,\n"
     "accounts, N vouchers of the current period and of the adjusting period, some\n"
     "posted, and a filled operation log. An existing file is refused and left as it\n"
     "is. Without PATH it fills the session's database (a server's, for example)\n"
     "instead, in one transaction; a database that holds a table of a company is\n"
     "refused and left as it is. The session's user is the company's administrator.\n"
     "The same seed S gives the same company. Prints what it made, one\n"
     "\"key: value\" line each (posted: of the current period; written-off: of those,\n"
     "the ones a de-posting run cannot de-post).\n"},
    {Command::Status, "status", "gltool-cli [SESSION] status [--format json]\n", "print the company's state",
     "Prints the state of the company, one \"key: value\" line each, in this order:\n"
     "  company           the company's name\n"
     "  year, period      the ledger's current year and period\n"
     "  switch            enabled or disabled (de-posting)\n"
     "  posted            posted vouchers of the current period\n"
     "  posted-adjusting  posted vouchers of the current year's adjusting period\n"
     "  log-entries       entries of the operation log\n"
     "With --format json, one JSON document instead: {\"company\", \"year\", \"period\",\n"
     "\"switch\": \"enabled\"|\"disabled\", \"posted\", \"postedAdjusting\", \"logEntries\"}.\n"},
    {Command::Switch, "switch", "gltool-cli [SESSION] switch [on|off] [--format json]\n",
     "print or set the de-posting switch",
     "Prints the ledger's de-posting switch: enabled or disabled. With on or off it\n"
     "first sets the switch to that state, through the same toggle as the tools\n"
     "window's button, in one transaction: exactly one setting row, and the access\n"
     "right present once (on) or absent (off), whatever rows were there before. Then\n"
     "it prints the value read back. With --format json, one JSON document instead:\n"
     "{\"switch\": \"enabled\"|\"disabled\"}.\n"},
    {Command::Unpost, "unpost",
     "gltool-cli [SESSION] unpost [--adjust] [--group NAME]... [--numbers FIRST-LAST]\n"
     " [--from YYYY-MM-DD --to YYYY-MM-DD] [--reason TEXT]\n"
     " [--yes | --dry-run] [--format json]\n",
     "de-post the posted vouchers of the current period",
     "De-posts every posted voucher of the current period in one run, under the\n"
     "function lock, and prints the report of the run on standard output exactly as\n"
     "built (lines end in CR LF), or the message that there was nothing to de-post.\n"
     "--group, --numbers and --from/--to narrow the run to the posted vouchers of\n"
     "the period (or of the adjusting period) that match all of them; nothing\n"
     "outside the period is ever taken. --numbers needs exactly one --group; an\n"
     "unknown group, --numbers without exactly one --group, a reversed range or one\n"
     "end of a date range alone is a usage error (exit 2) and changes nothing.\n"
     "On a terminal, standard error shows that the run is working and how long it\n"
     "has taken. Another run holding the function lock: exit 3, nothing changed.\n"
     "With --format json, one JSON document instead of the report: {\"year\",\n"
     "\"period\", \"adjust\", \"dryRun\", \"dePosted\": [...], \"kept\": [...], \"counts\":\n"
     "{\"dePosted\", \"kept\"}, \"selection\": {\"groups\": [NAME...], \"numbers\": [FIRST,\n"
     "LAST] or null, \"from\": DAY or null, \"to\": DAY or null}}; each voucher {\"id\",\n"
     "\"group\", \"number\", \"year\", \"period\"}, a kept one with \"reason\":\n"
     "\"written-off\", both lists in the report's order.\n"},
    {Command::ClearLog, "clear-log",
     "gltool-cli [SESSION] clear-log (--all | --from YYYY-MM-DD --to YYYY-MM-DD)\n"
     " [--archive FILE] [--yes] [--format json]\n",
     "clear the operation log, wholly or for a range of days",
     "Clears the operation log, through the same statement as the tools window's\n"
     "log-clearing dialog. After the success message it prints how many entries were\n"
     "removed. A day that does not exist in the calendar, or a --from day after the\n"
     "--to day, is a usage error (exit 2) and removes nothing. Export a backup of the\n"
     "log before clearing it, or let --archive make one. With --format json, one JSON\n"
     "document: {\"removed\": N, \"archive\": PATH or null}.\n"},
    {Command::Runs, "runs", "gltool-cli [SESSION] runs [--show N] [--format json]\n",
     "list the de-posting runs, or print one run's report again",
     "Lists the de-posting runs the company's journal of runs holds, newest first,\n"
     "one line each: its number, time, user, year and period (or the year's\n"
     "adjusting period), how many vouchers it de-posted and kept, when it was\n"
     "re-posted, and its reason. A run that de-posted nothing is not recorded. With\n"
     "--format json, one JSON document: an array of {\"run\", \"date\", \"user\",\n"
     "\"year\", \"period\", \"adjust\", \"dePosted\", \"kept\", \"reason\", \"reposted\"}\n"
     "(\"reason\" and \"reposted\" null or a text; times YYYY-MM-DDTHH:MM:SS). With\n"
     "--show N, the report of run N again, exactly as the run printed it, from the\n"
     "journal and with the group names of the run's time.\n"},
    {Command::Repost, "repost", "gltool-cli [SESSION] repost --run N [--yes | --dry-run] [--format json]\n",
     "put back the vouchers of a de-posting run",
     "Puts back the vouchers de-posting run N took that are unchanged since the run:\n"
     "still unposted, in the run's year, period and adjusting flag, with the same\n"
     "entries. Each gets its posting and its poster back, and its entries go back\n"
     "into the balances, in one transaction under the de-posting run's function\n"
     "lock; nothing else changes. The others stay as they are and are listed with\n"
     "their reason: changed, posted (again) or gone (deleted). The question names\n"
     "the company, the run's period and the counts. A run is re-posted once; a\n"
     "second repost of it fails (exit 1), as does an unknown run. Prints a report in\n"
     "the form of the run's (lines end in CR LF). With --format json, one JSON\n"
     "document: {\"run\", \"dryRun\", \"reposted\": [{\"id\", \"group\", \"number\",\n"
     "\"year\", \"period\"}], \"kept\": [{\"id\", \"group\", \"number\", \"reason\"}],\n"
     "\"counts\": {\"reposted\", \"kept\"}}.\n"},
};

// Returns a pointer into the constant table, which stays valid while the program runs, or null for
// Command::None, which has no row. helpText uses that null to choose the general help.
const CommandInfo* commandInfo(Command c) {
    for (const CommandInfo& info : kCommands)
        if (info.command == c) return &info;
    return nullptr;
}

// The name must match exactly, case included: "Status" is no command. "help" has no row either;
// parseArguments treats that word itself.
std::optional<Command> commandFromName(const QString& name) {
    for (const CommandInfo& info : kCommands)
        if (name == QLatin1String(info.name)) return info.command;
    return std::nullopt;
}

// "the demo command", "the unpost and clear-log commands", "the a, b and c commands".
QString commandList(CommandSet set) {
    // The names come in the order of kCommands, whatever order the set was put together in. The
    // set must hold at least one command of the table, because takeLast below needs an element;
    // parseArguments keeps to this by testing for Global before it asks for the list.
    QStringList names;
    for (const CommandInfo& info : kCommands)
        if (set & bit(info.command)) names << QLatin1String(info.name);
    if (names.size() == 1) return QStringLiteral("the %1 command").arg(names.first());
    // The last name is set apart for the "and": unpost, clear-log and repost become "the unpost,
    // clear-log and repost commands".
    const QString last = names.takeLast();
    return QStringLiteral("the %1 and %2 commands").arg(names.join(QStringLiteral(", ")), last);
}

// `text` in lines of at most `width` characters, every line but the first
// indented by `indent` spaces; each line ends in a line end.
QString wrap(const QString& text, int indent, int firstColumn, int width = 79) {
    // `firstColumn` is where the caller's own text already ends on the first line; it counts
    // towards the width but is not written here. An empty text gives a bare line end.
    QString out;
    int column = firstColumn;
    bool lineStart = true;
    for (const QString& word : text.split(u' ', Qt::SkipEmptyParts)) {
        // The 1 is the blank before the word. At column 70 with a width of 79, a word of 8 letters
        // still fits (70 + 1 + 8 = 79) and one of 9 goes to the next line. A word at the start of
        // a line is never moved, so one longer than the width stays whole and sticks out, with no
        // empty line before it.
        if (!lineStart && column + 1 + word.size() > width) {
            out += u'\n' + QString(indent, u' ');
            column = indent;
            lineStart = true;
        }
        if (!lineStart) {
            out += u' ';
            ++column;
        }
        out += word;
        column += int(word.size());
        lineStart = false;
    }
    return out + u'\n';
}

// One option's lines of the help: "  --name VALUE, -a   text".
QString optionLines(const Option& o) {
    QString head = QStringLiteral("  ") + QLatin1String(o.name);
    if (o.valueName) head += u' ' + QLatin1String(o.valueName);
    if (o.alias) head += QStringLiteral(", ") + QLatin1String(o.alias);
    constexpr int column = 22;
    // At least two blanks must part the option from its text, or the text starts on a line of its
    // own. "  --format text|json" has 20 characters, so 22 is not over the limit and two blanks
    // follow; "  --numbers FIRST-LAST" has 22, so its text goes below, indented to column 22.
    if (head.size() + 2 > column)
        return head + u'\n' + QString(column, u' ') + wrap(QLatin1String(o.help), column, column);
    return head + QString(column - int(head.size()), u' ') + wrap(QLatin1String(o.help), column, column);
}

// The synopsis lines of a command, the first after `first`, the others after
// as many spaces; a continued line (starting with a space) stands under the
// command's name.
QString usageLines(const CommandInfo& info, const QString& first) {
    QString out;
    const QString lead(first.size(), u' ');
    bool firstLine = true;
    for (const QString& l : QString::fromLatin1(info.usage).split(u'\n', Qt::SkipEmptyParts)) {
        out += firstLine ? first : lead;
        // Tested before trimmed() takes the marking blank away. After "Usage: " (7 characters) a
        // continued line of unpost starts at column 28, right below the word "unpost".
        if (l.startsWith(u' ')) out += QString(21, u' ');  // "gltool-cli [SESSION] "
        out += l.trimmed() + u'\n';
        firstLine = false;
    }
    return out;
}

}  // namespace

const std::vector<Option>& options() { return kOptions; }
const std::vector<CommandInfo>& commands() { return kCommands; }

// Finds an option by its long name or its alias; the name must come without "=value". Both
// spellings give the same row, and parseArguments counts uses by the row's address, so --yes and
// -y count as one option.
const Option* findOption(const QString& name) {
    for (const Option& o : kOptions)
        if (name == QLatin1String(o.name) || (o.alias && name == QLatin1String(o.alias))) return &o;
    return nullptr;
}

// Gives an invalid QDate for whatever is not accepted, so callers need only isValid(). The pattern
// insists on four, two and two digits, which refuses "2024-1-5"; the calendar is left to QDate,
// which makes 2024-02-30 invalid although its form is right. The range then refuses days before
// 1601, such as 1600-12-31.
QDate parseDay(const QString& text) {
    static const QRegularExpression form(QStringLiteral("^([0-9]{4})-([0-9]{2})-([0-9]{2})$"));
    const auto m = form.match(text);
    if (!m.hasMatch()) return {};
    const QDate d(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    if (!d.isValid() || d < QDate(1601, 1, 1) || d > QDate(9999, 12, 31)) return {};
    return d;
}

// Empty for Command::None, which has no row in kCommands.
QString commandName(Command c) {
    const CommandInfo* info = commandInfo(c);
    return info ? QLatin1String(info->name) : QString();
}

// Stops at the first mistake: `error` then holds its text, and the invocation holds whatever was
// stored up to that word, so it is of use only when there is no error.
ParseResult parseArguments(const QStringList& arguments) {
    ParseResult r;
    Invocation& inv = r.invocation;
    QStringList positional;  // words after the command
    // How often each option was met so far, by its row in kOptions; the rows never move, so their
    // addresses can serve as keys.
    QHash<const Option*, int> given;

    auto fail = [&](const QString& msg) {
        r.error = msg;
        return r;
    };
    // A lone "-" counts as an ordinary word. "--" counts as an option, so the first pass steps
    // over it and the second refuses it.
    auto isOption = [](const QString& a) { return a.startsWith(QLatin1Char('-')) && a != QLatin1String("-"); };

    // The command word first, so options may stand before or after it: the
    // first word that is no option and no option's value ("help" may precede it).
    int commandAt = -1;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        if (isOption(a)) {
            // A word with "=" carries its value in itself, so nothing after it is skipped.
            // Otherwise the value's word is stepped over: in `--company a.db status` the file name
            // is not mistaken for a command. An unknown option is passed by here and reported in
            // the second pass.
            const Option* o = a.contains(QLatin1Char('=')) ? nullptr : findOption(a);
            if (o && o->valueName) ++i;
            continue;
        }
        // Only the first "help" is taken this way; a second one before a command falls through and
        // is reported as an unknown command.
        if (a == QLatin1String("help") && !inv.help) {
            inv.help = true;
            continue;
        }
        const auto c = commandFromName(a);
        if (!c) return fail(QStringLiteral("unknown command \"%1\"").arg(a));
        inv.command = *c;
        commandAt = i;
        break;
    }
    // Kept apart from inv.help, which --help can set during the second pass too. This one says
    // that the bare word "help" was met and has still to be passed over.
    bool helpWord = inv.help;

    for (int i = 0; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        // The command is skipped by its position, not its text, so in `demo demo` the second word
        // is the PATH.
        if (i == commandAt) continue;
        if (!isOption(a)) {
            // Passes over the one "help" that stood before the command. After the command it is a
            // word like others: `demo help` asks for a company file named "help".
            if (helpWord && a == QLatin1String("help") && (commandAt < 0 || i < commandAt)) {
                helpWord = false;
                continue;
            }
            positional << a;
            continue;
        }
        if (a == QLatin1String("--")) return fail(QStringLiteral("unexpected \"--\""));

        // Splits at the first "=", so `--reason=a=b` gives the value "a=b".
        const int eq = a.indexOf(QLatin1Char('='));
        const QString name = eq < 0 ? a : a.left(eq);
        const Option* o = findOption(name);
        if (!o) return fail(QStringLiteral("unknown option %1").arg(name));
        // Global is tested by itself before the bits of the commands are looked at. For `clear-log
        // --adjust` the message is "--adjust belongs to the unpost command".
        if (o->commands != Global && !(o->commands & bit(inv.command)))
            return fail(QStringLiteral("%1 belongs to %2").arg(name, commandList(o->commands)));
        // A refused spelling says why, whatever follows it.
        if (!o->listed) return fail(*o->take(inv, QString(), 0));
        QString value;
        // The following word is taken as the value even when it starts with "-", just as the first
        // pass skipped it; the two must agree, or the command word would be looked for in a
        // different place. In `--from --to` the word "--to" is therefore the value of --from and
        // fails as no day.
        if (o->valueName) {
            if (eq >= 0)
                value = a.mid(eq + 1);
            else if (i + 1 < arguments.size())
                value = arguments[++i];
            else
                return fail(QStringLiteral("%1 needs a value").arg(name));
        } else if (eq >= 0) {
            return fail(QStringLiteral("%1 takes no value").arg(name));
        }
        // The count goes in as it was before this use, 0 for the first, because a missing key
        // starts at 0 and the increment follows the read.
        if (const Taken error = o->take(inv, value, given[o]++)) return fail(*error);
    }

    if (inv.help) return r;  // the help wins over whatever else is missing
    // Tested after help, so `--help --version` gives the help. Neither of them needs a command,
    // hence the test for one comes next.
    if (inv.version) return r;
    if (inv.command == Command::None) return fail(QStringLiteral("no command given"));

    // A null string means that the option was not given; file() never stores an empty one. Having
    // neither is no error here, as the property string may come from GLTOOL_PROPS.
    const SessionOptions& session = inv.session;
    if (!session.companyPath.isNull() && !session.propsFile.isNull())
        return fail(QStringLiteral("give either --company or --props-file, not both"));

    switch (inv.command) {
    case Command::Demo:
        // demo PATH makes a new SQLite file; without PATH it fills the session's empty database.
        if (session.given() && !positional.isEmpty())
            return fail(QStringLiteral("demo takes either PATH (a new company file) or a session, not both"));
        // Besides a second word this refuses `demo ""`, so a PATH that is stored is never empty.
        if (positional.size() > 1 || (positional.size() == 1 && positional.first().isEmpty()))
            return fail(QStringLiteral("demo needs exactly one PATH"));
        if (positional.isEmpty() && inv.demo.registerInCatalog)
            return fail(QStringLiteral("--register belongs to demo PATH"));
        if (!positional.isEmpty()) inv.demo.path = positional.first();
        break;
    case Command::Status:
        if (!positional.isEmpty()) return fail(QStringLiteral("unexpected \"%1\"").arg(positional.first()));
        break;
    case Command::Unpost:
        if (!positional.isEmpty()) return fail(QStringLiteral("unexpected \"%1\"").arg(positional.first()));
        if (inv.unpost.dryRun && inv.unpost.yes)
            return fail(QStringLiteral("give either --yes or --dry-run: a dry run asks nothing and changes nothing"));
        // --group, --numbers and both ends of the range may come in any order, so the rules
        // between them can be tested only now, with all words read.
        if (const auto why = unpostUsageError(inv.unpost)) return fail(*why);
        break;
    case Command::Runs:
        if (!positional.isEmpty()) return fail(QStringLiteral("unexpected \"%1\"").arg(positional.first()));
        break;
    case Command::Repost:
        if (!positional.isEmpty()) return fail(QStringLiteral("unexpected \"%1\"").arg(positional.first()));
        // 0 can only mean that --run is missing, because runNumber accepts numbers from 1.
        if (inv.repost.run == 0) return fail(QStringLiteral("repost needs --run N, the number of a de-posting run"));
        if (inv.repost.dryRun && inv.repost.yes)
            return fail(QStringLiteral("give either --yes or --dry-run: a dry run asks nothing and changes nothing"));
        break;
    case Command::Switch:
        if (positional.size() > 1) return fail(QStringLiteral("unexpected \"%1\"").arg(positional[1]));
        // Without a word `to` stays as it was, and the command only prints the switch.
        if (positional.size() == 1) {
            if (positional[0] == QLatin1String("on"))
                inv.switchState.to = true;
            else if (positional[0] == QLatin1String("off"))
                inv.switchState.to = false;
            else
                return fail(QStringLiteral("switch takes on or off, not \"%1\"").arg(positional[0]));
        }
        break;
    case Command::ClearLog: {
        if (!positional.isEmpty()) return fail(QStringLiteral("unexpected \"%1\"").arg(positional.first()));
        const ClearLogOptions& c = inv.clearLog;
        // True when either end was given: day() stores valid days only, so an invalid one means a
        // missing option. `--from 2024-01-01` alone thus gets past the test against --all, as
        // there is no --all, and fails the next one for want of --to.
        const bool range = c.from.isValid() || c.to.isValid();
        if (c.all && range) return fail(QStringLiteral("give either --all or --from/--to"));
        if (!c.all && !(c.from.isValid() && c.to.isValid()))
            return fail(QStringLiteral("clear-log needs --all, or both --from and --to"));
        break;
    }
    // Already turned away above with "no command given"; it stands here so that the switch names
    // every command.
    case Command::None: break;
    }
    return r;
}

// GLTOOL_VERSION must be a macro that gives a string literal, since it is joined to the literals
// beside it at compile time.
QString versionText() { return QStringLiteral("gltool-cli " GLTOOL_VERSION "\n"); }

// Gives the help of one command when `c` has a row in kCommands, else the general help. A
// command's help lists only the options bound to it; those of every command are left to the
// general help, to which its last lines point.
QString helpText(Command c) {
    if (const CommandInfo* info = commandInfo(c)) {
        QString text = usageLines(*info, QStringLiteral("Usage: "));
        text += u'\n' + QString::fromLatin1(info->help) + QStringLiteral("\nOptions:\n");
        for (const Option& o : kOptions)
            if (o.listed && o.commands != Global && (o.commands & bit(c))) text += optionLines(o);
        return text + QStringLiteral(
                          "\nSESSION, --help, the JSON output and the exit statuses: see\n"
                          "gltool-cli --help\n");
    }
    QString text = QStringLiteral(
        "gltool-cli: the administrator's ledger tool without a display.\n"
        "\n"
        "Usage:\n");
    for (const CommandInfo& info : kCommands) text += usageLines(info, QStringLiteral("  "));
    text += QStringLiteral(
        "  gltool-cli COMMAND --help\n"
        "  gltool-cli --version\n"
        "\n"
        "Commands:\n");
    // The negative width pads the name on its right to 12 characters, so the summaries line up; a
    // name of 12 letters or more would run into its summary.
    for (const CommandInfo& info : kCommands)
        text += QStringLiteral("  %1").arg(QLatin1String(info.name), -12) + QLatin1String(info.summary) + u'\n';
    text += QStringLiteral("\nSESSION (every command; demo only without PATH), one of:\n");
    // Options of every command are sorted by whether they take a value: those that do are shown as
    // ways to give the session, the others further down. A new option of every command that takes
    // a value would thus appear under SESSION. Refused spellings are not listed and appear in
    // neither place.
    for (const Option& o : kOptions)
        if (o.listed && o.commands == Global && o.valueName) text += optionLines(o);
    // The environment variable has no row in kOptions, so its lines are laid out by hand, with the
    // text at the same column 22 that optionLines uses.
    text += QStringLiteral(
                "  GLTOOL_PROPS        (environment variable) the property string, when neither\n"
                "                      option is given\n") +
            wrap(QLatin1String(kSessionText), 0, 0);
    text += QStringLiteral("\nOptions of every command:\n");
    for (const Option& o : kOptions)
        if (o.listed && o.commands == Global && !o.valueName) text += optionLines(o);
    // --format is bound to the commands of kOutput, not to all, so the loops above pass it by and
    // its paragraph is added here.
    text += u'\n' + wrap(QLatin1String(kFormatText), 0, 0) + u'\n' + wrap(QLatin1String(kExitText), 0, 0);
    return text;
}

}  // namespace cli
