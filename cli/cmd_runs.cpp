#include "cli/cmd_runs.h"

#include "cli/cli.h"
#include "cli/json.h"
#include "cli/output.h"
#include "host/connectionpool.h"
#include "host/database.h"
#include "host/recordset.h"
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

// Writes the document of a de-posting result as json::unpostDocument() makes
// it, byte for byte, while it reads the rows (in the run's order: the
// de-posted first), so that no row is held twice: {"adjust", "counts",
// "dePosted", "dryRun", "kept", "period", "run", "year"}, the keys in the
// order the JSON writer sorts them, and each voucher {"group", "id",
// "number", "period"[, "reason"], "year"}.
void writeResultDocument(host::MemoryRecordSet& rows, const ledger::RunInfo& info,
                         const std::map<int32_t, QString>& names) {
    const int id = rows.fieldIndex(QStringLiteral("FVoucherID"));
    const int code = rows.fieldIndex(QStringLiteral("FErrCode"));
    const int group = rows.fieldIndex(QStringLiteral("FGroupID"));
    const int year = rows.fieldIndex(QStringLiteral("FYear"));
    const int period = rows.fieldIndex(QStringLiteral("FPeriod"));
    const int number = rows.fieldIndex(QStringLiteral("FNumber"));
    qint64 deposted = 0, kept = 0;
    for (rows.moveFirst(); !rows.eof(); rows.moveNext()) ++(rows.intValue(code) == 0 ? deposted : kept);

    json::QuotedNames groupText([&names](int32_t key) {
        const auto name = names.find(key);
        return name == names.end() ? QString() : name->second;
    });
    const auto boolean = [](bool b) { return b ? QByteArrayLiteral("true") : QByteArrayLiteral("false"); };

    output::Pieces out;
    out += "{\"adjust\":" + boolean(info.adjust) + ",\"counts\":{\"dePosted\":" + QByteArray::number(deposted) +
           ",\"kept\":" + QByteArray::number(kept) + "},\"dePosted\":[";
    rows.moveFirst();
    for (int list = 0; list < 2; ++list) {
        if (list == 1) out += "],\"dryRun\":false,\"kept\":[";
        bool first = true;
        for (; !rows.eof() && (rows.intValue(code) == 0) == (list == 0); rows.moveNext()) {
            const int32_t c = rows.intValue(code);
            if (!first) out += ",";
            first = false;
            out += "{\"group\":" + groupText(rows.intValue(group)) +
                   ",\"id\":" + QByteArray::number(rows.intValue(id)) +
                   ",\"number\":" + QByteArray::number(rows.intValue(number)) +
                   ",\"period\":" + QByteArray::number(rows.intValue(period));
            // The ledger keeps a voucher for one reason; another code is named as it stands.
            if (c != 0)
                out += ",\"reason\":" +
                       (c == 1 ? QByteArrayLiteral("\"written-off\"") : json::quoted(QStringLiteral("code %1").arg(c)));
            out += ",\"year\":" + QByteArray::number(rows.intValue(year)) + '}';
        }
    }
    out += "],\"period\":" + QByteArray::number(info.period) + ",\"run\":" + QByteArray::number(info.run) +
           ",\"year\":" + QByteArray::number(info.year) + "}\n";
    out.flush();
}

// The run's report again, by the writer the run used, from the journal's rows
// and the group names as they were at the run.
int showRun(host::Connection& c, int32_t run, const RunsOptions& options) {
    ledger::RunReport report;
    {
        host::Transaction tx(c, host::Connection::Access::Read);
        report = ledger::readRunReport(c, run);
    }
    const std::map<int32_t, QString>& names = report.groupNames;
    if (options.format == Format::Json) {
        writeResultDocument(*report.rows, report.info, names);
        report.rows->close();
        return ExitDone;
    }
    const auto groupName = [&names](const QString& id) {
        bool ok = false;
        const int32_t key = id.toInt(&ok);
        const auto it = ok ? names.find(key) : names.end();
        return it == names.end() ? QString() : it->second;
    };
    unpost::PresentUnpostResult(report.rows, QString(), report.info.adjust, groupName, nullptr);
    return ExitDone;
}

}  // namespace

int runRuns(const RunsOptions& options) {
    const host::ConnectionRef c = host::openShared(Application::g_strConnString());
    if (options.show) return showRun(*c, *options.show, options);
    return listRuns(*c, options);
}

}  // namespace cli
