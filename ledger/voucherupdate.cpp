#include "ledger/voucherupdate.h"

#include "host/components.h"
#include "host/connectionpool.h"
#include "host/failure.h"
#include "host/process.h"
#include "host/statement.h"
#include "host/textfit.h"
#include "ledger/gldata.h"
#include "ledger/schema.h"
#include "ledger/selection.h"
#include "ledger/session.h"
#include "ledger/unpostrows.h"

#include <QDateTime>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

namespace ledger {

namespace {

const QString kSource = QStringLiteral("WQNGLVoucher.VoucherUpdate");
constexpr int32_t kBalanceMissing = -2147220979;  // posted entries without their balance row

[[noreturn]] void fail(const QSqlQuery& q) { host::raiseSqlError(q.lastError(), kSource); }

void exec(QSqlQuery& q, const QString& sql) {
    if (!q.exec(sql)) fail(q);
}

// Names of the run's scratch tables, per database.
struct Scratch {
    QString create;  // CREATE ... prefix
    QString sel;     // selected vouchers
    QString sum;     // their entries' sums per balance row
    QString dropIfThere;
};

Scratch scratchFor(const host::Dialect& d) {
    return {d.createScratch(), d.scratchName(QStringLiteral("gl_unpost_sel")),
            d.scratchName(QStringLiteral("gl_unpost_sum")), d.dropScratchIfThere()};
}

// How the database locks the rows the run selects and the balance rows it
// changes, until the transaction ends (the dialect's row locks).
using RowLocks = host::Dialect::RowLocks;

QString bare(const QString& qualified) {
    const qsizetype dot = qualified.indexOf(QLatin1Char('.'));
    return dot < 0 ? qualified : qualified.mid(dot + 1);
}

// Reads a text of rows of N integers each, the numbers of a row separated by
// ',' and the rows by ROWEND (PostgreSQL's text of integers: digits with an
// optional minus sign), and calls ROW with each row's numbers.
template <int N, typename Row>
void forPackedRows(const QString& text, QChar rowEnd, Row&& row) {
    const QChar* p = text.constData();
    const QChar* const end = p + text.size();
    while (p < end) {
        int32_t f[N];
        for (int i = 0; i < N; ++i) {
            const bool negative = p < end && *p == QLatin1Char('-');
            if (negative) ++p;
            int64_t v = 0;
            const QChar* const start = p;
            while (p < end && p->unicode() >= '0' && p->unicode() <= '9' && v <= INT32_MAX)
                v = v * 10 + (p++->unicode() - '0');
            const QChar want = i < N - 1 ? QLatin1Char(',') : rowEnd;
            if (p == start || v > int64_t(INT32_MAX) + negative || (p < end && *p != want) || (p == end && i < N - 1))
                host::raise(host::fail::Database, kSource, QStringLiteral("The selected vouchers were misread."));
            if (p < end) ++p;
            f[i] = int32_t(negative ? -v : v);
        }
        row(f);
    }
}

// The debit and credit sums of the entries e, in this order.
const QString kEntrySums = QStringLiteral(
    "SUM(CASE WHEN e.FDC = 1 THEN e.FAmount ELSE 0 END), SUM(CASE WHEN e.FDC = 1 THEN 0 ELSE e.FAmount END)");

// How a server run takes its vouchers.
enum class Take {
    // The flag update itself locks the vouchers it de-posts; those that keep
    // their posting are locked by the same statement. Whether any of them
    // changed its write-off while the run waited for its lock is checked once
    // all locks are held; if so the run is rolled back and done again Locking.
    // Each voucher row is written once, as the hand-written update writes it.
    Updating,
    // The selection is locked first; the outcomes are decided once the locks
    // are held.
    Locking,
};

// The log row of a run: what it de-posted and kept, and who ran it where.
void writeLogRow(host::Connection& c, const UnpostRequest& r, int32_t year, int32_t period, int done, int kept) {
    const QString what =
        r.adjust ? QStringLiteral("%1年调整期").arg(year) : QStringLiteral("%1年第%2期").arg(year).arg(period);
    QString text = QStringLiteral("凭证反过账(%1): 反过账 %2 张").arg(what).arg(done);
    if (kept > 0) text += QStringLiteral(", 已进行核销处理未反过账 %1 张").arg(kept);
    if (!r.userName.isEmpty()) text += QStringLiteral("; 用户 %1").arg(r.userName);
    QSqlQuery log(c.database());
    if (!log.prepare(QStringLiteral("INSERT INTO t_log (FDate, FUserID, FFunctionID, FDescription, FMachineName) "
                                    "VALUES (?, ?, ?, ?, ?)")))
        fail(log);
    const QDateTime now = QDateTime::currentDateTime();
    log.addBindValue(c.dialect().timestampValue(now));
    log.addBindValue(r.userId);
    log.addBindValue(QStringLiteral("Gl0407"));
    log.addBindValue(host::fitColumn(text, 1000, c.backend()));
    log.addBindValue(r.machine.left(100));
    if (!log.exec()) fail(log);
}

// A run on SQLite. The transaction holds the file's write lock, so nobody
// changes the selection while the run works on it: it is read once, in one
// pass with its entries, and every statement after it names the vouchers by
// the same condition.
std::shared_ptr<host::MemoryRecordSet> runOnSqlite(host::Connection& c, const UnpostRequest& r) {
    sqlite3* const lite = c.sqliteHandle();
    WriteTransaction tx(c);
    const int32_t year = currentYear(c);
    const int32_t period = currentPeriod(c);
    const QString where = unpostSelection(r.adjust, year, period);
    const QString writtenOff = writtenOffCondition(c);

    // 1. The selection in the order of the vouchers, each with its entries:
    // each voucher's outcome (it keeps its posting when an entry of it was
    // taken into write-off processing) and, for those that lose it, what their
    // entries take out of each balance row, summed here (cheaper than the
    // database's sort for a GROUP BY). The year is the selection's.
    UnpostRows found;
    struct Entry {
        int32_t account;
        bool debit;
        int64_t amount;
    };
    struct Voucher {
        int32_t id = 0, group = 0, period = 0, number = 0;
        bool writtenOff = false;
        std::vector<Entry> entries;
    } current;
    bool any = false;
    std::map<std::pair<int32_t, int32_t>, std::pair<int64_t, int64_t>> sums;  // (account, period): debit, credit
    const auto finish = [&] {
        if (!any) return;
        found.add(current.id, current.writtenOff ? kUnpostWrittenOff : kUnpostDone, current.group, year, current.period,
                  current.number);
        if (current.writtenOff) return;
        for (const Entry& e : current.entries) {
            auto& [debit, credit] = sums[{e.account, r.adjust ? current.period : period}];
            if (__builtin_add_overflow(e.debit ? debit : credit, e.amount, e.debit ? &debit : &credit))
                host::raise(host::fail::Database, kSource, QStringLiteral("integer overflow"));
        }
    };
    {
        host::SqliteStatement pass(
            lite,
            QStringLiteral("SELECT v.FVoucherID, v.FGroupID, v.FPeriod, v.FNumber, e.FAccountID, "
                           "e.FDC, e.FAmount, e.FWrittenOff FROM t_Voucher v LEFT JOIN "
                           "t_VoucherEntry e ON e.FVoucherID = v.FVoucherID WHERE %1 "
                           "ORDER BY v.FVoucherID")
                .arg(where),
            kSource);
        while (pass.step()) {
            const int32_t id = pass.intValue(0);
            if (!any || id != current.id) {
                if (any && id < current.id)
                    host::raise(host::fail::Database, kSource, QStringLiteral("The selected vouchers were misread."));
                finish();
                any = true;
                current.id = id;
                current.group = pass.intValue(1);
                current.period = pass.intValue(2);
                current.number = pass.intValue(3);
                current.writtenOff = false;
                current.entries.clear();
            }
            if (pass.isNull(4)) continue;  // a voucher without entries
            current.entries.push_back({pass.intValue(4), pass.intValue(5) == 1, pass.int64Value(6)});
            current.writtenOff = current.writtenOff || pass.intValue(7) == 1;
        }
        finish();
    }
    const int done = int(found.count(kUnpostDone));
    const int kept = int(found.size()) - done;

    // 2. The vouchers lose their posting.
    host::Statement q(c, kSource);
    q.execute(QStringLiteral("UPDATE t_Voucher AS v SET FPosted = 0, FPosterID = 0 WHERE %1 AND NOT %2")
                  .arg(where, writtenOff));
    if (q.rowsAffected() != done)
        host::raise(kBalanceMissing, kSource,
                    QStringLiteral("Another session changed the vouchers during the de-posting; nothing was "
                                   "de-posted."));

    // 3. Each balance row loses their entries' sums, and goes when no posted
    // entry is left in it. Each sum must find its row.
    const QString balanceRow = QStringLiteral("FAccountID = ? AND FYear = %1 AND FPeriod = ? AND FAdjust = %2")
                                   .arg(year)
                                   .arg(r.adjust ? 1 : 0);
    // Prepared once, run for each balance row: straight on the file's handle.
    host::SqliteStatement take(
        lite, QStringLiteral("UPDATE t_Balance SET FDebit = FDebit - ?, FCredit = FCredit - ? WHERE ") + balanceRow,
        kSource);
    host::SqliteStatement emptied(lite,
                                  QStringLiteral("DELETE FROM t_Balance WHERE %1 AND NOT EXISTS (SELECT 1 FROM "
                                                 "t_Voucher v JOIN t_VoucherEntry e ON e.FVoucherID = v.FVoucherID "
                                                 "WHERE v.FPosted = 1 AND v.FYear = t_Balance.FYear AND v.FPeriod = "
                                                 "t_Balance.FPeriod AND v.FAdjust = t_Balance.FAdjust AND "
                                                 "e.FAccountID = t_Balance.FAccountID)")
                                      .arg(balanceRow),
                                  kSource);
    for (const auto& [row, amounts] : sums) {
        take.bind(0, amounts.first);
        take.bind(1, amounts.second);
        take.bind(2, row.first);
        take.bind(3, row.second);
        take.step();
        if (take.rowsAffected() != 1)
            host::raise(kBalanceMissing, kSource,
                        QStringLiteral("The ledger's balances do not match its posted vouchers; nothing was "
                                       "de-posted."));
        emptied.bind(0, row.first);
        emptied.bind(1, row.second);
        emptied.step();
    }

    // 4. The result rows, sorted here: cheaper than a sort by the database.
    const std::shared_ptr<host::MemoryRecordSet> rows = found.takeRecordSet();

    // 5. The log row of the run.
    writeLogRow(c, r, year, period, done, kept);
    tx.commit();
    rows->moveFirst();
    return rows;
}

// One run in one transaction; null when a run Updating found a voucher that
// changed its write-off while the run waited for it (nothing is changed then).
std::shared_ptr<host::MemoryRecordSet> runOnce(host::Connection& c, const UnpostRequest& r, Take take) {
    const Scratch t = scratchFor(c.dialect());
    const RowLocks locks = c.dialect().rowLocks();

    WriteTransaction tx(c);
    const int32_t year = currentYear(c);
    const int32_t period = currentPeriod(c);

    // The selection and, within it, the vouchers that lose their posting.
    const QString where = unpostSelection(r.adjust, year, period);
    const QString writtenOff = writtenOffCondition(c);

    QSqlQuery q(c.database());
    q.setForwardOnly(true);
    if (!t.dropIfThere.isEmpty()) {
        exec(q, t.dropIfThere + t.sel);
        exec(q, t.dropIfThere + t.sum);
    }
    exec(q, t.create + bare(t.sum) +
                QStringLiteral(" (FAccountID INTEGER NOT NULL, FYear INTEGER NOT NULL, FPeriod INTEGER NOT NULL, "
                               "FAdjust INTEGER NOT NULL, FDebit BIGINT NOT NULL, FCredit BIGINT NOT NULL, "
                               "PRIMARY KEY (FAccountID, FYear, FPeriod, FAdjust))"));

    // 1. The selection, each voucher with its outcome.
    //
    // On a server other sessions work at the same time. The selection is kept
    // in a scratch table that every statement works from, and its vouchers are
    // locked as they are taken (see Take): a voucher another session is
    // de-posting, posting or changing is waited for, and then taken only if it
    // still meets the condition. The ledger's clients lock a voucher's row before they
    // change its posting or its entries, so once the selection holds its locks
    // nobody changes what the run works on. Which of them keep their posting is
    // decided, or checked, only then, by a statement of its own: one that saw
    // the entries before the locks were granted could miss a write-off
    // committed meanwhile.
    // Every later statement still names the state it expects and its count is
    // checked, so a backend without row locks fails whole instead of taking a
    // voucher out twice.
    UnpostRows found;
    QString source;         // the entries of the vouchers that lose their posting
    QString flagSql;        // the update of their flags
    int summed = -1;        // the balance rows summed already with the selection, or -1
    bool selTable = false;  // whether the selection is in the scratch table
    // The key of the balance row an entry belongs to: the year, and for the
    // current period its period and flag, are one value each.
    const QString keys =
        r.adjust ? QStringLiteral("%1, v.FPeriod, 1").arg(year) : QStringLiteral("%1, %2, 0").arg(year).arg(period);
    const QString group = r.adjust ? QStringLiteral("e.FAccountID, v.FPeriod") : QStringLiteral("e.FAccountID");
    if (c.backend() == host::Backend::PostgreSQL && take == Take::Updating) {
        // One statement de-posts the vouchers that lose their posting and locks
        // those that keep it. A voucher another session has locked is waited
        // for and then taken only if it still meets the selection; but the
        // statement judges write-offs as they were when it began. So once every
        // lock is held, the next statement (which sees what was committed
        // meanwhile) checks that each voucher's outcome still holds, and sums
        // the entries of the de-posted ones; nobody can change them after that.
        // Both kinds come back as text (four numbers a row), and go back to the
        // server as arrays: a scratch table of them would cost more than the
        // statements that use it.
        const QString packedRow = QStringLiteral("FVoucherID || ',' || FGroupID || ',' || FPeriod || ',' || FNumber");
        exec(q, QStringLiteral("WITH u AS (UPDATE t_Voucher AS v SET FPosted = 0, FPosterID = 0 WHERE %1 AND NOT %2 "
                               "RETURNING v.FVoucherID, v.FGroupID, v.FPeriod, v.FNumber), "
                               "k AS (SELECT v.FVoucherID, v.FGroupID, v.FPeriod, v.FNumber FROM t_Voucher v "
                               "WHERE %1 AND %2 FOR UPDATE OF v) "
                               "SELECT (SELECT COUNT(*) FROM u), (SELECT string_agg(%3, ';') FROM u), "
                               "(SELECT COUNT(*) FROM k), (SELECT string_agg(%3, ';') FROM k)")
                    .arg(where, writtenOff, packedRow));
        if (!q.next()) fail(q);
        const qint64 deposted = q.value(0).toLongLong();
        const QString packedDone = q.value(1).toString();
        const qint64 keeping = q.value(2).toLongLong();
        const QString packedKept = q.value(3).toString();
        q.finish();
        // The rows of one kind, and their ids as an array's text.
        const auto take = [&](const QString& packed, int32_t code) {
            QString ids = QStringLiteral("{");
            ids.reserve(packed.size() / 2 + 2);
            forPackedRows<4>(packed, QLatin1Char(';'), [&](const int32_t* f) {
                found.add(f[0], code, f[1], year, f[2], f[3]);
                if (ids.size() > 1) ids += QLatin1Char(',');
                ids += QString::number(f[0]);
            });
            return ids + QLatin1Char('}');
        };
        const QString doneIds = take(packedDone, kUnpostDone);
        const QString keptIds = take(packedKept, kUnpostWrittenOff);
        if (qint64(found.count(kUnpostDone)) != deposted || qint64(found.size()) != deposted + keeping)
            host::raise(host::fail::Database, kSource, QStringLiteral("The selected vouchers were misread."));

        // An array is a constant of the statement: the server hashes it once
        // and tests each entry against the hash. The entries summed are also
        // counted for write-offs; the few written-off entries are read through
        // their index for the check of the kept ones.
        source = r.adjust ? QStringLiteral(
                                "FROM t_VoucherEntry e JOIN t_Voucher v ON v.FVoucherID = e.FVoucherID "
                                "WHERE v.FVoucherID = ANY(CAST(? AS INTEGER[]))")
                          : QStringLiteral("FROM t_VoucherEntry e WHERE e.FVoucherID = ANY(CAST(? AS INTEGER[]))");
        if (!q.prepare(QStringLiteral(
                           "WITH a (FAccountID, FYear, FPeriod, FAdjust, FDebit, FCredit, w) AS (SELECT e.FAccountID, "
                           "%2, %3, SUM(CASE WHEN e.FWrittenOff = 1 THEN 1 ELSE 0 END) %4 GROUP BY %5), "
                           "s AS (INSERT INTO %1 (FAccountID, FYear, FPeriod, FAdjust, FDebit, FCredit) "
                           "SELECT FAccountID, FYear, FPeriod, FAdjust, FDebit, FCredit FROM a RETURNING 1) "
                           "SELECT (SELECT COUNT(*) FROM s), (SELECT COALESCE(SUM(w), 0) FROM a), "
                           "(SELECT COUNT(DISTINCT e.FVoucherID) FROM t_VoucherEntry e WHERE e.FWrittenOff = 1 AND "
                           "e.FVoucherID + 0 = ANY(CAST(? AS INTEGER[])))")
                           .arg(t.sum, keys, kEntrySums, source, group)))
            fail(q);
        q.addBindValue(doneIds);
        q.addBindValue(keptIds);
        if (!q.exec() || !q.next()) fail(q);
        summed = int(q.value(0).toLongLong());
        const qint64 writtenOffNow = q.value(1).toLongLong();
        const qint64 keptNow = q.value(2).toLongLong();
        q.finish();
        if (writtenOffNow != 0 || keptNow != keeping) return nullptr;
    } else if (c.backend() == host::Backend::PostgreSQL) {
        // The selection is locked, kept in the scratch table and read in one
        // statement. Its rows come as one text of four numbers a row (id,
        // group, period, number; the year is the selection's): a value per row
        // and column costs the driver more than the statement itself.
        exec(q, t.create + bare(t.sel) +
                    QStringLiteral(" (FVoucherID INTEGER NOT NULL PRIMARY KEY, FPeriod INTEGER NOT NULL)"));
        selTable = true;
        exec(q, QStringLiteral("WITH l AS (SELECT v.FVoucherID, v.FGroupID, v.FPeriod, v.FNumber FROM t_Voucher v "
                               "WHERE %2 FOR UPDATE OF v), i AS (INSERT INTO %1 (FVoucherID, FPeriod) "
                               "SELECT FVoucherID, FPeriod FROM l) SELECT COUNT(*), string_agg(FVoucherID || ',' || "
                               "FGroupID || ',' || FPeriod || ',' || FNumber, ';') FROM l")
                    .arg(t.sel, where));
        if (!q.next()) fail(q);
        const qint64 selected = q.value(0).toLongLong();
        const QString packed = q.value(1).toString();
        q.finish();
        // A statement of its own, so it sees what was committed before the
        // locks were granted: the vouchers that keep their posting leave the
        // scratch table, which then holds exactly the vouchers to de-post (and
        // the planner, without statistics of it, needs no guess at how many of
        // its rows match a condition).
        exec(q, QStringLiteral("WITH k AS (DELETE FROM %1 s WHERE EXISTS (SELECT 1 FROM t_VoucherEntry w "
                               "WHERE w.FVoucherID = s.FVoucherID AND w.FWrittenOff = 1) RETURNING s.FVoucherID) "
                               "SELECT string_agg(FVoucherID::text, ',') FROM k")
                    .arg(t.sel));
        if (!q.next()) fail(q);
        std::vector<int32_t> keptIds;
        forPackedRows<1>(q.value(0).toString(), QLatin1Char(','), [&](const int32_t* f) { keptIds.push_back(f[0]); });
        q.finish();
        std::sort(keptIds.begin(), keptIds.end());
        forPackedRows<4>(packed, QLatin1Char(';'), [&](const int32_t* f) {
            const bool kept = std::binary_search(keptIds.begin(), keptIds.end(), f[0]);
            found.add(f[0], kept ? kUnpostWrittenOff : kUnpostDone, f[1], year, f[2], f[3]);
        });
        if (qint64(found.size()) != selected || found.count(kUnpostWrittenOff) != keptIds.size())
            host::raise(host::fail::Database, kSource, QStringLiteral("The selected vouchers were misread."));
        source = QStringLiteral("FROM %1 v CROSS JOIN t_VoucherEntry e WHERE e.FVoucherID = v.FVoucherID").arg(t.sel);
        // The selection's own condition (it holds FPosted = 1) lets the update
        // find its rows through the period's index.
        flagSql = QStringLiteral(
                      "UPDATE t_Voucher AS v SET FPosted = 0, FPosterID = 0 FROM %1 s "
                      "WHERE %2 AND v.FVoucherID = s.FVoucherID")
                      .arg(t.sel, where);
    } else {
        exec(q, t.create + bare(t.sel) +
                    QStringLiteral(" (FVoucherID INTEGER NOT NULL PRIMARY KEY, FErrCode INTEGER NOT NULL, "
                                   "FGroupID INTEGER, FYear INTEGER, FPeriod INTEGER, FNumber INTEGER)"));
        selTable = true;
        exec(q, QStringLiteral("INSERT INTO %1 (FVoucherID, FErrCode, FGroupID, FYear, FPeriod, FNumber) "
                               "SELECT v.FVoucherID, %2, v.FGroupID, v.FYear, v.FPeriod, v.FNumber "
                               "FROM t_Voucher v%3 WHERE %4%5")
                    .arg(t.sel)
                    .arg(kUnpostDone)
                    .arg(locks.tableHint, where, locks.selectSuffix));
        const QString self = bare(t.sel);
        exec(q, QStringLiteral("UPDATE %1 SET FErrCode = %2 WHERE EXISTS (SELECT 1 FROM t_VoucherEntry w "
                               "WHERE w.FVoucherID = %3.FVoucherID AND w.FWrittenOff = 1)")
                    .arg(t.sel)
                    .arg(kUnpostWrittenOff)
                    .arg(self));
        exec(q, QStringLiteral("SELECT FVoucherID, FErrCode, FGroupID, FYear, FPeriod, FNumber FROM %1").arg(t.sel));
        while (q.next())
            found.add(q.value(0).toInt(), q.value(1).toInt(), q.value(2).toInt(), q.value(3).toInt(),
                      q.value(4).toInt(), q.value(5).toInt());
        q.finish();
        source = QStringLiteral(
                     "FROM %1 v CROSS JOIN t_VoucherEntry e WHERE e.FVoucherID = v.FVoucherID "
                     "AND v.FErrCode = %2")
                     .arg(t.sel)
                     .arg(kUnpostDone);
        flagSql = QStringLiteral(
                      "UPDATE t_Voucher SET FPosted = 0, FPosterID = 0 WHERE FPosted = 1 AND FVoucherID IN "
                      "(SELECT s.FVoucherID FROM %1 s WHERE s.FErrCode = %2)")
                      .arg(t.sel)
                      .arg(kUnpostDone);
    }
    const auto toDepost = qsizetype(found.count(kUnpostDone));

    // 2. What those vouchers take out of each balance row (a run Updating has
    // summed them with its selection).
    int sumRows = summed;
    if (summed < 0) {
        exec(q, QStringLiteral("INSERT INTO %1 (FAccountID, FYear, FPeriod, FAdjust, FDebit, FCredit) "
                               "SELECT e.FAccountID, %2, %3 %4 GROUP BY %5")
                    .arg(t.sum, keys, kEntrySums, source, group));
        sumRows = q.numRowsAffected();
    }

    // 3. The balances lose those entries; each sum must find its row. On a
    // server the rows are locked first, in the order of their key, the order in
    // which the ledger's clients lock the rows they post into: two writers
    // queue on the first row they share instead of deadlocking.
    const QString match = QStringLiteral(
        "s.FAccountID = t_Balance.FAccountID AND s.FYear = t_Balance.FYear AND "
        "s.FPeriod = t_Balance.FPeriod AND s.FAdjust = t_Balance.FAdjust");
    if (!locks.balanceSql.isEmpty()) exec(q, locks.balanceSql.arg(t.sum, match));
    exec(q, QStringLiteral("UPDATE t_Balance SET FDebit = FDebit - (SELECT s.FDebit FROM %1 s WHERE %2), "
                           "FCredit = FCredit - (SELECT s.FCredit FROM %1 s WHERE %2) "
                           "WHERE EXISTS (SELECT 1 FROM %1 s WHERE %2)")
                .arg(t.sum, match));
    if (sumRows >= 0 && q.numRowsAffected() >= 0 && q.numRowsAffected() != sumRows)
        host::raise(kBalanceMissing, kSource,
                    QStringLiteral("The ledger's balances do not match its posted vouchers; nothing was de-posted."));

    // 4. The vouchers lose their posting (a run Updating has done it first).
    if (!flagSql.isEmpty()) {
        exec(q, flagSql);
        if (q.numRowsAffected() >= 0 && q.numRowsAffected() != toDepost)
            host::raise(kBalanceMissing, kSource,
                        QStringLiteral("Another session changed the vouchers during the de-posting; nothing was "
                                       "de-posted."));
    }

    // 5. A balance row left without posted entries goes.
    exec(q, QStringLiteral("DELETE FROM t_Balance WHERE EXISTS (SELECT 1 FROM %1 s WHERE %2) AND NOT EXISTS "
                           "(SELECT 1 FROM t_Voucher v JOIN t_VoucherEntry e ON e.FVoucherID = v.FVoucherID "
                           "WHERE v.FPosted = 1 AND v.FYear = t_Balance.FYear AND v.FPeriod = t_Balance.FPeriod "
                           "AND v.FAdjust = t_Balance.FAdjust AND e.FAccountID = t_Balance.FAccountID)")
                .arg(t.sum, match));

    // 6. The result rows, sorted here: cheaper than a sort by the database.
    const int done = int(toDepost);
    const int kept = int(found.size()) - done;
    const std::shared_ptr<host::MemoryRecordSet> rows = found.takeRecordSet();

    // 7. The log row of the run.
    writeLogRow(c, r, year, period, done, kept);

    if (selTable) exec(q, QStringLiteral("DROP TABLE ") + t.sel);
    exec(q, QStringLiteral("DROP TABLE ") + t.sum);
    tx.commit();
    rows->moveFirst();
    return rows;
}

}  // namespace

std::shared_ptr<host::MemoryRecordSet> unpostByFilter(host::Connection& c, const UnpostRequest& r) {
    if (c.sqliteHandle()) return runOnSqlite(c, r);
    if (c.backend() == host::Backend::PostgreSQL) {
        if (auto rows = runOnce(c, r, Take::Updating)) return rows;
        // Another session changed a write-off while the run waited for its
        // voucher: the run was rolled back, and locks its selection first now.
    }
    return runOnce(c, r, Take::Locking);
}

VoucherUpdate::VoucherUpdate() {
    addMethod(QStringLiteral("UnPostByFilter"), [](host::Args& a) -> host::Variant {
        host::checkArgCount(a, 2, 3);
        const Session s = parsePropsString(a[0].value().toText());
        bool adjust = false;
        const host::Variant& filter = a[1].value();
        if (!filter.isEmpty() && !filter.isNull()) {
            const host::ObjectRef f = filter.toObject();
            if (!f) host::raise(host::fail::ObjectRequired, kSource, QString());
            if (auto dict = std::dynamic_pointer_cast<host::ValueDictionary>(f))
                adjust = dict->GetValue(QStringLiteral("bAdjustVoucher"), host::Variant(false)).toBool();
            else
                adjust = host::call(f, QStringLiteral("GetValue"),
                                    {host::Arg::byVal(QStringLiteral("bAdjustVoucher")), host::Arg::byVal(false)})
                             .toBool();
        }
        UnpostRequest r;
        r.adjust = adjust;
        r.userId = s.userId;
        r.userName = s.userName;
        r.machine = host::process::computerName();
        const host::ConnectionRef c = host::openShared(s.connectionString);
        return host::Variant(unpostByFilter(*c, r));
    });
}

}  // namespace ledger
