#include "ledger/selection.h"

#include "ledger/voucherupdate.h"

#include <QSqlQuery>
#include <QVariant>

namespace ledger {

namespace {

// Whether an SQLite company has an index.
bool hasIndex(host::Connection& c, const QString& name) {
    QSqlQuery q(c.database());
    if (!q.prepare(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?"))) return false;
    q.addBindValue(name);
    return q.exec() && q.next();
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
    const bool indexed =
        c.backend() == host::Backend::SQLite && hasIndex(c, QStringLiteral("ix_VoucherEntry_WrittenOff"));
    return QStringLiteral(
               "EXISTS (SELECT 1 FROM t_VoucherEntry w%1 WHERE w.FVoucherID = v.FVoucherID "
               "AND w.FWrittenOff = 1)")
        .arg(indexed ? QStringLiteral(" INDEXED BY ix_VoucherEntry_WrittenOff") : QString());
}

QString unpostResultsSql(const QString& selection, const QString& writtenOff) {
    return QStringLiteral("SELECT v.FVoucherID, CASE WHEN %1 THEN %2 ELSE %3 END, v.FGroupID, v.FYear, v.FPeriod, "
                          "v.FNumber FROM t_Voucher v WHERE %4")
        .arg(writtenOff)
        .arg(kUnpostWrittenOff)
        .arg(kUnpostDone)
        .arg(selection);
}

}  // namespace ledger
