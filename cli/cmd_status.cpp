#include "cli/cmd_status.h"

#include "cli/cli.h"
#include "host/connectionpool.h"
#include "host/database.h"
#include "ledger/selection.h"
#include "ledger/session.h"
#include "login/Application.h"
#include "unpost/EnableUnpost.h"
#include "unpost/UnpostRun.h"

namespace cli {

namespace {

struct Counts {
    qint64 posted = 0, adjusting = 0, log = 0;
};

// The counts of the vouchers a run of either period would take, by the run's
// own selection, and of the log's rows: one statement, one reading of the data.
Counts counts(host::Connection& c, const unpost::LedgerPeriod& p) {
    const QString sql = QStringLiteral("SELECT (%1), (%2), (SELECT COUNT(*) FROM t_log)")
                            .arg(ledger::UnpostSelection(false, p.year, p.period).countSql(),
                                 ledger::UnpostSelection(true, p.year, p.period).countSql());
    auto rows = c.execute(sql, 0);
    Counts n;
    if (!rows->eof()) {
        n.posted = qint64(rows->value(0).toDouble());
        n.adjusting = qint64(rows->value(1).toDouble());
        n.log = qint64(rows->value(2).toDouble());
    }
    rows->close();
    return n;
}

QString switchWord(bool enabled) { return enabled ? QStringLiteral("enabled") : QStringLiteral("disabled"); }

}  // namespace

int runStatus(const StatusOptions& options) {
    const ledger::Session session = ledger::parsePropsString(Application::g_strPropsString());
    const unpost::LedgerPeriod p = unpost::CurrentPeriod();
    const bool enabled = unpost::GetEnableUnpost().value_or(false);
    auto c = host::openShared(Application::g_strConnString());
    const auto [posted, adjusting, log] = counts(*c, p);
    if (options.format == Format::Json) {
        writeJson(QJsonObject{{QStringLiteral("company"), session.acctName},
                              {QStringLiteral("year"), p.year},
                              {QStringLiteral("period"), p.period},
                              {QStringLiteral("switch"), switchWord(enabled)},
                              {QStringLiteral("posted"), posted},
                              {QStringLiteral("postedAdjusting"), adjusting},
                              {QStringLiteral("logEntries"), log}});
        return ExitDone;
    }
    writeOut(line(QStringLiteral("company"), session.acctName) + line(QStringLiteral("year"), p.year) +
             line(QStringLiteral("period"), p.period) + line(QStringLiteral("switch"), switchWord(enabled)) +
             line(QStringLiteral("posted"), posted) + line(QStringLiteral("posted-adjusting"), adjusting) +
             line(QStringLiteral("log-entries"), log));
    return ExitDone;
}

}  // namespace cli
