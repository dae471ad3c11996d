#include "cli/cmd_runs.h"

#include "cli/cli.h"
#include "cli/json.h"
#include "cli/output.h"
#include "host/connectionpool.h"
#include "host/database.h"
#include "ledger/journal.h"
#include "login/Application.h"
#include "unpost/UnpostRun.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace cli {

namespace {

QString timeText(const QDateTime& t, Qt::DateFormat form = Qt::ISODate) {
    if (!t.isValid()) return QString();
    return form == Qt::ISODate ? t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"))
                               : t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// A text of the journal as one line of a terminal: a line end, a tab or any
// other control character (an escape sequence's first) becomes a space, so a
// reason or a name can neither break the line nor steer the terminal.
QString oneLine(const QString& text) {
    QString out = text;
    for (QChar& ch : out)
        if (ch.category() == QChar::Other_Control || ch == QChar::LineSeparator || ch == QChar::ParagraphSeparator)
            ch = u' ';
    return out;
}

QString periodText(const ledger::RunInfo& r) {
    return r.adjust ? QStringLiteral("%1 adjusting").arg(r.year) : QStringLiteral("%1.%2").arg(r.year).arg(r.period);
}

// "run 2: 2026-12-19 06:31:05 administrator, 2026.6, de-posted 380, kept 20[, reposted TIME][, reason: TEXT]"
QString runLine(const ledger::RunInfo& r) {
    QString text = QStringLiteral("run %1: %2 %3, %4, de-posted %5, kept %6")
                       .arg(r.run)
                       .arg(timeText(r.date, Qt::TextDate), oneLine(r.userName), periodText(r))
                       .arg(r.deposted)
                       .arg(r.kept);
    if (r.reposted) text += QStringLiteral(", reposted %1").arg(timeText(*r.reposted, Qt::TextDate));
    if (!r.reason.isEmpty()) text += QStringLiteral(", reason: %1").arg(oneLine(r.reason));
    return text + u'\n';
}

QJsonObject runObject(const ledger::RunInfo& r) {
    const auto textOrNull = [](const QString& s) { return s.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(s); };
    return QJsonObject{
        {QStringLiteral("run"), r.run},
        {QStringLiteral("date"), timeText(r.date)},
        {QStringLiteral("user"), r.userName},
        {QStringLiteral("year"), r.year},
        {QStringLiteral("period"), r.period},
        {QStringLiteral("adjust"), r.adjust},
        {QStringLiteral("dePosted"), r.deposted},
        {QStringLiteral("kept"), r.kept},
        {QStringLiteral("reason"), textOrNull(r.reason)},
        {QStringLiteral("reposted"), r.reposted ? QJsonValue(timeText(*r.reposted)) : QJsonValue(QJsonValue::Null)},
    };
}

int listRuns(host::Connection& c, const RunsOptions& options) {
    std::vector<ledger::RunInfo> runs;
    {
        host::Transaction tx(c, host::Connection::Access::Read);
        runs = ledger::listRuns(c);
    }
    if (options.format == Format::Json) {
        QJsonArray list;
        for (const ledger::RunInfo& r : runs) list.append(runObject(r));
        output::write(QJsonDocument(list).toJson(QJsonDocument::Compact) + '\n');
        return ExitDone;
    }
    if (runs.empty()) {
        writeOut(QStringLiteral("no de-posting run is recorded\n"));
        return ExitDone;
    }
    QString text;
    for (const ledger::RunInfo& r : runs) text += runLine(r);
    writeOut(text);
    return ExitDone;
}

// The run's report again, by the writer the run used, from the journal's rows
// and the group names as they were at the run.
int showRun(host::Connection& c, int32_t run, const RunsOptions& options) {
    ledger::RunInfo info;
    std::map<int32_t, QString> names;
    std::shared_ptr<host::MemoryRecordSet> rows;
    {
        host::Transaction tx(c, host::Connection::Access::Read);
        ledger::RunDetail detail = ledger::readRun(c, run);
        rows = ledger::runResultRows(detail);
        info = std::move(detail.info);
        names = std::move(detail.groupNames);
    }
    const auto groupName = [&names](const QString& id) {
        bool ok = false;
        const int32_t key = id.toInt(&ok);
        const auto it = ok ? names.find(key) : names.end();
        return it == names.end() ? QString() : it->second;
    };
    if (options.format == Format::Json) {
        QJsonObject d =
            json::unpostDocument(info.year, info.period, info.adjust, false, json::readResultRows(*rows), groupName);
        rows->close();
        d.insert(QStringLiteral("run"), info.run);
        writeJson(d);
        return ExitDone;
    }
    unpost::PresentUnpostResult(rows, QString(), info.adjust, groupName, nullptr);
    return ExitDone;
}

}  // namespace

int runRuns(const RunsOptions& options) {
    const host::ConnectionRef c = host::openShared(Application::g_strConnString());
    if (options.show) return showRun(*c, *options.show, options);
    return listRuns(*c, options);
}

}  // namespace cli
