#include "ledger/selection.h"

#include "host/failure.h"
#include "host/statement.h"
#include "ledger/gldata.h"
#include "ledger/unpostrows.h"

#include <QVariant>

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

}  // namespace

UnpostSelection UnpostSelection::current(host::Connection& c, bool adjust) {
    const int32_t year = currentYear(c);
    return UnpostSelection(adjust, year, currentPeriod(c));
}

QStringList UnpostSelection::conditions() const {
    QStringList out{QStringLiteral("v.FPosted = 1"), QStringLiteral("v.FYear = %1").arg(year_)};
    if (!adjust_) out << QStringLiteral("v.FPeriod = %1").arg(period_);
    out << QStringLiteral("v.FAdjust = %1").arg(adjust_ ? 1 : 0);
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

}  // namespace ledger
