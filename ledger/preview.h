#pragma once
// A read-only preview of a de-posting request: the vouchers UnPostByFilter
// would select at this moment and the outcome each would have, read in one
// read transaction that is rolled back. It takes no lock of the ledger and
// writes nothing: no posting flag, no balance, no log row.

#include "host/database.h"
#include "host/recordset.h"
#include "ledger/selection.h"
#include "ledger/voucherupdate.h"

#include <QHash>
#include <QString>
#include <cstdint>
#include <memory>

namespace ledger {

struct UnpostPreview {
    int32_t year = 0;  // the ledger's current year and period
    int32_t period = 0;
    // One row per selected voucher, the fields and the order of UnPostByFilter's
    // result: FVoucherID, FErrCode, FGroupID, FYear, FPeriod, FNumber (Int32),
    // ordered by FErrCode, FGroupID, FNumber.
    std::shared_ptr<host::MemoryRecordSet> rows;
    // Voucher-group names by id as text, as WQPGLView.GLData's VoucherGroupSet gives them.
    QHash<QString, QString> groupNames;
};

// The preview of the request for `adjust`, narrowed as the request would be.
UnpostPreview previewUnpost(host::Connection& connection, bool adjust, const UnpostNarrowing& narrowing = {});

// How many vouchers a request would take at this moment, read the same way:
// its selection (requestSelection()) in the ledger's current year and period,
// split by the write-off condition of the run.
struct UnpostCounts {
    int32_t year = 0;  // the ledger's current year and period
    int32_t period = 0;
    int32_t dePost = 0;  // selected vouchers that would lose their posting
    int32_t kept = 0;    // selected vouchers that keep it: an entry was written off
};

UnpostCounts countUnpost(host::Connection& connection, const UnpostRequest& request);

}  // namespace ledger
