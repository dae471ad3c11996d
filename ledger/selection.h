#pragma once
// Which vouchers a de-posting request takes, and which of them keep their
// posting: the one statement of the criteria, shared by the request itself,
// its read-only preview and the counts of the ledger's state, so they can
// never select differently.

#include "host/database.h"

#include <QDate>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace ledger {

// A narrowing of a request's selection: voucher groups, a number range within
// exactly one group, a range of voucher dates (FDate; whole days, both ends
// included). It only ever takes vouchers away from the whole period's
// selection. The empty narrowing takes nothing away.
struct UnpostNarrowing {
    std::vector<int32_t> groups;                         // FGroupID; empty: every group
    std::optional<std::pair<int32_t, int32_t>> numbers;  // FNumber, first and last
    QDate from, to;                                      // both or neither

    bool narrows() const { return !groups.empty() || numbers.has_value() || from.isValid() || to.isValid(); }
    // Why the narrowing cannot be used (a number range without exactly one
    // group, a reversed range, one end of a date range alone), or nothing.
    std::optional<QString> problem() const;
};

// The vouchers a request selects: the posted vouchers of the current year
// and period (FAdjust 0), or with `adjust` the posted vouchers of the current
// year's adjusting period, narrowed by a narrowing, each part of it one more
// condition of conditions().
class UnpostSelection {
public:
    UnpostSelection(bool adjust, int32_t year, int32_t period) : adjust_(adjust), year_(year), period_(period) {}
    // Narrowed, on a database of `backend` (which decides how a voucher's date
    // is compared: SQLite stores it as text).
    UnpostSelection(bool adjust, int32_t year, int32_t period, UnpostNarrowing narrowing, host::Backend backend)
        : adjust_(adjust), year_(year), period_(period), narrowing_(std::move(narrowing)), backend_(backend) {}
    // The selection in the ledger's current year and period, read on
    // `connection`. A narrowing that problem() refuses raises an invalid
    // argument.
    static UnpostSelection current(host::Connection& connection, bool adjust, const UnpostNarrowing& narrowing = {});

    bool adjust() const { return adjust_; }
    int32_t year() const { return year_; }
    int32_t period() const { return period_; }
    const UnpostNarrowing& narrowing() const { return narrowing_; }

    // The conditions on t_Voucher (aliased v) that make up the selection;
    // where() joins them. The narrowing's values are whole numbers and dates
    // written by the program, never a text from outside.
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
    UnpostNarrowing narrowing_;
    host::Backend backend_ = host::Backend::SQLite;
};

// The condition on a selected voucher v that it keeps its posting: an entry
// of it was taken into write-off processing. On SQLite it names the index of
// written-off entries when the company has it (older files may lack it).
QString writtenOffCondition(host::Connection& connection);

// The ids of the voucher groups named `names` (exactly, each name once or
// more; a name several groups share gives all of them), in the order of the
// names. `unknown` names the first name that no group has.
struct GroupLookup {
    std::vector<int32_t> ids;
    QString unknown;
    bool ok() const { return unknown.isNull(); }
};
GroupLookup voucherGroupIds(host::Connection& connection, const QStringList& names);

}  // namespace ledger
