#pragma once
// Which vouchers a de-posting request takes, and which of them keep their
// posting: the one statement of the criteria, shared by the request itself and
// by its read-only preview, so the two can never select differently.

#include "host/database.h"

#include <QString>
#include <cstdint>

namespace ledger {

// The condition on t_Voucher (aliased v) that selects a request's vouchers:
// the posted vouchers of the current year and period (FAdjust 0), or with
// `adjust` the posted vouchers of the current year's adjusting period.
QString unpostSelection(bool adjust, int32_t year, int32_t period);

// The condition on a selected voucher v that it keeps its posting: an entry
// of it was taken into write-off processing. On SQLite it names the index of
// written-off entries when the company has it (older files may lack it).
QString writtenOffCondition(host::Connection& connection);

// The SELECT of a request's result fields FVoucherID, FErrCode, FGroupID,
// FYear, FPeriod, FNumber (in that order, unsorted) for the vouchers a
// selection takes, each with its outcome by `writtenOff`.
QString unpostResultsSql(const QString& selection, const QString& writtenOff);

}  // namespace ledger
