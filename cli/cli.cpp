/*
 * Turns the arguments into an exit status: run() parses them, answers help, version and usage
 * errors at once, and otherwise hands the invocation to runCommand(), which makes the early
 * checks, starts the session and calls the command's own run function. Standard output goes
 * through the output module, whose outcome run() asks for once the command has returned, while
 * errors are written to stderr directly. Failures thrown as exceptions end in run(), which turns
 * them into one error line and ExitFailure.
 */
#include "cli/cli.h"

#include "cli/args.h"
#include "cli/json.h"
#include "cli/output.h"
#include "cli/session.h"
#include "host/connstring.h"
#include "host/failure.h"
#include "host/interrupt.h"
#include "ledger/consoleforms.h"
#include "ledger/register.h"
#include "login/Application.h"

#include <cstdio>

namespace cli {

namespace {

// Used for stderr alone and flushed on each call; its result is not checked, unlike standard
// output, where output::finish() gives the problem.
void write(std::FILE* f, const QByteArray& bytes) {
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), f);
    std::fflush(f);
}

// Whether the command changes the company (or makes one): its output is
// checked before the job, so an output that cannot be written leaves it undone.
bool changes(const Invocation& inv) {
    // What counts is the invocation, not just the command: `switch` without a target value and
    // `unpost` or `repost` with dryRun set are not changes.
    switch (inv.command) {
    case Command::Demo:
    case Command::ClearLog: return true;
    case Command::Switch: return inv.switchState.to.has_value();
    case Command::Unpost: return !inv.unpost.dryRun;
    case Command::Repost: return !inv.repost.dryRun;
    case Command::Runs:
    case Command::Status:
    case Command::None: break;
    }
    return false;
}

// Standard output refused before the job: nothing is done.
std::optional<int> refuseUnwritableOutput(const Invocation& inv) {
    // Other commands skip the probe; an output problem of theirs comes out in run(), after the
    // job.
    if (!changes(inv)) return std::nullopt;
    const auto problem = output::probe();
    if (!problem) return std::nullopt;
    writeErr(QStringLiteral("error %1: the output could not be written: %2; nothing was done\n")
                 .arg(problem->number)
                 .arg(problem->reason));
    return ExitFailure;
}

int runCommand(const Invocation& inv) {
    // Comes before the probe and the session, so a wrong option is answered without touching
    // either.
    if (inv.command == Command::ClearLog)
        if (const auto why = clearLogUsageError(inv.clearLog)) return usage(*why);
    if (const auto refused = refuseUnwritableOutput(inv)) return *refused;
    // A demo with a path runs without a session; with an empty path it goes on and ends in
    // runSessionDemo() below.
    if (inv.command == Command::Demo && !inv.demo.path.isEmpty()) return runDemo(inv.demo);

    if (!sessionSource(inv.session))
        return usage(QStringLiteral("no session: give --company PATH or --props-file FILE, or set GLTOOL_PROPS"));
    startSession(sessionPropsString(inv.session));

    switch (inv.command) {
    case Command::Status: return runStatus(inv.status);
    case Command::Switch: return runSwitch(inv.switchState);
    case Command::Unpost: return runUnpost(inv.unpost);
    case Command::ClearLog: return runClearLog(inv.clearLog);
    case Command::Demo: return runSessionDemo(inv.demo);
    case Command::Runs: return runRuns(inv.runs);
    case Command::Repost: return runRepost(inv.repost);
    case Command::None: break;
    }
    return ExitUsage;
}

}  // namespace

void writeOut(const QString& text) { output::write(text.toUtf8()); }
void writeErr(const QString& text) { write(stderr, text.toUtf8()); }
void writeJson(const QJsonObject& document) { output::write(json::text(document)); }

// Returns the exit status so that a caller can report and leave in one statement.
int usage(const QString& message) {
    writeErr(QStringLiteral("gltool-cli: %1\nTry 'gltool-cli --help'.\n").arg(message));
    return ExitUsage;
}

QString line(const QString& key, const QString& value) { return key + QStringLiteral(": ") + value + u'\n'; }
QString line(const QString& key, qint64 value) { return line(key, QString::number(value)); }

host::Failure withFileNamed(host::Failure failure) {
    // SQLite's codes of a file it cannot use (read-only, I/O, malformed, cannot
    // open, not a database) and the client's own failure of the file.
    static const QList<int32_t> fileCodes{8, 10, 11, 14, 26, host::fail::Database};
    if (!fileCodes.contains(failure.number) || Application::g_strConnString().isEmpty()) return failure;
    try {
        const host::ConnectionSpec spec = host::parseConnectionString(Application::g_strConnString());
        // A description that already holds the path is left alone, so the path is not said twice.
        if (spec.backend != host::Backend::SQLite || spec.sqlitePath.isEmpty() ||
            failure.description.contains(spec.sqlitePath))
            return failure;
        // Must come before the path is appended: failureLine() fills in the standard text only for
        // an empty description, and ": PATH" would no longer be empty. Failure 14 without a
        // description thus reads "error 14: STANDARD TEXT: PATH".
        if (failure.description.isEmpty()) failure.description = host::standardDescription(failure.number);
        failure.description += QStringLiteral(": %1").arg(spec.sqlitePath);
    } catch (const host::Error&) {
        // A string that cannot be read names no file.
    }
    return failure;
}

QString failureLine(const host::Failure& reported) {
    const host::Failure failure = withFileNamed(reported);
    QString description = failure.description;
    if (description.isEmpty()) description = host::standardDescription(failure.number);
    // The number goes in first, so a "%1" inside the description is not taken for a placeholder.
    return QStringLiteral("error %1: %2").arg(failure.number).arg(description);
}

int run(const QStringList& arguments) {
    const ParseResult parsed = parseArguments(arguments);
    if (!parsed.ok()) return usage(parsed.error);
    const Invocation& inv = parsed.invocation;
    if (inv.help) {
        writeOut(helpText(inv.command));
        return ExitDone;
    }
    if (inv.version) {
        writeOut(versionText());
        return ExitDone;
    }
    try {
        ledger::registerConsoleComponents();
        // Set before the command runs; `yes` of any one of the three option structs is enough.
        ledger::setConsoleAnswerYes(inv.unpost.yes || inv.clearLog.yes || inv.repost.yes);
        const int status = runCommand(inv);
        host::interrupt::holdIfInterrupted();
        // Everything written reached standard output, or the user learns what became of the job.
        if (const auto problem = output::finish(); problem && status == ExitDone) {
            // Only a job that ended in ExitDone gets here; a command that failed keeps its own
            // status.
            writeErr(output::problemLine(*problem, output::jobDone()));
            return ExitFailure;
        }
        return status;
    } catch (const host::Error& e) {
        host::interrupt::holdIfInterrupted();
        writeErr(failureLine(e.failure()) + u'\n');
        return ExitFailure;
    } catch (const std::exception& e) {
        // A standard exception carries no failure number, so InvalidCall stands in for it.
        writeErr(QStringLiteral("error %1: %2\n").arg(host::fail::InvalidCall).arg(QString::fromLocal8Bit(e.what())));
        return ExitFailure;
    }
}

}  // namespace cli
