#include "cli/cmd_clearlog.h"

#include "cli/archive.h"
#include "cli/cli.h"
#include "cli/output.h"
#include "cli/ticker.h"
#include "host/components.h"
#include "host/failure.h"

namespace cli {

logclear::Choice ClearLogOptions::choice() const {
    logclear::Choice c;
    c.allPeriods = all;
    c.from = from;
    c.to = to;
    return c;
}

std::optional<QString> clearLogUsageError(const ClearLogOptions& options) {
    // A range the statement cannot be built for is the user's to correct.
    if (const auto why = logclear::refusal(options.choice())) return why;
    if (!options.archive.isEmpty()) return archiveRefusal(options.archive);
    return std::nullopt;
}

int runClearLog(const ClearLogOptions& options) {
    auto messages = host::newMessageService();
    host::Variant flag(true);
    if (!messages->AskQuestion(logclear::kConfirmText, flag)) {
        writeErr(QStringLiteral("not confirmed: the log is unchanged\n"));
        return ExitRefused;
    }
    ClearOutcome cleared;
    try {
        ElapsedTicker ticker(stderr, ElapsedTicker::isTerminal(stderr));
        ticker.start(QStringLiteral(u"清除日志..."));
        cleared = clearLog(options.choice(), options.archive);
        output::markJobDone();
    } catch (const host::Error& e) {
        // A file that appeared since the arguments were read is refused all the same.
        if (e.failure().number != ArchiveExists) throw;
        writeErr(failureLine(e.failure()) + u'\n');
        return ExitUsage;
    }
    if (options.format == Format::Json) {
        writeJson(QJsonObject{{QStringLiteral("removed"), cleared.removed},
                              {QStringLiteral("archive"), cleared.archive.isEmpty() ? QJsonValue(QJsonValue::Null)
                                                                                    : QJsonValue(cleared.archive)}});
        return ExitDone;
    }
    QString text = logclear::kSuccessText + u'\n' + line(QStringLiteral("removed"), cleared.removed);
    if (!cleared.archive.isEmpty()) text += line(QStringLiteral("archive"), cleared.archive);
    writeOut(text);
    return ExitDone;
}

}  // namespace cli
