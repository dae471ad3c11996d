#include "ledger/selection.h"

#include "ledger/voucherupdate.h"

#include "host/failure.h"
#include "host/statement.h"

#include <QVariant>

namespace ledger {

namespace {

// Whether the company has an index (where the database can be told to search one).
bool hasIndex(host::Connection& c, const QString& name) {
    const host::Failure before = host::currentFailure();
    try {
        host::Statement q(c, QString());
        q.prepare(c.dialect().indexExists());
        q.bind(name);
        q.execute();
        return q.next();
    } catch (const host::Error&) {
        host::setCurrentFailure(before);  // not finding out is no failure of the caller's
        return false;
    }
}

}  // namespace

QString unpostSelection(bool adjust, int32_t year, int32_t period) {
    return adjust ? QStringLiteral("v.FPosted = 1 AND v.FYear = %1 AND v.FAdjust = 1").arg(year)
                  : QStringLiteral("v.FPosted = 1 AND v.FYear = %1 AND v.FPeriod = %2 AND v.FAdjust = 0")
                        .arg(year)
                        .arg(period);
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

QString unpostResultsSql(const QString& selection, const QString& writtenOff) {
    return QStringLiteral(
               "SELECT v.FVoucherID, CASE WHEN %1 THEN %2 ELSE %3 END, v.FGroupID, v.FYear, v.FPeriod, "
               "v.FNumber FROM t_Voucher v WHERE %4")
        .arg(writtenOff)
        .arg(kUnpostWrittenOff)
        .arg(kUnpostDone)
        .arg(selection);
}

}  // namespace ledger
