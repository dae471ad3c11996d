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

qint64 count(host::Connection& c, const QString& sql) {
    auto rows = c.execute(sql, 0);
    const qint64 n = rows->eof() ? 0 : qint64(rows->value(0).toDouble());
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
    // The counts of the vouchers a run of either period would take, by the run's own selection.
    const qint64 posted = count(*c, ledger::UnpostSelection(false, p.year, p.period).countSql());
    const qint64 adjusting = count(*c, ledger::UnpostSelection(true, p.year, p.period).countSql());
    const qint64 log = count(*c, QStringLiteral("SELECT COUNT(*) FROM t_log"));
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
