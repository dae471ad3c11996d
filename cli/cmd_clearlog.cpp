#include "cli/cmd_clearlog.h"

#include "cli/archive.h"
#include "cli/cli.h"
#include "cli/output.h"
#include "cli/ticker.h"
#include "host/components.h"
#include "host/failure.h"
#include "language/mdlLanguage.h"

#include <unistd.h>

namespace cli {

logclear::Choice ClearLogOptions::choice() const {
    logclear::Choice c;
    c.allPeriods = all;
    c.from = from;
    c.to = to;
    return c;
}

namespace {

// The command line's texts of the log clearing, in the user's language (the
// window's dialog keeps its own, the same in every language).
struct Texts {
    QString question;
    QString working;
    QString success;
};
Texts texts() {
    const QString language = mdlLanguage::GetLanguageCode();
    if (language == QLatin1String("en"))
        return {QStringLiteral("Export a backup of the log in the operation-log module before clearing it! Clear the "
                               "log?"),
                QStringLiteral("Clearing the log..."), QStringLiteral("The log was cleared.")};
    if (language == QLatin1String("cht"))
        return {QStringLiteral(u"清除日誌前，請先在上機日誌模組中引出備份！確定清除嗎？"),
                QStringLiteral(u"清除日誌..."), QStringLiteral(u"成功清除日誌！")};
    return {logclear::kConfirmText, QStringLiteral(u"清除日志..."), logclear::kSuccessText};
}

}  // namespace

std::optional<QString> clearLogUsageError(const ClearLogOptions& options) {
    // A range that ends before it starts is a typing mistake, never an empty range.
    if (!options.all && options.from.isValid() && options.to.isValid() && options.from > options.to)
        return QStringLiteral("--from %1 is after --to %2: the range is reversed; nothing was removed")
            .arg(options.from.toString(Qt::ISODate), options.to.toString(Qt::ISODate));
    // A range the statement cannot be built for is the user's to correct.
    if (const auto why = logclear::refusal(options.choice())) return why;
    if (!options.archive.isEmpty()) return archiveRefusal(options.archive);
    return std::nullopt;
}

int runClearLog(const ClearLogOptions& options) {
    const Texts text = texts();
    auto messages = host::newMessageService();
    host::Variant flag(true);
    if (!messages->AskQuestion(text.question, flag)) {
        writeErr(::isatty(STDIN_FILENO)
                     ? QStringLiteral("not confirmed: the log is unchanged\n")
                     : QStringLiteral("not confirmed: there is no terminal to ask, and --yes was not "
                                      "given (--yes confirms); the log is unchanged\n"));
        return ExitRefused;
    }
    ClearOutcome cleared;
    try {
        ElapsedTicker ticker(stderr, ElapsedTicker::isTerminal(stderr));
        ticker.start(text.working);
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
    QString out = text.success + u'\n' + line(QStringLiteral("removed"), cleared.removed);
    if (!cleared.archive.isEmpty()) out += line(QStringLiteral("archive"), cleared.archive);
    writeOut(out);
    return ExitDone;
}

}  // namespace cli
