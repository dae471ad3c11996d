#include "ledger/selection.h"

#include "host/dialect.h"
#include "host/failure.h"
#include "host/statement.h"
#include "ledger/gldata.h"
#include "ledger/unpostrows.h"

#include <QVariant>

#include <algorithm>

namespace ledger {

namespace {

// Whether the company has an index (where the database can be told to search one).
bool hasIndex(host::Connection& c, const QString& name) {
    const host::FailureGuard keep;  // not finding out is no failure of the caller's
    try {
        host::Statement q(c, QString());
        q.prepare(c.dialect().indexExists());
        q.bind(name);
        q.execute();
        return q.next();
    } catch (const host::Error&) {
        return false;
    }
}

QString isoDay(const QDate& d) { return d.toString(Qt::ISODate); }

// The point in time of a voucher's date stored as text, read as the wall-clock
// time it writes (a zone dropped, as a server's date or timestamp column reads
// one): a day alone, a time after a blank or a 'T' all come to the same
// instant; a text that is no date gives no instant and is in no range.
QString textDateInstant(const QString& column) {
    return QStringLiteral(
               "julianday(CASE WHEN substr(%1, -1) IN ('Z', 'z') THEN substr(%1, 1, length(%1) - 1) "
               "WHEN substr(%1, -6, 1) IN ('+', '-') AND substr(%1, -3, 1) = ':' "
               "THEN substr(%1, 1, length(%1) - 6) ELSE %1 END)")
        .arg(column);
}

}  // namespace

std::optional<QString> UnpostNarrowing::problem() const {
    if (numbers && groups.size() != 1) return QStringLiteral("a number range needs exactly one voucher group");
    if (numbers && numbers->first > numbers->second)
        return QStringLiteral("the number range %1-%2 is reversed").arg(numbers->first).arg(numbers->second);
    if (from.isValid() != to.isValid()) return QStringLiteral("a date range needs both its first and its last day");
    const QDate firstDay(1, 1, 1), lastDay(9999, 12, 31);
    for (const QDate& d : {from, to})
        if (d.isValid() && (d < firstDay || d > lastDay))
            return QStringLiteral("a voucher date must lie from 0001-01-01 to 9999-12-31");
    if (from.isValid() && from > to)
        return QStringLiteral("the date range is reversed: %1 is after %2").arg(isoDay(from), isoDay(to));
    return std::nullopt;
}

UnpostSelection UnpostSelection::current(host::Connection& c, bool adjust, const UnpostNarrowing& narrowing) {
    if (const auto why = narrowing.problem())
        host::raise(host::fail::InvalidCall, QStringLiteral("WQNGLVoucher.VoucherUpdate"), *why);
    const int32_t year = currentYear(c);
    return UnpostSelection(adjust, year, currentPeriod(c), narrowing, c.backend());
}

QStringList UnpostSelection::conditions() const {
    QStringList out{QStringLiteral("v.FPosted = 1"), QStringLiteral("v.FYear = %1").arg(year_)};
    if (!adjust_) out << QStringLiteral("v.FPeriod = %1").arg(period_);
    out << QStringLiteral("v.FAdjust = %1").arg(adjust_ ? 1 : 0);
    if (!narrowing_.narrows()) return out;

    // The narrowing: integers and dates of the program's own writing.
    if (!narrowing_.groups.empty()) {
        QStringList ids;
        for (const int32_t g : narrowing_.groups) ids << QString::number(g);
        out << (ids.size() == 1 ? QStringLiteral("v.FGroupID = %1").arg(ids.first())
                                : QStringLiteral("v.FGroupID IN (%1)").arg(ids.join(QStringLiteral(", "))));
    }
    if (narrowing_.numbers)
        out << QStringLiteral("v.FNumber BETWEEN %1 AND %2")
                   .arg(narrowing_.numbers->first)
                   .arg(narrowing_.numbers->second);
    if (narrowing_.from.isValid() && narrowing_.to.isValid()) {
        // From the first day's midnight up to, not including, the midnight
        // after the last day, compared as points in time; after 9999-12-31
        // there is no midnight to stop at, and nothing later to leave out.
        const QString first = isoDay(narrowing_.from);
        const bool open = narrowing_.to.addDays(1).year() > 9999;
        const QString after = isoDay(narrowing_.to.addDays(1));
        if (host::dialectFor(backend_).storesTimesAsText()) {
            const QString instant = textDateInstant(QStringLiteral("v.FDate"));
            out << (open ? QStringLiteral("%1 >= julianday('%2')").arg(instant, first)
                         : QStringLiteral("%1 >= julianday('%2') AND %1 < julianday('%3')").arg(instant, first, after));
        } else {
            // The form every server reads as the same instant, for a date
            // column as for a timestamp one.
            out << (open ? QStringLiteral("v.FDate >= '%1T00:00:00'").arg(first)
                         : QStringLiteral("v.FDate >= '%1T00:00:00' AND v.FDate < '%2T00:00:00'").arg(first, after));
        }
    }
    return out;
}

QString UnpostSelection::where() const { return conditions().join(QStringLiteral(" AND ")); }

QString UnpostSelection::countSql() const {
    return QStringLiteral("SELECT COUNT(*) FROM t_Voucher v WHERE ") + where();
}

QString UnpostSelection::resultsSql(const QString& writtenOff) const {
    return QStringLiteral(
               "SELECT v.FVoucherID, CASE WHEN %1 THEN %2 ELSE %3 END, v.FGroupID, v.FYear, v.FPeriod, "
               "v.FNumber FROM t_Voucher v WHERE %4")
        .arg(writtenOff)
        .arg(kUnpostWrittenOff)
        .arg(kUnpostDone)
        .arg(where());
}

QString writtenOffCondition(host::Connection& c) {
    // The few entries taken into write-off processing have an index of their own.
    const QString index = QStringLiteral("ix_VoucherEntry_WrittenOff");
    const QString hint = c.dialect().indexHint(index);
    const bool indexed = !hint.isEmpty() && hasIndex(c, index);
    return QStringLiteral(
               "EXISTS (SELECT 1 FROM t_VoucherEntry w%1 WHERE w.FVoucherID = v.FVoucherID "
               "AND w.FWrittenOff = 1)")
        .arg(indexed ? hint : QString());
}

GroupLookup voucherGroupIds(host::Connection& c, const QStringList& names) {
    GroupLookup out;
    if (names.isEmpty()) return out;
    std::vector<std::pair<QString, int32_t>> groups;
    host::Statement q(c, QString());
    q.execute(QStringLiteral("SELECT FGroupID, FName FROM t_VoucherGroup ORDER BY FGroupID"));
    while (q.next()) groups.emplace_back(q.value(1).toString(), q.value(0).toInt());
    q.finish();
    for (const QString& name : names) {
        bool found = false;
        for (const auto& [groupName, id] : groups) {
            if (groupName != name) continue;
            found = true;
            if (std::find(out.ids.begin(), out.ids.end(), id) == out.ids.end()) out.ids.push_back(id);
        }
        if (!found && out.unknown.isNull()) out.unknown = name;
    }
    return out;
}

}  // namespace ledger
