#include "ledger/billinfo.h"

#include "host/connectionpool.h"
#include "host/failure.h"
#include "ledger/schema.h"
#include "ledger/session.h"

#include <QDate>
#include <QRegularExpression>
#include <QSqlError>

#include <optional>

namespace ledger {

namespace {
const QString kSource = QStringLiteral("wqnarBill.NewBillInfo");

// An ISO 8601 point in time in one of the text forms SQLite's date functions
// read: a day alone, or a day, 'T' or a blank, HH:MM, optional seconds and
// fraction and an optional zone (Z or +HH:MM).
struct IsoStamp {
    QDate day;
    QString wallClock;  // the text without its zone
};
std::optional<IsoStamp> isoStamp(const QString& text) {
    static const QRegularExpression form(
        QStringLiteral("^((\\d{4})-(\\d{2})-(\\d{2})(?:[T "
                       "](\\d{2}):(\\d{2})(?::(\\d{2})(?:\\.\\d{1,9})?)?)?)(Z|[+-]\\d{2}:\\d{2})?$"));
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch()) return std::nullopt;
    const QDate day(m.captured(2).toInt(), m.captured(3).toInt(), m.captured(4).toInt());
    if (!day.isValid()) return std::nullopt;
    if (m.hasCaptured(5) &&
        (m.captured(5).toInt() > 23 || m.captured(6).toInt() > 59 || (m.hasCaptured(7) && m.captured(7).toInt() > 59)))
        return std::nullopt;
    if (m.hasCaptured(8) && !m.hasCaptured(5)) return std::nullopt;  // a zone needs a time
    return IsoStamp{day, m.captured(1)};
}

// A day as text that sorts among the stored stamps; beyond four-digit years
// the texts that sort before or after every stamp.
QString dayText(const QDate& day) {
    if (day.year() < 0) return QString();
    if (day.year() > 9999) return QStringLiteral("A");
    return QStringLiteral("%1-%2-%3")
        .arg(day.year(), 4, 10, QLatin1Char('0'))
        .arg(day.month(), 2, 10, QLatin1Char('0'))
        .arg(day.day(), 2, 10, QLatin1Char('0'));
}

// The log-clearing range on SQLite, where FDate is text. Compared as text, a
// stamp with a blank before its time ('2026-10-05 12:00:00', what datetime()
// writes) or a day alone sorts before the same instant written with 'T', so
// the range kept rows it covers and took rows of the following day. Here the
// range of days searches the index; a row of a day inside the range is taken
// on its day alone, and a row of the first or the last day by its point in
// time (julianday() of its text). A stamp is read as the wall-clock time it
// writes, a zone dropped, as PostgreSQL's timestamp column reads one.
std::optional<QString> logRange(const QString& sql) {
    static const QRegularExpression range(
        QStringLiteral("^\\s*delete\\s+from\\s+t_log\\s+where\\s+fdate\\s*>=\\s*'([^']*)'\\s+and\\s+fdate\\s*<=\\s*"
                       "'([^']*)'\\s*;?\\s*$"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = range.match(sql);
    if (!m.hasMatch()) return std::nullopt;
    const std::optional<IsoStamp> from = isoStamp(m.captured(1));
    const std::optional<IsoStamp> to = isoStamp(m.captured(2));
    if (!from || !to) return std::nullopt;
    static const QString wallClock = QStringLiteral(
        "julianday(CASE WHEN substr(FDate, -1) IN ('Z', 'z') THEN substr(FDate, 1, length(FDate) - 1) "
        "WHEN substr(FDate, -6, 1) IN ('+', '-') AND substr(FDate, -3, 1) = ':' "
        "THEN substr(FDate, 1, length(FDate) - 6) ELSE FDate END)");
    return QStringLiteral(
               "DELETE FROM t_log WHERE FDate >= '%1' AND FDate < '%2' AND "
               "((FDate >= '%3' AND FDate < '%4') OR %5 BETWEEN julianday('%6') AND julianday('%7'))")
        .arg(dayText(from->day), dayText(to->day.addDays(1)), dayText(from->day.addDays(1)), dayText(to->day),
             wallClock, from->wallClock, to->wallClock);
}

}  // namespace

QString adaptStatement(host::Backend backend, const QString& sql) {
    const host::Dialect& dialect = host::dialectFor(backend);
    if (dialect.storesTimesAsText())
        if (const std::optional<QString> range = logRange(sql)) return *range;
    if (dialect.hasTruncate()) return sql;
    // One table name: plain, "quoted", [bracketed] or `quoted`, optionally
    // qualified by a schema; an optional closing semicolon.
    static const QRegularExpression truncate(
        QStringLiteral("^\\s*truncate\\s+table\\s+((?:(?:[A-Za-z_][A-Za-z0-9_$]*|\"[^\"]+\"|\\[[^\\]]+\\]|`[^`]+`)\\.)?"
                       "(?:[A-Za-z_][A-Za-z0-9_$]*|\"[^\"]+\"|\\[[^\\]]+\\]|`[^`]+`))\\s*;?\\s*$"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = truncate.match(sql);
    if (!m.hasMatch()) return sql;
    return QStringLiteral("DELETE FROM ") + m.captured(1);
}

void exesql(const QString& props, const QString& sql) {
    const Session s = parsePropsString(props);
    const host::ConnectionRef c = host::openShared(s.connectionString);
    // Through the client's own execute: the statement is in flight for an
    // interrupt to cancel, and its lock waits end at the client's bound.
    try {
        c->execute(adaptStatement(c->backend(), sql), 0);
    } catch (const host::Error& e) {
        host::reraiseWithSource(e, kSource);
    }
}

NewBillInfo::NewBillInfo() {
    addMethod(QStringLiteral("exesql"), [](host::Args& a) {
        host::checkArgCount(a, 2, 2);
        exesql(a[0].value().toText(), a[1].value().toText());
        return host::Variant();
    });
}

}  // namespace ledger
