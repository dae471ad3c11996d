#pragma once
// WQNGLVoucher.VoucherUpdate: de-posting by filter.
//
// UnPostByFilter(props, filter, extra): in the company of the property string,
// selects the posted vouchers of the current year and period (filter
// "bAdjustVoucher" false) or of the current year's adjusting period (true) and
// de-posts them, all in one transaction. A voucher with an entry taken into
// write-off processing keeps its posting. The result is a record set with one
// row per selected voucher, Int32 fields FVoucherID, FErrCode, FGroupID, FYear,
// FPeriod, FNumber, ordered by FErrCode, FGroupID, FNumber; FErrCode 0 means
// de-posted, kWrittenOff that it was not. One t_log row records the run, and
// the journal of runs keeps it (ledger/journal.h); the third argument, when
// given by reference, gets the run's number there (0: nothing was de-posted,
// so no run was recorded).
//
// CountByFilter(props, filter[, extra]): what UnPostByFilter with the same
// property string and filter would take at this moment, read in one read
// transaction without a lock and without writing anything. A record set of one
// row: FAcctName (the login's account name), Int32 FYear and FPeriod (the
// ledger's current year and period), FDePost (the selected vouchers that would
// lose their posting) and FKept (those that would keep it: written off).
// The filter may narrow the selection and give the run a reason, under the
// keys below; a filter with "bAdjustVoucher" alone is the whole period.
//   strGroupIDs      the voucher groups' ids, decimal, separated by ','
//   lngFirstNumber, lngLastNumber   a number range (with exactly one group)
//   dtFromDate, dtToDate            voucher dates, whole days, both included
//   strReason        why the run is made (up to kMaxReasonLength characters),
//                    kept in the run's log row
// A filter the run cannot use (a key of a wrong kind, a range with one end,
// a number range without exactly one group, a reason too long) is an invalid
// argument, raised before anything is read or changed.

#include "host/database.h"
#include "host/object.h"
#include "host/recordset.h"
#include "ledger/journal.h"
#include "ledger/selection.h"
#include "ledger/unpostrows.h"

#include <memory>
#include <utility>
#include <vector>

namespace ledger {

struct UnpostRequest {
    bool adjust = false;  // the adjusting period instead of the current period
    int32_t userId = 0;   // who runs it, for the log
    QString userName;
    QString machine;            // where it runs, for the log
    UnpostNarrowing narrowing;  // none: the whole period
    QString reason;             // why the run is made; may be empty
};

// The longest reason a run takes, in characters: what its journal keeps.
inline constexpr qsizetype kMaxReasonLength = kRunReasonLength;

// The filter's keys of a narrowing and a reason.
namespace filterkey {
inline const QString kAdjust = QStringLiteral("bAdjustVoucher");
inline const QString kGroups = QStringLiteral("strGroupIDs");
inline const QString kFirstNumber = QStringLiteral("lngFirstNumber");
inline const QString kLastNumber = QStringLiteral("lngLastNumber");
inline const QString kFromDate = QStringLiteral("dtFromDate");
inline const QString kToDate = QStringLiteral("dtToDate");
inline const QString kReason = QStringLiteral("strReason");
}  // namespace filterkey

// The filter's entries that carry `narrowing` and `reason` (beside
// "bAdjustVoucher"): none for the whole period without a reason.
std::vector<std::pair<QString, host::Variant>> filterEntries(const UnpostNarrowing& narrowing, const QString& reason);

// Why a reason cannot be kept (too long, or holding a control character), or nothing.
std::optional<QString> reasonProblem(const QString& reason);

// The de-posting itself, on an open connection. On a server the selected
// vouchers and the balance rows they change are locked until the commit, so
// other sessions' de-posting, posting and changes are waited for, never
// counted twice.
// The run is recorded in the journal of runs in the same transaction; `run`,
// when given, gets its number (0 when it de-posted nothing and so was not
// recorded).
std::shared_ptr<host::MemoryRecordSet> unpostByFilter(host::Connection& connection, const UnpostRequest& request,
                                                      int32_t* run = nullptr);

// The vouchers a request takes, in the ledger's current year and period read
// on `connection`: the one place a request becomes its selection, for the run
// and for what is counted of it beforehand.
UnpostSelection requestSelection(host::Connection& connection, const UnpostRequest& request);

class VoucherUpdate : public host::Dispatch {
public:
    VoucherUpdate();
    QString className() const override { return QStringLiteral("WQNGLVoucher.VoucherUpdate"); }
};

}  // namespace ledger
