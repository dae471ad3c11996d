#include "ledger/preview.h"

#include "host/failure.h"
#include "host/statement.h"
#include "ledger/gldata.h"
#include "ledger/selection.h"
#include "ledger/unpostpass.h"
#include "ledger/unpostrows.h"
#include "ledger/voucherupdate.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QVariant>

#include <algorithm>
#include <limits>
#include <optional>
#include <tuple>
#include <unordered_set>
#include <vector>

namespace ledger {

namespace {

using unpost::kSource;

// The selection's rows, each value read as it is stored (no value boxed), on
// SQLite's own handle. False, with nothing added, when a reported field is not
// a whole number of 32 bits: the caller's reading then says which and where.
bool readSqliteRows(sqlite3* lite, const QString& sql, UnpostRows& found) {
    host::SqliteStatement q(lite, sql, kSource);
    UnpostRows rows;
    while (q.step()) {
        int32_t f[6];
        for (int i = 0; i < 6; ++i) {
            const std::optional<int32_t> v = q.int32(i);
            if (!v) return false;
            f[i] = *v;
        }
        rows.add(f[0], f[1], f[2], f[3], f[4], f[5]);
    }
    found = std::move(rows);
    return true;
}

// A balance row a selected voucher that loses its posting needs: its
// entry's account in the voucher's period (the year and the adjusting flag
// are the selection's).
struct BalanceKey {
    int64_t account;
    int32_t period;
    bool operator==(const BalanceKey&) const = default;
};
struct BalanceKeyHash {
    std::size_t operator()(const BalanceKey& k) const noexcept {
        return std::hash<uint64_t>()(uint64_t(k.account) * 31u + uint32_t(k.period));
    }
};

// The preview on SQLite's own handle: the selected vouchers and, beside them,
// their entries, both in the order of the vouchers' ids (the entries'
// statement finds the ids in the selection's index, without the voucher rows,
// where the selection's conditions are all in it), taken together as the run
// reads them: each voucher's outcome from its entries' write-off flags,
// and the balance rows its entries would be taken out of, each looked up once
// (not once per entry). Raises as the run does when one of them is missing.
// False, with nothing added and nothing raised, when a reported field is not
// a whole number of 32 bits or an account is not stored as a whole number:
// the caller's statements then decide as before.
bool readSqliteSelection(sqlite3* lite, const UnpostSelection& selection, UnpostRows& found) {
    const QString where = selection.where();
    host::SqliteStatement vouchers(lite,
                                   QStringLiteral("SELECT v.FVoucherID, v.FGroupID, v.FYear, v.FPeriod, v.FNumber "
                                                  "FROM t_Voucher v WHERE %1 ORDER BY v.FVoucherID")
                                       .arg(where),
                                   kSource);
    // The last column is the condition of writtenOffCondition() on one entry.
    host::SqliteStatement entries(lite,
                                  QStringLiteral("SELECT v.FVoucherID, e.FAccountID, e.FWrittenOff = 1 FROM "
                                                 "t_Voucher v JOIN t_VoucherEntry e ON e.FVoucherID = v.FVoucherID "
                                                 "WHERE %1 ORDER BY v.FVoucherID")
                                      .arg(where),
                                  kSource);
    UnpostRows rows;
    std::unordered_set<BalanceKey, BalanceKeyHash> needed;
    std::vector<int64_t> accounts;  // of the voucher being read
    // The entry row at hand, if any, and its voucher.
    bool entry = entries.step();
    int64_t entryVoucher = entry ? entries.int64Value(0) : 0;
    const auto nextEntry = [&] {
        entry = entries.step();
        if (entry) entryVoucher = entries.int64Value(0);
    };
    while (vouchers.step()) {
        int32_t f[5];  // FVoucherID, FGroupID, FYear, FPeriod, FNumber
        for (int i = 0; i < 5; ++i) {
            const std::optional<int32_t> v = vouchers.int32(i);
            if (!v) return false;
            f[i] = *v;
        }
        bool writtenOff = false;
        accounts.clear();
        for (; entry && entryVoucher == f[0]; nextEntry()) {
            const std::optional<int64_t> account = entries.integer(1);
            if (!account) return false;
            accounts.push_back(*account);
            writtenOff = writtenOff || entries.int64Value(2) == 1;
        }
        // Both statements read the same vouchers, in the same order.
        if (entry && entryVoucher < f[0]) unpost::raiseMisread();
        rows.add(f[0], writtenOff ? kUnpostWrittenOff : kUnpostDone, f[1], f[2], f[3], f[4]);
        if (!writtenOff)
            for (const int64_t account : accounts) needed.insert({account, f[3]});
    }
    if (entry) unpost::raiseMisread();

    host::SqliteStatement balance(lite,
                                  QStringLiteral("SELECT 1 FROM t_Balance WHERE FAccountID = ? AND FYear = %1 AND "
                                                 "FPeriod = ? AND FAdjust = %2")
                                      .arg(selection.year())
                                      .arg(selection.adjust() ? 1 : 0),
                                  kSource);
    for (const BalanceKey& k : needed) {
        balance.bind(0, k.account);
        balance.bind(1, k.period);
        if (!balance.step()) unpost::raiseBalancesMismatch();
        while (balance.step()) {}  // done: bound again for the next row
    }
    found = std::move(rows);
    return true;
}

}  // namespace

UnpostPreview previewUnpost(host::Connection& c, bool adjust, const UnpostNarrowing& narrowing) {
    UnpostPreview p;
    // Never committed: every statement sees the same state, none takes the write lock.
    const host::Transaction tx(c, host::Connection::Access::Read);
    const UnpostSelection selection = UnpostSelection::current(c, adjust, narrowing);
    p.year = selection.year();
    p.period = selection.period();

    // What the run would refuse, the preview refuses the same way.
    UnpostRows found;
    host::Statement q(c, kSource);
    sqlite3* const lite = c.sqliteHandle();
    if (!lite || !readSqliteSelection(lite, selection, found)) {
        const QString writtenOff = writtenOffCondition(c);
        unpost::checkBalancesFound(c, selection, writtenOff);
        const QString results = selection.resultsSql(writtenOff);
        if (!lite || !readSqliteRows(lite, results, found)) {
            q.execute(results);
            while (q.next()) {
                const QVariant id = q.value(0);
                found.add(unpost::storedInt(id, id, "FVoucherID"), q.value(1).toInt(),
                          unpost::storedInt(q.value(2), id, "FGroupID"), unpost::storedInt(q.value(3), id, "FYear"),
                          unpost::storedInt(q.value(4), id, "FPeriod"), unpost::storedInt(q.value(5), id, "FNumber"));
            }
            q.finish();
        }
    }

    // The names as the general-ledger data component lists them: by id, a
    // later row of the same id replacing an earlier one.
    q.execute(QStringLiteral("SELECT FGroupID, FName FROM t_VoucherGroup ORDER BY FGroupID"));
    while (q.next()) p.groupNames.insert(QString::number(q.value(0).toInt()), q.value(1).toString());
    q.finish();

    // In the order of the request's result.
    p.rows = found.takeRecordSet();
    return p;
}

UnpostCounts countUnpost(host::Connection& c, const UnpostRequest& request) {
    UnpostCounts counts;
    const host::Transaction tx(c, host::Connection::Access::Read);  // never committed
    const UnpostSelection selection = requestSelection(c, request);
    counts.year = selection.year();
    counts.period = selection.period();
    host::Statement q(c, kSource);
    q.execute(QStringLiteral("SELECT COUNT(*), SUM(CASE WHEN %1 THEN 1 ELSE 0 END) FROM t_Voucher v WHERE %2")
                  .arg(writtenOffCondition(c), selection.where()));
    if (q.next()) {
        // A server gives its counts as 64-bit numbers; the result's are 32-bit, as its rows are.
        const qint64 all = q.value(0).toLongLong();
        const qint64 kept = q.value(1).isNull() ? 0 : q.value(1).toLongLong();
        if (all > std::numeric_limits<int32_t>::max())
            host::raise(host::fail::Overflow, kSource, QStringLiteral("Too many vouchers selected: %1").arg(all));
        counts.kept = int32_t(kept);
        counts.dePost = int32_t(all - kept);
    }
    q.finish();
    return counts;
}

}  // namespace ledger
