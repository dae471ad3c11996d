#pragma once
// Which vouchers a de-posting request takes, and which of them keep their
// posting: the one statement of the criteria, shared by the request itself,
// its read-only preview and the counts of the ledger's state, so they can
// never select differently.

#include "host/database.h"

#include <QString>
#include <QStringList>
#include <cstdint>

namespace ledger {

// The vouchers a request selects: the posted vouchers of the current year
// and period (FAdjust 0), or with `adjust` the posted vouchers of the current
// year's adjusting period. A narrowing of it (voucher groups, a number range
// within one group, a date range) is one more condition of conditions().
class UnpostSelection {
public:
    UnpostSelection(bool adjust, int32_t year, int32_t period) : adjust_(adjust), year_(year), period_(period) {}
    // The selection in the ledger's current year and period, read on `connection`.
    static UnpostSelection current(host::Connection& connection, bool adjust);

    bool adjust() const { return adjust_; }
    int32_t year() const { return year_; }
    int32_t period() const { return period_; }

    // The conditions on t_Voucher (aliased v) that make up the selection; where() joins them.
    QStringList conditions() const;
    QString where() const;
    // SELECT COUNT(*) of the selected vouchers.
    QString countSql() const;
    // The SELECT of a request's result fields FVoucherID, FErrCode, FGroupID,
    // FYear, FPeriod, FNumber (in that order, unsorted) of the selected
    // vouchers, each with its outcome by `writtenOff` (writtenOffCondition()).
    QString resultsSql(const QString& writtenOff) const;

private:
    bool adjust_;
    int32_t year_;
    int32_t period_;
};

// The condition on a selected voucher v that it keeps its posting: an entry
// of it was taken into write-off processing. On SQLite it names the index of
// written-off entries when the company has it (older files may lack it).
QString writtenOffCondition(host::Connection& connection);

}  // namespace ledger
