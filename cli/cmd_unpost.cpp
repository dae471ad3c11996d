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
#include "ledger/selection.h"
#include "ledger/voucherupdate.h"
#include "login/Application.h"
#include "login/TaskGate.h"
#include "unpost/UnpostRun.h"

#include <QJsonArray>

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

// The narrowing the options ask for, its groups' names resolved to their ids
// on `c`; a name no group has, or one that names several groups where a number
// range needs one, is the user's to correct.
std::optional<ledger::UnpostNarrowing> narrowing(host::Connection& c, const UnpostOptions& options, int& status) {
    ledger::UnpostNarrowing n;
    n.numbers = options.numbers;
    n.from = options.from;
    n.to = options.to;
    if (!options.groups.isEmpty()) {
        const ledger::GroupLookup found = ledger::voucherGroupIds(c, options.groups);
        if (!found.ok()) {
            status = usage(QStringLiteral("--group: no voucher group is named \"%1\"").arg(found.unknown));
            return std::nullopt;
        }
        n.groups = found.ids;
    }
    if (n.numbers && n.groups.size() != 1) {
        status = usage(QStringLiteral("--numbers needs exactly one voucher group, and \"%1\" names %2")
                           .arg(options.groups.first())
                           .arg(n.groups.size()));
        return std::nullopt;
    }
    return n;
}

// The selection of the JSON document: what the options narrowed the run to.
QJsonObject selectionDocument(const UnpostOptions& options) {
    const auto dayOrNull = [](const QDate& d) {
        return d.isValid() ? QJsonValue(d.toString(Qt::ISODate)) : QJsonValue(QJsonValue::Null);
    };
    return QJsonObject{{QStringLiteral("groups"), QJsonArray::fromStringList(options.groups)},
                       {QStringLiteral("numbers"),
                        options.numbers ? QJsonValue(QJsonArray{options.numbers->first, options.numbers->second})
                                        : QJsonValue(QJsonValue::Null)},
                       {QStringLiteral("from"), dayOrNull(options.from)},
                       {QStringLiteral("to"), dayOrNull(options.to)}};
}

QJsonObject withSelection(QJsonObject document, const UnpostOptions& options) {
    document.insert(QStringLiteral("selection"), selectionDocument(options));
    return document;
}

// unpost --dry-run: the run's selection read in one read transaction, no
// question, no function lock, nothing written; then what the run would show
// now, the way it shows it.
int runDryRun(const UnpostOptions& options) {
    const host::ConnectionRef c = host::openShared(Application::g_strConnString());
    int status = ExitDone;
    const auto narrowed = narrowing(*c, options, status);
    if (!narrowed) return status;
    const ledger::UnpostPreview preview = ledger::previewUnpost(*c, options.adjust, *narrowed);
    const auto groupName = [&preview](const QString& id) { return preview.groupNames.value(id); };
    if (options.format == Format::Json) {
        QJsonObject document = withSelection(json::unpostDocument(preview.year, preview.period, options.adjust, true,
                                                                  json::readResultRows(*preview.rows), groupName),
                                             options);
        document.insert(QStringLiteral("run"), QJsonValue::Null);  // a dry run is no run of the journal
        writeJson(document);
        return ExitDone;
    }
    unpost::PresentUnpostResult(preview.rows, QString(), options.adjust, groupName, nullptr);
    writeOut(QStringLiteral("dry run: nothing was changed\n"));
    return ExitDone;
}

}  // namespace

std::optional<QString> unpostUsageError(const UnpostOptions& o) {
    if (o.numbers && o.groups.size() != 1)
        return QStringLiteral("--numbers needs exactly one --group (%1 given)").arg(o.groups.size());
    if (o.from.isValid() != o.to.isValid()) return QStringLiteral("--from and --to go together: give both or neither");
    if (o.from.isValid() && o.from > o.to)
        return QStringLiteral("--from %1 is after --to %2: the range of days is reversed")
            .arg(o.from.toString(Qt::ISODate), o.to.toString(Qt::ISODate));
    return std::nullopt;
}

int runUnpost(const UnpostOptions& options) {
    if (options.dryRun) return runDryRun(options);
    const bool json = options.format == Format::Json;
    // The narrowing goes to the request as the filter's entries; the whole
    // period's run sends none and opens nothing here.
    unpost::FilterEntries entries;
    const bool narrowed = !options.groups.isEmpty() || options.numbers || options.from.isValid();
    if (narrowed || !options.reason.isEmpty()) {
        ledger::UnpostNarrowing n;
        if (narrowed) {
            const host::ConnectionRef c = host::openShared(Application::g_strConnString());
            int status = ExitDone;
            const auto found = narrowing(*c, options, status);
            if (!found) return status;
            n = *found;
        }
        entries = ledger::filterEntries(n, options.reason);
    }
    ElapsedTicker ticker(stderr, ElapsedTicker::isTerminal(stderr));
    TerminalRunView view(ticker, !json, !options.yes && ::isatty(STDIN_FILENO));
    unpost::UnpostOutcome o = unpost::RunUnpostAll(options.adjust, view, entries);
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
        QJsonObject document =
            withSelection(json::unpostDocument(o.period.year, o.period.period, options.adjust, false, rows,
                                               [&o](const QString& id) { return o.groupNames.value(id); }),
                          options);
        // The run's number in the journal of runs; none when it de-posted nothing.
        document.insert(QStringLiteral("run"), o.run > 0 ? QJsonValue(o.run) : QJsonValue(QJsonValue::Null));
        writeJson(document);
        return ExitDone;
    }
    if (o.failure.isSet() && !o.shown) return outputFailed(o.failure.number, o.failure.description);
    return ExitDone;
}

}  // namespace cli
