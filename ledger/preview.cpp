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
#include <tuple>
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
    const auto fits = [](int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; };
    while (q.step()) {
        int32_t f[6];
        for (int i = 0; i < 6; ++i) {
            if (!q.isInteger(i)) return false;
            const int64_t v = q.int64Value(i);
            if (!fits(v)) return false;
            f[i] = int32_t(v);
        }
        rows.add(f[0], f[1], f[2], f[3], f[4], f[5]);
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

    const QString writtenOff = writtenOffCondition(c);
    // What the run would refuse, the preview refuses the same way.
    unpost::checkBalancesFound(c, selection, writtenOff);

    UnpostRows found;
    host::Statement q(c, kSource);
    const QString results = selection.resultsSql(writtenOff);
    if (sqlite3* lite = c.sqliteHandle(); !lite || !readSqliteRows(lite, results, found)) {
        q.execute(results);
        while (q.next()) {
            const QVariant id = q.value(0);
            found.add(unpost::storedInt(id, id, "FVoucherID"), q.value(1).toInt(),
                      unpost::storedInt(q.value(2), id, "FGroupID"), unpost::storedInt(q.value(3), id, "FYear"),
                      unpost::storedInt(q.value(4), id, "FPeriod"), unpost::storedInt(q.value(5), id, "FNumber"));
        }
        q.finish();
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
