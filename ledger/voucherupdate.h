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
// de-posted, kWrittenOff that it was not. One t_log row records the run.
//
// CountByFilter(props, filter[, extra]): what UnPostByFilter with the same
// property string and filter would take at this moment, read in one read
// transaction without a lock and without writing anything. A record set of one
// row: FAcctName (the login's account name), Int32 FYear and FPeriod (the
// ledger's current year and period), FDePost (the selected vouchers that would
// lose their posting) and FKept (those that would keep it: written off).

#include "host/database.h"
#include "host/object.h"
#include "host/recordset.h"
#include "ledger/selection.h"
#include "ledger/unpostrows.h"

#include <memory>

namespace ledger {

struct UnpostRequest {
    bool adjust = false;  // the adjusting period instead of the current period
    int32_t userId = 0;   // who runs it, for the log
    QString userName;
    QString machine;  // where it runs, for the log
};

// The de-posting itself, on an open connection. On a server the selected
// vouchers and the balance rows they change are locked until the commit, so
// other sessions' de-posting, posting and changes are waited for, never
// counted twice.
std::shared_ptr<host::MemoryRecordSet> unpostByFilter(host::Connection& connection, const UnpostRequest& request);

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
