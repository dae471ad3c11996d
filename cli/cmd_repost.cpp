#include "cli/cmd_repost.h"

#include "cli/cli.h"
#include "cli/json.h"
#include "cli/output.h"
#include "cli/ticker.h"
#include "host/components.h"
#include "host/connectionpool.h"
#include "host/database.h"
#include "host/failure.h"
#include "host/process.h"
#include "language/mdlLanguage.h"
#include "ledger/repost.h"
#include "ledger/session.h"
#include "login/Application.h"
#include "login/TaskGate.h"
#include "unpost/UnpostReport.h"
#include "unpost/UnpostRun.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>

namespace cli {

namespace {

// The texts of the re-posting, in the user's language.
struct Texts {
    QString question;  // %1: the run
    QString scope;     // %1 company, %2 period, %3 re-posted, %4 kept
    QString ofPeriod;  // %1 year, %2 period
    QString ofAdjusting;
    QString working;
    QString reposted, changed, posted, gone;
    QString cannot;  // after the count of the vouchers that stay
};
Texts texts() {
    const QString language = mdlLanguage::GetLanguageCode();
    if (language == QLatin1String("en"))
        return {QStringLiteral("Are you sure you want to repost the vouchers of unposting run %1?"),
                QStringLiteral("Company: %1; %2; %3 vouchers to repost, %4 kept (changed since the run)"),
                QStringLiteral("%1, period %2"),
                QStringLiteral("%1, adjusting period"),
                QStringLiteral("Reposting the vouchers, please wait..."),
                QStringLiteral("Reposted"),
                QStringLiteral("Changed since the run"),
                QStringLiteral("Posted again since the run"),
                QStringLiteral("Deleted since the run"),
                QStringLiteral(" cannot be reposted")};
    if (language == QLatin1String("cht"))
        return {QStringLiteral(u"確定要將第%1次取消過帳的傳票恢復過帳嗎？"),
                QStringLiteral(u"帳套：%1；%2；恢復過帳 %3 張，保留 %4 張（已變動）"),
                QStringLiteral(u"%1年第%2期"),
                QStringLiteral(u"%1年調整期"),
                QStringLiteral(u"正在將傳票恢復過帳，請稍候..."),
                QStringLiteral(u"已恢復過帳"),
                QStringLiteral(u"傳票已變動"),
                QStringLiteral(u"已重新過帳"),
                QStringLiteral(u"傳票已刪除"),
                QStringLiteral(u"無法恢復過帳")};
    return {QStringLiteral(u"确定要将第%1次反过账的凭证恢复过账吗？"),
            QStringLiteral(u"账套：%1；%2；恢复过账 %3 张，保留 %4 张（已变动）"),
            QStringLiteral(u"%1年第%2期"),
            QStringLiteral(u"%1年调整期"),
            QStringLiteral(u"正在将凭证恢复过账，请稍候..."),
            QStringLiteral(u"成功恢复过账"),
            QStringLiteral(u"凭证已变动"),
            QStringLiteral(u"已重新过账"),
            QStringLiteral(u"凭证已删除"),
            QStringLiteral(u"不能恢复过账")};
}

QString statusText(const Texts& t, ledger::RepostOutcome o) {
    switch (o) {
    case ledger::RepostOutcome::Reposted: return t.reposted;
    case ledger::RepostOutcome::Changed: return t.changed;
    case ledger::RepostOutcome::Posted: return t.posted;
    case ledger::RepostOutcome::Gone: return t.gone;
    }
    return QString();
}

QString groupName(const ledger::RepostResult& r, int32_t id) {
    const auto it = r.groupNames.find(id);
    return it == r.groupNames.end() ? QString() : it->second;
}

// The report in the run's form: a line a voucher ("2026.6 记 - 12 成功恢复过账"),
// the vouchers of one outcome closed by a rule and their count; lines end in
// CR LF. Written as it is made.
void writeReport(const ledger::RepostResult& r, const Texts& t) {
    const QString inAll = mdlLanguage::TranslateText(QStringLiteral(u"的凭证共"));
    const QString sheets = mdlLanguage::TranslateText(QStringLiteral(u"张"));
    output::Pieces out;
    QString text;
    for (std::size_t i = 0; i < r.rows.size();) {
        const ledger::RepostOutcome outcome = r.rows[i].outcome;
        const QString status = statusText(t, outcome) + QStringLiteral("\r\n");
        int32_t count = 0;
        for (ledger::RepostRow v; i < r.rows.size() && (v = r.rows[i]).outcome == outcome; ++i, ++count) {
            text += QStringLiteral("%1.%2 %3 - %4 ").arg(v.year).arg(v.period).arg(groupName(r, v.group)).arg(v.number);
            text += status;
            if (text.size() >= 1 << 15) {
                out.add(text.toUtf8());
                text.clear();
            }
        }
        text += QStringLiteral("----------------------------------------\r\n") + statusText(t, outcome) + inAll + u' ' +
                unpost::formatCount(count) + u' ' + sheets;
        if (outcome != ledger::RepostOutcome::Reposted) text += u',' + t.cannot;
        text += QStringLiteral("\r\n\r\n\r\n");
    }
    if (r.dryRun) text += QStringLiteral("dry run: nothing was changed\n");
    out.add(text.toUtf8());
    out.flush();
}

// The document, written as it is made, byte for byte as the JSON writer
// makes it: {"counts": {"kept", "reposted"}, "dryRun", "kept": [{"group",
// "id", "number", "reason"}], "reposted": [{"group", "id", "number",
// "period", "year"}], "run"}, the keys in the order the writer sorts them.
void writeDocument(const ledger::RepostResult& r) {
    json::QuotedNames groupText([&r](int32_t id) { return groupName(r, id); });
    // The re-posted come first in the rows, the kept after them.
    const std::size_t reposted = r.count(ledger::RepostOutcome::Reposted);
    output::Pieces out;
    out.add("{\"counts\":{\"kept\":" + QByteArray::number(qulonglong(r.rows.size() - reposted)) +
            ",\"reposted\":" + QByteArray::number(qulonglong(reposted)) +
            "},\"dryRun\":" + (r.dryRun ? QByteArrayLiteral("true") : QByteArrayLiteral("false")) + ",\"kept\":[");
    const auto list = [&](std::size_t from, std::size_t to, bool kept) {
        for (std::size_t i = from; i < to; ++i) {
            const ledger::RepostRow v = r.rows[i];
            QByteArray o = (i > from ? QByteArrayLiteral(",{\"group\":") : QByteArrayLiteral("{\"group\":")) +
                           groupText(v.group) + ",\"id\":" + QByteArray::number(v.id) +
                           ",\"number\":" + QByteArray::number(v.number);
            if (kept)
                o += ",\"reason\":" + json::quoted(ledger::repostReasonKey(v.outcome)) + '}';
            else
                o += ",\"period\":" + QByteArray::number(v.period) + ",\"year\":" + QByteArray::number(v.year) + '}';
            out.add(o);
        }
    };
    list(reposted, r.rows.size(), true);
    out.add("],\"reposted\":[");
    list(0, reposted, false);
    out.add("],\"run\":" + QByteArray::number(r.run) + "}\n");
    out.flush();
}

int present(const ledger::RepostResult& r, const RepostOptions& options, const Texts& t) {
    if (options.format == Format::Json)
        writeDocument(r);
    else
        writeReport(r, t);
    return ExitDone;
}

// The function lock of the run, released on every way out.
class FunctionLock {
public:
    FunctionLock(int32_t year, int32_t period)
        : handle_(TaskGate::BeginExclusiveTask(1, QString::fromUtf16(unpost::TaskId), year, period)) {}
    ~FunctionLock() {
        try {
            TaskGate::CommitExclusiveTask(handle_);
        } catch (...) {
            // A lock that cannot be released here ends with the session that holds it.
        }
    }
    FunctionLock(const FunctionLock&) = delete;
    FunctionLock& operator=(const FunctionLock&) = delete;

private:
    int32_t handle_ = 0;
};

}  // namespace

int runRepost(const RepostOptions& options) {
    const Texts t = texts();
    const ledger::Session session = ledger::parsePropsString(Application::g_strPropsString());
    ledger::RepostRequest request;
    request.run = options.run;
    request.userId = session.userId;
    request.userName = session.userName;
    request.machine = host::process::computerName();
    const host::ConnectionRef c = host::openShared(Application::g_strConnString());

    // What the re-posting would do now, read before anything is asked: the
    // dry run's answer, and the question's line. An unknown run, or one
    // re-posted already, fails here.
    request.dryRun = true;
    std::size_t put = 0, left = 0;
    {
        const ledger::RepostResult preview = ledger::repostRun(*c, request);
        if (options.dryRun) return present(preview, options, t);
        // Only its counts are kept: the re-posting reads its rows again.
        put = preview.count(ledger::RepostOutcome::Reposted);
        left = preview.rows.size() - put;
    }

    const auto runs = ledger::listRuns(*c);
    const auto info = std::find_if(runs.begin(), runs.end(), [&](const auto& r) { return r.run == options.run; });
    const QString period = info == runs.end() ? QString()
                           : info->adjust     ? t.ofAdjusting.arg(info->year)
                                              : t.ofPeriod.arg(info->year).arg(info->period);
    const QString question = t.question.arg(options.run) + u'\n' +
                             t.scope.arg(session.acctName, period).arg(qulonglong(put)).arg(qulonglong(left));
    host::Variant flag(true);
    if (!host::newMessageService()->AskQuestion(question, flag)) {
        writeErr(::isatty(STDIN_FILENO)
                     ? QStringLiteral("not confirmed: nothing was re-posted\n")
                     : QStringLiteral("not confirmed: there is no terminal to ask, and --yes was not "
                                      "given (--yes confirms the re-posting); nothing was re-posted\n"));
        return ExitRefused;
    }

    ledger::RepostResult result;
    {
        ElapsedTicker ticker(stderr, ElapsedTicker::isTerminal(stderr));
        ticker.start(t.working);
        // The function lock of a de-posting run, for the ledger's current year
        // and period: a re-posting and a run never work at once.
        const unpost::LedgerPeriod now = unpost::CurrentPeriod();
        std::optional<FunctionLock> lock;
        try {
            lock.emplace(now.year, now.period);
        } catch (const host::Error& e) {
            if (e.failure().number != TaskGate::RefusedNumber) throw;
            ticker.stop();
            writeErr(failureLine(e.failure()) + QStringLiteral("; nothing was re-posted\n"));
            return ExitRefused;
        }
        request.dryRun = false;
        result = ledger::repostRun(*c, request);
        output::markJobDone();
        ticker.stop();
    }
    return present(result, options, t);
}

}  // namespace cli
