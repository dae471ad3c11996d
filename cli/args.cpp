#include "cli/args.h"

#include <QRegularExpression>

namespace cli {

namespace {

const QString kSessionHelp = QStringLiteral(
    "Session (every command but demo), one of:\n"
    "  --company PATH      an SQLite company file; the session is made for it, as the\n"
    "                      company's administrator (see below)\n"
    "  --props-file FILE   a file whose text is the property string of a login\n"
    "  GLTOOL_PROPS        (environment variable) the property string, when neither\n"
    "                      option is given\n"
    "The property string is never taken from an argument: the arguments of a program\n"
    "are visible to every user of the machine, and the string may carry a password.\n"
    "With --company the user is the one named by $USER when that user is an\n"
    "administrator of the company, otherwise the company's first administrator.\n");

const QString kFormatHelp = QStringLiteral(
    "--format text|json (after the command): text is the default; json makes standard\n"
    "output one JSON document (UTF-8, ending in a line end). Failures stay on standard\n"
    "error as \"error NUMBER: DESCRIPTION\", and the exit statuses are the same.\n");

const QString kExitHelp = QStringLiteral(
    "Exit status: 0 done, 1 failure (standard error: \"error NUMBER: DESCRIPTION\"),\n"
    "2 usage, 3 not confirmed or refused (no --yes and no terminal, an answer of no,\n"
    "the function lock held by another run).\n");

struct Reader {
    const QStringList& args;
    int i = 0;
    QString error;

    bool atEnd() const { return i >= args.size(); }
    // The value of an option: "--opt=value" or "--opt value".
    std::optional<QString> value(const QString& option, const QString& inlineValue, bool hasInline) {
        if (hasInline) return inlineValue;
        if (i + 1 >= args.size()) {
            error = QStringLiteral("%1 needs a value").arg(option);
            return std::nullopt;
        }
        return args[++i];
    }
};

std::optional<Command> commandFromName(const QString& name) {
    if (name == QLatin1String("demo")) return Command::Demo;
    if (name == QLatin1String("status")) return Command::Status;
    if (name == QLatin1String("switch")) return Command::Switch;
    if (name == QLatin1String("unpost")) return Command::Unpost;
    if (name == QLatin1String("clear-log")) return Command::ClearLog;
    return std::nullopt;
}

bool takesValue(const QString& option) {
    static const QStringList withValue{QStringLiteral("--company"), QStringLiteral("--props-file"),
                                       QStringLiteral("--vouchers"), QStringLiteral("--seed"), QStringLiteral("--from"),
                                       QStringLiteral("--to"), QStringLiteral("--format"), QStringLiteral("--archive"),
                                       // refused, but their value is no command word
                                       QStringLiteral("--props"), QStringLiteral("--props-string"),
                                       QStringLiteral("--property-string")};
    return withValue.contains(option);
}

bool parseInteger(const QString& text, qint64 min, qint64 max, qint64& out) {
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,10}$"));
    if (!digits.match(text).hasMatch()) return false;
    bool ok = false;
    const qint64 v = text.toLongLong(&ok);
    if (!ok || v < min || v > max) return false;
    out = v;
    return true;
}

}  // namespace

QDate parseDay(const QString& text) {
    static const QRegularExpression form(QStringLiteral("^([0-9]{4})-([0-9]{2})-([0-9]{2})$"));
    const auto m = form.match(text);
    if (!m.hasMatch()) return {};
    const QDate d(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    if (!d.isValid() || d < QDate(1601, 1, 1) || d > QDate(9999, 12, 31)) return {};
    return d;
}

QString commandName(Command c) {
    switch (c) {
    case Command::Demo: return QStringLiteral("demo");
    case Command::Status: return QStringLiteral("status");
    case Command::Switch: return QStringLiteral("switch");
    case Command::Unpost: return QStringLiteral("unpost");
    case Command::ClearLog: return QStringLiteral("clear-log");
    case Command::None: break;
    }
    return QString();
}

ParseResult parseArguments(const QStringList& arguments) {
    ParseResult r;
    Invocation& inv = r.invocation;
    Reader rd{arguments, 0, QString()};
    QStringList positional;  // words after the command
    bool sawFrom = false, sawTo = false, sawFormat = false;

    auto fail = [&](const QString& msg) {
        r.error = msg;
        return r;
    };

    // The command word first, so options may stand before or after it: the
    // first word that is no option and no option's value ("help" may precede it).
    int commandAt = -1;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        if (a.startsWith(QLatin1Char('-')) && a != QLatin1String("-")) {
            if (!a.contains(QLatin1Char('=')) && takesValue(a)) ++i;
            continue;
        }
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
    bool helpWord = inv.help;

    for (; !rd.atEnd(); ++rd.i) {
        const QString& a = rd.args[rd.i];
        if (rd.i == commandAt) continue;
        if (!a.startsWith(QLatin1Char('-')) || a == QLatin1String("-")) {
            if (helpWord && a == QLatin1String("help") && (commandAt < 0 || rd.i < commandAt)) {
                helpWord = false;
                continue;
            }
            positional << a;
            continue;
        }
        if (a == QLatin1String("--")) return fail(QStringLiteral("unexpected \"--\""));

        const int eq = a.indexOf(QLatin1Char('='));
        const QString name = eq < 0 ? a : a.left(eq);
        const QString inlineValue = eq < 0 ? QString() : a.mid(eq + 1);
        const bool hasInline = eq >= 0;
        auto flag = [&](bool& target) {
            if (hasInline) {
                r.error = QStringLiteral("%1 takes no value").arg(name);
                return false;
            }
            target = true;
            return true;
        };
        auto need = [&](Command c) {
            if (inv.command == c) return true;
            r.error = QStringLiteral("%1 belongs to the %2 command").arg(name, commandName(c));
            return false;
        };

        if (name == QLatin1String("--help") || name == QLatin1String("-h")) {
            if (!flag(inv.help)) return r;
        } else if (name == QLatin1String("--version")) {
            if (!flag(inv.version)) return r;
        } else if (name == QLatin1String("--company")) {
            const auto v = rd.value(name, inlineValue, hasInline);
            if (!v) return fail(rd.error);
            if (v->isEmpty()) return fail(QStringLiteral("--company needs a file"));
            if (!inv.companyPath.isNull()) return fail(QStringLiteral("--company given twice"));
            inv.companyPath = *v;
        } else if (name == QLatin1String("--props-file")) {
            const auto v = rd.value(name, inlineValue, hasInline);
            if (!v) return fail(rd.error);
            if (v->isEmpty()) return fail(QStringLiteral("--props-file needs a file"));
            if (!inv.propsFile.isNull()) return fail(QStringLiteral("--props-file given twice"));
            inv.propsFile = *v;
        } else if (name == QLatin1String("--props") || name == QLatin1String("--props-string") ||
                   name == QLatin1String("--property-string")) {
            return fail(
                QStringLiteral("the property string is never taken from an argument (every user of the "
                               "machine can read them): use --props-file FILE or GLTOOL_PROPS"));
        } else if (name == QLatin1String("--vouchers")) {
            if (!need(Command::Demo)) return r;
            const auto v = rd.value(name, inlineValue, hasInline);
            if (!v) return fail(rd.error);
            qint64 n = 0;
            if (!parseInteger(*v, 0, MaxDemoVouchers, n))
                return fail(QStringLiteral("--vouchers needs a whole number from 0 to %1").arg(MaxDemoVouchers));
            inv.vouchers = static_cast<int32_t>(n);
        } else if (name == QLatin1String("--seed")) {
            if (!need(Command::Demo)) return r;
            const auto v = rd.value(name, inlineValue, hasInline);
            if (!v) return fail(rd.error);
            qint64 n = 0;
            if (!parseInteger(*v, 0, 4294967295LL, n))
                return fail(QStringLiteral("--seed needs a whole number from 0 to 4294967295"));
            inv.seed = static_cast<uint32_t>(n);
        } else if (name == QLatin1String("--register")) {
            if (!need(Command::Demo) || !flag(inv.registerInCatalog)) return r;
        } else if (name == QLatin1String("--adjust")) {
            if (!need(Command::Unpost) || !flag(inv.adjust)) return r;
        } else if (name == QLatin1String("--yes") || name == QLatin1String("-y")) {
            if (inv.command != Command::Unpost && inv.command != Command::ClearLog)
                return fail(QStringLiteral("%1 belongs to the unpost and clear-log commands").arg(name));
            if (!flag(inv.yes)) return r;
        } else if (name == QLatin1String("--dry-run")) {
            if (!need(Command::Unpost) || !flag(inv.dryRun)) return r;
        } else if (name == QLatin1String("--archive")) {
            if (!need(Command::ClearLog)) return r;
            const auto v = rd.value(name, inlineValue, hasInline);
            if (!v) return fail(rd.error);
            if (v->isEmpty()) return fail(QStringLiteral("--archive needs a file"));
            if (!inv.archivePath.isNull()) return fail(QStringLiteral("--archive given twice"));
            inv.archivePath = *v;
        } else if (name == QLatin1String("--format")) {
            if (inv.command == Command::None || inv.command == Command::Demo)
                return fail(QStringLiteral("--format belongs to the status, switch, unpost and clear-log commands"));
            const auto v = rd.value(name, inlineValue, hasInline);
            if (!v) return fail(rd.error);
            if (sawFormat) return fail(QStringLiteral("--format given twice"));
            sawFormat = true;
            if (*v == QLatin1String("text"))
                inv.format = Format::Text;
            else if (*v == QLatin1String("json"))
                inv.format = Format::Json;
            else
                return fail(QStringLiteral("--format takes text or json, not \"%1\"").arg(*v));
        } else if (name == QLatin1String("--all")) {
            if (!need(Command::ClearLog) || !flag(inv.clearAll)) return r;
        } else if (name == QLatin1String("--from") || name == QLatin1String("--to")) {
            if (!need(Command::ClearLog)) return r;
            const auto v = rd.value(name, inlineValue, hasInline);
            if (!v) return fail(rd.error);
            const QDate d = parseDay(*v);
            if (!d.isValid())
                return fail(
                    QStringLiteral("%1: \"%2\" is no day (YYYY-MM-DD, from 1601-01-01 to 9999-12-31)").arg(name, *v));
            bool& seen = name == QLatin1String("--from") ? sawFrom : sawTo;
            if (seen) return fail(QStringLiteral("%1 given twice").arg(name));
            seen = true;
            (name == QLatin1String("--from") ? inv.from : inv.to) = d;
        } else {
            return fail(QStringLiteral("unknown option %1").arg(name));
        }
    }

    if (inv.help) return r;  // the help wins over whatever else is missing
    if (inv.version) return r;
    if (inv.command == Command::None) return fail(QStringLiteral("no command given"));

    const bool session = !inv.companyPath.isNull() || !inv.propsFile.isNull();
    if (!inv.companyPath.isNull() && !inv.propsFile.isNull())
        return fail(QStringLiteral("give either --company or --props-file, not both"));

    switch (inv.command) {
    case Command::Demo:
        // demo PATH makes a new SQLite file; without PATH it fills the session's empty database.
        if (session && !positional.isEmpty())
            return fail(QStringLiteral("demo takes either PATH (a new company file) or a session, not both"));
        if (positional.size() > 1 || (positional.size() == 1 && positional.first().isEmpty()))
            return fail(QStringLiteral("demo needs exactly one PATH"));
        if (positional.isEmpty() && inv.registerInCatalog)
            return fail(QStringLiteral("--register belongs to demo PATH"));
        if (!positional.isEmpty()) inv.demoPath = positional.first();
        break;
    case Command::Status:
    case Command::Unpost:
        if (!positional.isEmpty()) return fail(QStringLiteral("unexpected \"%1\"").arg(positional.first()));
        if (inv.dryRun && inv.yes)
            return fail(QStringLiteral("give either --yes or --dry-run: a dry run asks nothing and changes nothing"));
        break;
    case Command::Switch:
        if (positional.size() > 1) return fail(QStringLiteral("unexpected \"%1\"").arg(positional[1]));
        if (positional.size() == 1) {
            if (positional[0] == QLatin1String("on"))
                inv.switchTo = true;
            else if (positional[0] == QLatin1String("off"))
                inv.switchTo = false;
            else
                return fail(QStringLiteral("switch takes on or off, not \"%1\"").arg(positional[0]));
        }
        break;
    case Command::ClearLog:
        if (!positional.isEmpty()) return fail(QStringLiteral("unexpected \"%1\"").arg(positional.first()));
        if (inv.clearAll && (sawFrom || sawTo)) return fail(QStringLiteral("give either --all or --from/--to"));
        if (!inv.clearAll && !(sawFrom && sawTo))
            return fail(QStringLiteral("clear-log needs --all, or both --from and --to"));
        break;
    case Command::None: break;
    }
    return r;
}

QString versionText() { return QStringLiteral("gltool-cli " GLTOOL_VERSION "\n"); }

QString helpText(Command c) {
    switch (c) {
    case Command::None:
        return QStringLiteral(
                   "gltool-cli: the administrator's ledger tool without a display.\n"
                   "\n"
                   "Usage:\n"
                   "  gltool-cli demo PATH [--vouchers N] [--seed S] [--register]\n"
                   "  gltool-cli SESSION demo [--vouchers N] [--seed S]\n"
                   "  gltool-cli [SESSION] status [--format json]\n"
                   "  gltool-cli [SESSION] switch [on|off] [--format json]\n"
                   "  gltool-cli [SESSION] unpost [--adjust] [--yes | --dry-run] [--format json]\n"
                   "  gltool-cli [SESSION] clear-log (--all | --from YYYY-MM-DD --to YYYY-MM-DD)\n"
                   "                       [--archive FILE] [--yes] [--format json]\n"
                   "  gltool-cli COMMAND --help\n"
                   "  gltool-cli --version\n"
                   "\n") +
               kFormatHelp + QStringLiteral("\n") + kSessionHelp + QStringLiteral("\n") + kExitHelp;
    case Command::Demo:
        return QStringLiteral(
                   "Usage: gltool-cli demo PATH [--vouchers N] [--seed S] [--register]\n"
                   "       gltool-cli SESSION demo [--vouchers N] [--seed S]\n"
                   "\n"
                   "Creates a demo company in the new SQLite file PATH: users, voucher groups,\n"
                   "accounts, N vouchers of the current period and of the adjusting period, some\n"
                   "posted, and a filled operation log. An existing file is refused and left as it\n"
                   "is. Without PATH it fills the session's database (a server's, for example)\n"
                   "instead, in one transaction; a database that holds a table of a company is\n"
                   "refused and left as it is. The session's user is the company's administrator.\n"
                   "The same seed S gives the same company. Prints what it made, one\n"
                   "\"key: value\" line each (posted: of the current period; written-off: of those,\n"
                   "the ones a de-posting run cannot de-post).\n"
                   "\n"
                   "  --vouchers N   how many vouchers (0 to 10000000)\n"
                   "  --seed S       the seed of the random data (0 to 4294967295)\n"
                   "  --register     add the company to the ledger's account catalog (the login\n"
                   "                 dialog's list), under the file's name without its extension\n"
                   "\n") +
               kExitHelp;
    case Command::Status:
        return QStringLiteral(
                   "Usage: gltool-cli [SESSION] status [--format json]\n"
                   "\n"
                   "Prints the state of the company, one \"key: value\" line each, in this order:\n"
                   "  company           the company's name\n"
                   "  year, period      the ledger's current year and period\n"
                   "  switch            enabled or disabled (de-posting)\n"
                   "  posted            posted vouchers of the current period\n"
                   "  posted-adjusting  posted vouchers of the current year's adjusting period\n"
                   "  log-entries       entries of the operation log\n"
                   "\n"
                   "  --format json     one JSON document instead: {\"company\", \"year\", \"period\",\n"
                   "                    \"switch\": \"enabled\"|\"disabled\", \"posted\", \"postedAdjusting\",\n"
                   "                    \"logEntries\"}\n"
                   "\n") +
               kFormatHelp + QStringLiteral("\n") + kSessionHelp + QStringLiteral("\n") + kExitHelp;
    case Command::Switch:
        return QStringLiteral(
                   "Usage: gltool-cli [SESSION] switch [on|off] [--format json]\n"
                   "\n"
                   "Prints the ledger's de-posting switch: enabled or disabled. With on or off it\n"
                   "first sets the switch to that state, through the same toggle as the tools\n"
                   "window's button, in one transaction: exactly one setting row, and the access\n"
                   "right present once (on) or absent (off), whatever rows were there before. Then\n"
                   "it prints the value read back.\n"
                   "\n"
                   "  --format json   one JSON document instead: {\"switch\": \"enabled\"|\"disabled\"}\n"
                   "\n") +
               kFormatHelp + QStringLiteral("\n") + kSessionHelp + QStringLiteral("\n") + kExitHelp;
    case Command::Unpost:
        return QStringLiteral(
                   "Usage: gltool-cli [SESSION] unpost [--adjust] [--yes | --dry-run] [--format json]\n"
                   "\n"
                   "De-posts every posted voucher of the current period in one run, under the\n"
                   "function lock, and prints the report of the run on standard output exactly as\n"
                   "built (lines end in CR LF), or the message that there was nothing to de-post.\n"
                   "\n"
                   "  --adjust   the vouchers of the current year's adjusting period instead\n"
                   "  --yes      answer the question yes; without it the question is asked on\n"
                   "             the terminal, and with no terminal the run does not start (exit 3)\n"
                   "  --dry-run  change nothing: read what the run would take, in one read\n"
                   "             transaction, without the function lock and without asking, print\n"
                   "             the report the run would print now, then a line saying that nothing\n"
                   "             was changed (exit 0)\n"
                   "  --format json\n"
                   "             one JSON document instead of the report: {\"year\", \"period\",\n"
                   "             \"adjust\", \"dryRun\", \"dePosted\": [...], \"kept\": [...],\n"
                   "             \"counts\": {\"dePosted\", \"kept\"}}; each voucher {\"id\", \"group\",\n"
                   "             \"number\", \"year\", \"period\"}, a kept one with \"reason\": \"written-off\",\n"
                   "             both lists in the report's order\n"
                   "\n"
                   "On a terminal, standard error shows that the run is working and how long it\n"
                   "has taken. Another run holding the function lock: exit 3, nothing changed.\n"
                   "\n") +
               kFormatHelp + QStringLiteral("\n") + kSessionHelp + QStringLiteral("\n") + kExitHelp;
    case Command::ClearLog:
        return QStringLiteral(
                   "Usage: gltool-cli [SESSION] clear-log (--all | --from YYYY-MM-DD --to YYYY-MM-DD)\n"
                   "                  [--archive FILE] [--yes] [--format json]\n"
                   "\n"
                   "Clears the operation log, through the same statement as the tools window's\n"
                   "log-clearing dialog:\n"
                   "  --all                       every entry\n"
                   "  --from DAY --to DAY         the entries from DAY's midnight up to and including\n"
                   "                              the midnight that ends the --to day\n"
                   "  --yes                       answer the confirmation yes; without it the question\n"
                   "                              is asked on the terminal (no terminal: exit 3)\n"
                   "  --archive FILE              first write the entries that are removed to the new\n"
                   "                              file FILE (CSV, UTF-8, mode 0600, header\n"
                   "                              FDate,FUserID,FFunctionID,FDescription,FMachineName),\n"
                   "                              read in the transaction that removes them; an existing\n"
                   "                              FILE is refused (exit 2); when FILE cannot be written\n"
                   "                              whole, nothing is removed and no FILE is left\n"
                   "  --format json               one JSON document: {\"removed\": N, \"archive\": PATH\n"
                   "                              or null}\n"
                   "After the success message it prints how many entries were removed. A day that\n"
                   "does not exist in the calendar is a usage error (exit 2). Export a backup of\n"
                   "the log before clearing it, or let --archive make one.\n"
                   "\n") +
               kFormatHelp + QStringLiteral("\n") + kSessionHelp + QStringLiteral("\n") + kExitHelp;
    }
    return QString();
}

}  // namespace cli
