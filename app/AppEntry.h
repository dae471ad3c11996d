#pragma once
// The program entry of gltool and the one place where a failure that leaves
// an event handler or the window's load is reported.

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace host {
class Error;
struct Failure;
}  // namespace host

namespace Application {

class FrmUnPost;

// Connects a new tools window's signals (the program's own: WireToolsWindow).
using Wiring = std::function<void(FrmUnPost&)>;

// The whole entry: ends at once (0, nothing shown) when another instance
// named `instanceName` runs; otherwise makes the application object, shows the
// tools window wired by `wire` and runs until it is closed. The program's own
// entry calls it with the default name and WireToolsWindow, after registering
// the ledger's components.
int Main(int argc, char** argv, const QString& instanceName = QStringLiteral("gltool"), const Wiring& wire = {});

// True when another process holds `instanceName`. The first call takes the
// name for this process and keeps it until the process ends.
bool AnotherInstanceRunning(const QString& instanceName);

// A later start of the program asks the running one, through a socket beside
// the single-instance lock, to bring its windows to the front. The running
// instance listens once its application object exists (ListenForLaterStarts);
// AskRunningInstanceToShow, in the later start, needs no application object
// and returns at once (false when nothing listens).
void ListenForLaterStarts(const QString& instanceName);
bool AskRunningInstanceToShow(const QString& instanceName);
// The program's windows to the front, un-minimised: the tools window, then
// the modal window over it (the login, a dialog of a job) on top.
void BringToFront();

// What the command line asks before anything else: "--help" or "--version"
// alone print their text on standard output (0); any other first word that
// starts with "--" is no property string (a property string never starts so)
// and is refused with a line on standard error (2). Nothing for a property
// string or an empty command line.
std::optional<int> AnswerOptions(const QStringList& arguments);
// The text of --help.
QString HelpText();

// The entry's steps after the instance test, within a running application:
// the command line as the property string, the tools window made, wired by
// `wire` and shown modeless, and the bFlag rule.
enum class Outcome {
    Running,  // the window stays open until the user closes it
    End,      // the window's own login did not succeed: the program ends now
    Failed,   // a failure was reported (the program ends)
};
struct Started {
    Outcome outcome = Outcome::End;
    FrmUnPost* window = nullptr;  // the shown window (deleted when it closes) when Running
};
Started Start(const QStringList& arguments, const Wiring& wire = {});

// Shows `failure`'s number and description in a message box, then ends the
// program (exit status 1).
void ReportUncaught(const host::Error& failure);
// Runs an event handler; a failure that leaves it goes to ReportUncaught.
void RunHandler(const std::function<void()>& handler);

// Ends the program at once: every window closes without its closing
// handlers, and the process ends with `code`.
void End(int code);
// For tests: what End does instead of ending the process (null restores it).
void setEndHook(std::function<void(int)> hook);

}  // namespace Application
