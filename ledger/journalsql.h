#pragma once
// The journal's own SQL, shared by the recording of a run and its re-posting:
// the fingerprint of a voucher's entries (computed the same way by both) and
// the few statement forms that differ between databases, chosen in one place.

#include "host/database.h"
#include "ledger/packedrows.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <initializer_list>

namespace ledger::journalsql {

inline const QString kRuns = QStringLiteral("t_UnpostRun");
inline const QString kVouchers = QStringLiteral("t_UnpostRunVoucher");
inline const QString kGroups = QStringLiteral("t_UnpostRunGroup");

// The hash of one entry (alias `e`) of a fingerprint: a number below 2^30
// from its account, side, written-off flag and amount. The product of the
// account's and the amount's parts tells apart two entries that trade their
// amounts, which the sums alone would not. Every intermediate value stays
// below 2^62, so 64-bit integers of every database compute the same number.
QString entryHash(const QString& e);

// The fingerprint of the entries `e` of a voucher, as aggregates in this
// order: the entries' count, the debit sum, the credit sum, the sum of their
// hashes. For a voucher without entries (a LEFT JOIN's null row) they are 0.
// `named`: the four are named n, d, c and h.
QString fingerprint(const QString& e, bool named = false);
// The condition, on the aggregates of the entries `e` of a voucher, that they
// have the fingerprint journal row `j` holds (columns FEntries, FDebit,
// FCredit, FHash).
QString fingerprintEquals(const QString& e, const QString& j);
// 1 when one of the entries `e` of a voucher is taken into write-off
// processing (the run keeps such a voucher's posting), else 0.
QString writtenOff(const QString& e);

// What differs between databases in the journal's statements.
struct Forms {
    host::Backend backend;
    // A text column of up to `n` characters.
    QString text(int n) const;
    // A column of a point in time, to the second, as the dialect binds it
    // (SQL Server's TIMESTAMP is a row version, not a time).
    QString timestamp(const host::Dialect& dialect) const;
    // The statement that makes table `name` from `definition` (the part in
    // parentheses and after) unless it is there.
    QString createIfMissing(const QString& name, const QString& definition) const;
    // Run before the tables are made, inside the transaction: makes two
    // sessions that make them at once queue. Empty: the transaction queues
    // them already (SQLite's write lock).
    QString serializeCreation() const;
    // Sets `column` of the rows of `target` (aliased u) from `source`
    // (aliased s, a derived table with FVoucherID and the value `value`)
    // where `where` holds (on u) and s.FVoucherID = u.FVoucherID.
    QString updateFrom(const QString& target, const QString& column, const QString& value, const QString& source,
                       const QString& where) const;
    // Adds the sums of `sums` (a SELECT of FAccountID, FYear, FPeriod,
    // FAdjust, FDebit, FCredit) into t_Balance, inserting the rows that are
    // not there, in the order `orderBy` (the balance key's) where the
    // database takes the rows in the order they come.
    QString addToBalances(const QString& sums, const QString& orderBy) const;
};
Forms formsFor(host::Backend backend);

// The most columns forEachRow() reads a row.
inline constexpr int kMaxRowColumns = kMaxPackedColumns;
// Calls `row` with the values of each row of `select` (a SELECT of `columns`
// named integer columns, none of them null), in the order of the columns
// `order` (indexes from 0), each row's values as 32-bit integers; no value is
// boxed on the way. An SQLite connection steps its own statement; on
// PostgreSQL the rows come packed as text, some thousand a value, a few such
// values at a time through a cursor (in the caller's open transaction, or a
// read transaction of its own), so neither the driver nor this side ever
// holds the whole result. A value that does not fit raises. `row` does not
// call forEachRow() again.
void forEachRow(host::Connection& connection, const QString& select, int columns, std::initializer_list<int> order,
                const std::function<void(const int32_t* values)>& row, const QString& source);

}  // namespace ledger::journalsql
