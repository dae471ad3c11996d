#pragma once
// The text of a de-posting run's result: one line per result row, the rows
// gathered into groups of equal FErrCode, each group closed by a rule and a
// line that counts its vouchers and says whether they were de-posted.

#include "host/recordset.h"
#include "host/textstream.h"

#include <QLocale>
#include <QString>
#include <cstdint>
#include <functional>

namespace unpost {

// FErrCode values of the voucher-update component.
inline constexpr int32_t ErrCodeDeposted = 0;
inline constexpr int32_t ErrCodeWrittenOff = 1;  // an entry was taken into write-off processing

// The name of a voucher group for its id as text; the empty text for an id it does not know.
using GroupNameLookup = std::function<QString(const QString& groupId)>;

// Builds the report from `rows` (fields FVoucherID, FErrCode, FGroupID, FYear,
// FPeriod, FNumber, read by name). The set is positioned here and left at its
// end; the caller closes it. The empty text when the set has no row.
// Cost is linear in the rows. A field that is missing or holds a value that
// does not convert raises.
QString BuildUnpostReport(host::RecordSet& rows, const GroupNameLookup& groupName);

// The same report handed to `write` in pieces as it is made (a few thousand
// characters each, every piece ending at a line end): their concatenation is
// BuildUnpostReport's text. Nothing is written for a set without rows.
void WriteUnpostReport(host::RecordSet& rows, const GroupNameLookup& groupName, const host::TextWriter& write);

// Whether the report of `rows` can be made without a failure on the way, so
// that it may be shown while it is made: an in-memory set with rows whose six
// fields are kept as 32-bit integers. Positions the set on its first row.
bool ReportWritesWithoutFailure(host::RecordSet& rows);

// The count in the form "#,###": decimal digits grouped by thousands with the
// group separator of `locale`; 0 gives the empty text.
QString formatCount(int32_t count, const QLocale& locale = QLocale());

}  // namespace unpost
