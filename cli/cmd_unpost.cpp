#include "cli/cmd_unpost.h"

#include "cli/cli.h"
#include "cli/json.h"
#include "cli/output.h"
#include "cli/ticker.h"
#include "host/connectionpool.h"
#include "host/database.h"
#include "host/failure.h"
#include "host/interrupt.h"
#include "ledger/preview.h"
#include "login/Application.h"
#include "login/TaskGate.h"
#include "unpost/UnpostRun.h"

#include <unistd.h>

namespace cli {

namespace {

// The progress window's part on a terminal: its caption starts the working
// line on standard error; hiding the window, or any message, ends it. With
// --format json the run leaves its result to the caller.
class TerminalRunView : public unpost::UnpostRunView {
public:
    TerminalRunView(ElapsedTicker& ticker, bool showsResult, bool asks)
        : ticker_(ticker), showsResult_(showsResult), asks_(asks) {}
    void setToolDescCaption(const QString& caption) override { ticker_.start(caption); }
    void hideWindow() override { ticker_.stop(); }
    bool showsResult() const override { return showsResult_; }
    // The question is put only on a terminal and without --yes (as the console's message component asks).
    bool questionReachesUser() const override { return asks_; }
    void beforeMessage() override { ticker_.stop(); }
    void showFailure(const host::Failure& failure, bool jobDone) override {
        // An interrupt says what became of the job in its own line.
        if (host::interrupt::received()) return;
        if (jobDone) {
            writeErr(QStringLiteral("warning: the job was done; its changes are committed. Then: %1\n")
                         .arg(failureLine(failure)));
            return;
        }
        writeErr(failureLine(failure) + u'\n');
    }

private:
    ElapsedTicker& ticker_;
    bool showsResult_;
    bool asks_;
};

// unpost --dry-run: the run's selection read in one read transaction, no
// question, no function lock, nothing written; then what the run would show
// now, the way it shows it.
int runDryRun(const UnpostOptions& options) {
    const host::ConnectionRef c = host::openShared(Application::g_strConnString());
    const ledger::UnpostPreview preview = ledger::previewUnpost(*c, options.adjust);
    const auto groupName = [&preview](const QString& id) { return preview.groupNames.value(id); };
    if (options.format == Format::Json) {
        writeJson(json::unpostDocument(preview.year, preview.period, options.adjust, true,
                                       json::readResultRows(*preview.rows), groupName));
        return ExitDone;
    }
    unpost::PresentUnpostResult(preview.rows, QString(), options.adjust, groupName, nullptr);
    writeOut(QStringLiteral("dry run: nothing was changed\n"));
    return ExitDone;
}

}  // namespace

int runUnpost(const UnpostOptions& options) {
    if (options.dryRun) return runDryRun(options);
    const bool json = options.format == Format::Json;
    ElapsedTicker ticker(stderr, ElapsedTicker::isTerminal(stderr));
    TerminalRunView view(ticker, !json, !options.yes && ::isatty(STDIN_FILENO));
    unpost::UnpostOutcome o = unpost::RunUnpostAll(options.adjust, view);
    ticker.stop();
    if (o.done) output::markJobDone();

    if (o.failure.isSet() && !o.done) return o.failure.number == TaskGate::RefusedNumber ? ExitRefused : ExitFailure;
    if (o.asked && !o.confirmed) {
        writeErr(::isatty(STDIN_FILENO)
                     ? QStringLiteral("not confirmed: nothing was de-posted\n")
                     : QStringLiteral("not confirmed: there is no terminal to ask, and --yes was not "
                                      "given (--yes confirms the run); nothing was de-posted\n"));
        return ExitRefused;
    }
    // After the commit nothing turns the done job into a failure: a problem
    // with its output says that the job was done.
    const auto outputFailed = [](int32_t number, const QString& why) {
        writeErr(
            QStringLiteral("error %1: the job was done; its output could not be written: %2\n").arg(number).arg(why));
        return ExitFailure;
    };
    if (json) {
        if (!o.rows) return outputFailed(host::fail::InvalidCall, QStringLiteral("the run returned no result rows"));
        std::vector<json::ResultRow> rows;
        try {
            rows = json::readResultRows(*o.rows);
            o.rows->close();
        } catch (const host::Error& e) {
            return outputFailed(e.failure().number, e.failure().description);
        }
        // The period and the names as the run read them, before its request.
        writeJson(json::unpostDocument(o.period.year, o.period.period, options.adjust, false, rows,
                                       [&o](const QString& id) { return o.groupNames.value(id); }));
        return ExitDone;
    }
    if (o.failure.isSet() && !o.shown) return outputFailed(o.failure.number, o.failure.description);
    return ExitDone;
}

}  // namespace cli
