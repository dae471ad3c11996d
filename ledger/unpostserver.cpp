// A server's passes of a de-posting run. Other sessions work at the same
// time, so the selection is kept where every statement works from it (a
// scratch table, or arrays of ids), and its vouchers are locked as they are
// taken: a voucher another session is de-posting, posting or changing is
// waited for, and then taken only if it still meets the condition. The
// ledger's clients lock a voucher's row before they change its posting or its
// entries, so once the selection holds its locks nobody changes what the run
// works on. Which of them keep their posting is decided, or checked, only then,
// by a statement of its own: one that saw the entries before the locks were
// granted could miss a write-off committed meanwhile. Every later statement
// still names the state it expects and its count is checked, so a backend
// without row locks fails whole instead of taking a voucher out twice.

#include "host/failure.h"
#include "host/statement.h"
#include "ledger/journalsql.h"
#include "ledger/packedrows.h"
#include "ledger/unpostpass.h"

#include <algorithm>
#include <vector>

namespace ledger::unpost {

namespace {

QString bare(const QString& qualified) {
    const qsizetype dot = qualified.indexOf(QLatin1Char('.'));
    return dot < 0 ? qualified : qualified.mid(dot + 1);
}

// The rows of one result row of packed rows.
constexpr int kSliceRows = 4096;

// The debit and credit sums of the entries e, in this order.
const QString kEntrySums = QStringLiteral(
    "SUM(CASE WHEN e.FDC = 1 THEN e.FAmount ELSE 0 END), SUM(CASE WHEN e.FDC = 1 THEN 0 ELSE e.FAmount END)");

// What every server pass shares: the scratch tables, the sums per balance row
// and the balances' update.
class ServerPass : public Pass {
public:
    explicit ServerPass(const RunContext& run)
        : run_(run),
          q_(run.c, kSource),
          sel_(run.c.dialect().scratchName(QStringLiteral("gl_unpost_sel"))),
          sum_(run.c.dialect().scratchName(QStringLiteral("gl_unpost_sum"))),
          // The key of the balance row an entry belongs to: the year, and for
          // the current period its period and flag, are one value each.
          keys_(run.request.adjust ? QStringLiteral("%1, v.FPeriod, 1").arg(run.selection.year())
                                   : QStringLiteral("%1, %2, 0").arg(run.selection.year()).arg(run.selection.period())),
          group_(run.request.adjust ? QStringLiteral("e.FAccountID, v.FPeriod") : QStringLiteral("e.FAccountID")) {
        const host::Dialect& d = run.c.dialect();
        if (!d.dropScratchIfThere().isEmpty()) {
            q_.execute(d.dropScratchIfThere() + sel_);
            q_.execute(d.dropScratchIfThere() + sum_);
        }
        createScratch(sum_, QStringLiteral("FAccountID INTEGER NOT NULL, FYear INTEGER NOT NULL, FPeriod INTEGER NOT "
                                           "NULL, FAdjust INTEGER NOT NULL, FDebit BIGINT NOT NULL, FCredit BIGINT "
                                           "NOT NULL, PRIMARY KEY (FAccountID, FYear, FPeriod, FAdjust)"));
    }

    // What the de-posted vouchers take out of each balance row (unless a pass
    // has summed them with its check), then the balances lose it. The rows are
    // locked first, in the order of their key, the order in which the ledger's
    // clients lock the rows they post into: two writers queue on the first row
    // they share instead of deadlocking.
    void updateBalances() override {
        if (summed_ < 0) {
            q_.execute(QStringLiteral("INSERT INTO %1 (FAccountID, FYear, FPeriod, FAdjust, FDebit, FCredit) "
                                      "SELECT e.FAccountID, %2, %3 %4 GROUP BY %5")
                           .arg(sum_, keys_, kEntrySums, entries_, group_));
            summed_ = q_.rowsAffected();
        }
        const QString match = QStringLiteral(
            "s.FAccountID = t_Balance.FAccountID AND s.FYear = t_Balance.FYear AND "
            "s.FPeriod = t_Balance.FPeriod AND s.FAdjust = t_Balance.FAdjust");
        const QString ofTheRun = QStringLiteral("EXISTS (SELECT 1 FROM %1 s WHERE %2)").arg(sum_, match);
        const host::Dialect& d = run_.c.dialect();
        if (d.locksRows()) {
            // A locking clause locks the rows in the order they are read; a hint, as it reads them.
            const QString order =
                d.forUpdate().isEmpty() ? QString() : QStringLiteral(" ORDER BY FAccountID, FYear, FPeriod, FAdjust");
            q_.execute(QStringLiteral("SELECT COUNT(*) FROM (SELECT 1 AS x FROM t_Balance%1 WHERE %2%3%4) locked")
                           .arg(d.rowLockHint(), ofTheRun, order, d.forUpdate()));
            q_.finish();
        }
        q_.execute(QStringLiteral("UPDATE t_Balance SET FDebit = FDebit - (SELECT s.FDebit FROM %1 s WHERE %2), "
                                  "FCredit = FCredit - (SELECT s.FCredit FROM %1 s WHERE %2) WHERE %3")
                       .arg(sum_, match, ofTheRun));
        if (summed_ >= 0 && q_.rowsAffected() >= 0 && q_.rowsAffected() != summed_) raiseBalancesMismatch();
        q_.execute(emptiedBalancesSql(ofTheRun));
    }

    void finish() override {
        if (selTable_) q_.execute(QStringLiteral("DROP TABLE ") + sel_);
        q_.execute(QStringLiteral("DROP TABLE ") + sum_);
    }

protected:
    // The journal of runs records the vouchers of the scratch table of the
    // selection, locked there already: exactly the run's, even when another
    // session has posted a voucher into the period since.
    void recordLocked() {
        recorded_ = recordRun(
            run_,
            QStringLiteral("%1 AND v.FVoucherID IN (SELECT s.FVoucherID FROM %2 s)").arg(run_.selection.where(), sel_),
            true);
    }

    void createScratch(const QString& table, const QString& columns) {
        q_.execute(run_.c.dialect().createScratch() + bare(table) + QStringLiteral(" (") + columns + QLatin1Char(')'));
        if (table == sel_) selTable_ = true;
    }

    const RunContext& run_;
    host::Statement q_;
    const QString sel_;  // scratch tables: the selected vouchers; their entries' sums per balance row
    const QString sum_;
    const QString keys_;   // the balance row's key of an entry e of voucher v
    const QString group_;  // what the entries' sums are grouped by
    QString entries_;      // FROM ... WHERE: the entries e (of vouchers v) of the vouchers that lose their posting
    int summed_ = -1;      // the balance rows summed already, or -1
    bool selTable_ = false;
};

// PostgreSQL, Take::Updating. One statement de-posts the vouchers that lose
// their posting and locks those that keep it. A voucher another session has
// locked is waited for and then taken only if it still meets the selection;
// but the statement judges write-offs as they were when it began. So once
// every lock is held, the check (a statement that sees what was committed
// meanwhile) makes sure each voucher's outcome still holds, and sums the
// entries of the de-posted ones; nobody can change them after that. Both kinds
// come back as text (four numbers a row, some thousand rows a result row); the
// check finds them in the journal's rows of the run, so the run keeps no list
// of ids to send back.
class PgUpdatingPass final : public ServerPass {
public:
    using ServerPass::ServerPass;

    // The journal of runs first: it locks the selection as it records it, so
    // the statement after it waits for nobody.
    void select(UnpostRows& found) override {
        recorded_ = recordRun(run_, run_.selection.where(), false);
        // The journal has counted them: room for the rows once, not by growth.
        found.reserve(std::size_t(recorded_.deposted) + std::size_t(recorded_.kept));
        // Each kind comes in slices of some thousand rows, one slice a result
        // row: the driver hands over one slice's text at a time, never the
        // text of the whole selection.
        const auto slices = [](const QString& from, int kind) {
            return QStringLiteral(
                       "SELECT %2, COUNT(*), string_agg(FVoucherID || ',' || FGroupID || ',' || FPeriod || ',' || "
                       "FNumber, ';') FROM (SELECT FVoucherID, FGroupID, FPeriod, FNumber, "
                       "(row_number() OVER ()) / %3 AS slice FROM %1) r GROUP BY slice")
                .arg(from)
                .arg(kind)
                .arg(kSliceRows);
        };
        q_.execute(QStringLiteral("WITH u AS (UPDATE t_Voucher AS v SET FPosted = 0, FPosterID = 0 WHERE %1 AND NOT %2 "
                                  "RETURNING v.FVoucherID, v.FGroupID, v.FPeriod, v.FNumber), "
                                  "k AS (SELECT v.FVoucherID, v.FGroupID, v.FPeriod, v.FNumber FROM t_Voucher v "
                                  "WHERE %1 AND %2%3) %4 UNION ALL %5")
                       .arg(run_.selection.where(), run_.writtenOff, run_.c.dialect().forUpdate(QStringLiteral("v")),
                            slices(QStringLiteral("u"), kUnpostDone), slices(QStringLiteral("k"), kUnpostWrittenOff)));
        qint64 deposted = 0;
        std::size_t rows = 0;
        while (q_.next()) {
            const int32_t code = q_.value(0).toInt();
            const qint64 count = q_.value(1).toLongLong();
            if (code != kUnpostDone && code != kUnpostWrittenOff) raiseMisread();
            const std::size_t before = rows;
            forPackedRows(
                q_.value(2).toString(), 4, QLatin1Char(';'),
                [&](const int32_t* f) {
                    found.add(f[0], code, f[1], run_.selection.year(), f[2], f[3]);
                    ++rows;
                },
                [] { raiseMisread(); });
            if (qint64(rows - before) != count) raiseMisread();
            (code == kUnpostDone ? deposted : keeping_) += count;
        }
        q_.finish();
        if (qint64(found.count(kUnpostDone)) != deposted || qint64(found.size()) != deposted + keeping_) raiseMisread();
    }

    // The journal's rows of the run name its vouchers and their outcomes, as
    // judged once the journal held their locks; the update took the same
    // vouchers when the counts agree (a locked voucher does not change, and a
    // voucher posted into the selection after the journal took it is one the
    // journal lacks: the counts differ, and the run is done again). So the
    // check reads the run's vouchers from there, and the run holds no list of
    // ids: the entries are joined to them by a hash (`+ 0` keeps the planner
    // off a probe of the entries' index per voucher), one pass over them. The
    // entries summed are also counted for write-offs; the few written-off
    // entries are read through their index for the check of the kept ones.
    bool check(const UnpostRows& found) override {
        // A run that de-posts nothing keeps no rows in the journal, and has nothing to sum.
        if (recorded_.run == 0) {
            summed_ = 0;
            return sameCounts(recorded_, found);
        }
        const QString journal =
            QStringLiteral("%1 v WHERE v.FRunID = %2").arg(journalsql::kVouchers).arg(recorded_.run);
        // The sums are made into the scratch table by a statement that only
        // reads (the server may share such a scan among its workers; a
        // statement that also writes elsewhere is read by one), with the
        // count of written-off entries among them.
        q_.execute(QStringLiteral("DROP TABLE ") + sum_);
        q_.execute(run_.c.dialect().createScratch() + bare(sum_) +
                   QStringLiteral(" AS SELECT * FROM (SELECT e.FAccountID, %1, %2, SUM(CASE WHEN e.FWrittenOff = 1 "
                                  "THEN 1 ELSE 0 END) FROM %3 v JOIN t_VoucherEntry e ON e.FVoucherID + 0 = "
                                  "v.FVoucherID WHERE v.FRunID = %4 AND v.FOutcome = 0 GROUP BY %5) AS a (FAccountID, "
                                  "FYear, FPeriod, FAdjust, FDebit, FCredit, w)")
                       .arg(keys_,
                            QStringLiteral("CAST(SUM(CASE WHEN e.FDC = 1 THEN e.FAmount ELSE 0 END) AS BIGINT), "
                                           "CAST(SUM(CASE WHEN e.FDC = 1 THEN 0 ELSE e.FAmount END) AS BIGINT)"),
                            journalsql::kVouchers, QString::number(recorded_.run), group_));
        q_.execute(QStringLiteral("SELECT COUNT(*), COALESCE(SUM(w), 0), (SELECT COUNT(DISTINCT e.FVoucherID) FROM "
                                  "t_VoucherEntry e WHERE e.FWrittenOff = 1 AND e.FVoucherID IN (SELECT v.FVoucherID "
                                  "FROM %2 AND v.FOutcome = 1)) FROM %1")
                       .arg(sum_, journal));
        if (!q_.next()) q_.fail();
        summed_ = int(q_.value(0).toLongLong());
        const qint64 writtenOffNow = q_.value(1).toLongLong();
        const qint64 keptNow = q_.value(2).toLongLong();
        q_.finish();
        return writtenOffNow == 0 && keptNow == keeping_ && sameCounts(recorded_, found);
    }

    // The selection's statement has done it.
    void updateFlags(std::size_t) override {}

private:
    qint64 keeping_ = 0;
};

// PostgreSQL, Take::Locking. The selection is locked, kept in the scratch
// table and read in one statement. Its rows come as one text of four numbers
// a row (id, group, period, number; the year is the selection's): a value per
// row and column costs the driver more than the statement itself.
class PgLockingPass final : public ServerPass {
public:
    using ServerPass::ServerPass;

    void select(UnpostRows& found) override {
        createScratch(sel_, QStringLiteral("FVoucherID INTEGER NOT NULL PRIMARY KEY, FPeriod INTEGER NOT NULL"));
        q_.execute(QStringLiteral("WITH l AS (SELECT v.FVoucherID, v.FGroupID, v.FPeriod, v.FNumber FROM t_Voucher v "
                                  "WHERE %2%3), i AS (INSERT INTO %1 (FVoucherID, FPeriod) "
                                  "SELECT FVoucherID, FPeriod FROM l) SELECT COUNT(*), string_agg(FVoucherID || ',' || "
                                  "FGroupID || ',' || FPeriod || ',' || FNumber, ';') FROM l")
                       .arg(sel_, run_.selection.where(), run_.c.dialect().forUpdate(QStringLiteral("v"))));
        if (!q_.next()) q_.fail();
        const qint64 selected = q_.value(0).toLongLong();
        const QString packed = q_.value(1).toString();
        q_.finish();
        recordLocked();
        // A statement of its own, so it sees what was committed before the
        // locks were granted: the vouchers that keep their posting leave the
        // scratch table, which then holds exactly the vouchers to de-post (and
        // the planner, without statistics of it, needs no guess at how many of
        // its rows match a condition).
        q_.execute(QStringLiteral("WITH k AS (DELETE FROM %1 s WHERE EXISTS (SELECT 1 FROM t_VoucherEntry w "
                                  "WHERE w.FVoucherID = s.FVoucherID AND w.FWrittenOff = 1) RETURNING s.FVoucherID) "
                                  "SELECT string_agg(FVoucherID::text, ',') FROM k")
                       .arg(sel_));
        if (!q_.next()) q_.fail();
        std::vector<int32_t> keptIds;
        forPackedRows(
            q_.value(0).toString(), 1, QLatin1Char(','), [&](const int32_t* f) { keptIds.push_back(f[0]); },
            [] { raiseMisread(); });
        q_.finish();
        std::sort(keptIds.begin(), keptIds.end());
        forPackedRows(
            packed, 4, QLatin1Char(';'),
            [&](const int32_t* f) {
                const bool kept = std::binary_search(keptIds.begin(), keptIds.end(), f[0]);
                found.add(f[0], kept ? kUnpostWrittenOff : kUnpostDone, f[1], run_.selection.year(), f[2], f[3]);
            },
            [] { raiseMisread(); });
        if (qint64(found.size()) != selected || found.count(kUnpostWrittenOff) != keptIds.size()) raiseMisread();
        entries_ = QStringLiteral("FROM %1 v CROSS JOIN t_VoucherEntry e WHERE e.FVoucherID = v.FVoucherID").arg(sel_);
    }

    // The selection's own condition (it holds FPosted = 1) lets the update
    // find its rows through the period's index.
    void updateFlags(std::size_t toDepost) override {
        q_.execute(QStringLiteral("UPDATE t_Voucher AS v SET FPosted = 0, FPosterID = 0 FROM %1 s "
                                  "WHERE %2 AND v.FVoucherID = s.FVoucherID")
                       .arg(sel_, run_.selection.where()));
        if (q_.rowsAffected() >= 0 && q_.rowsAffected() != qsizetype(toDepost)) raiseChangedMeanwhile();
    }
};

// Any other server, in standard SQL and the dialect's row locks: the
// selection, locked, in a scratch table with each voucher's outcome.
class LockingPass final : public ServerPass {
public:
    using ServerPass::ServerPass;

    void select(UnpostRows& found) override {
        createScratch(sel_, QStringLiteral("FVoucherID INTEGER NOT NULL PRIMARY KEY, FErrCode INTEGER NOT NULL, "
                                           "FGroupID INTEGER, FYear INTEGER, FPeriod INTEGER, FNumber INTEGER"));
        const host::Dialect& d = run_.c.dialect();
        q_.execute(QStringLiteral("INSERT INTO %1 (FVoucherID, FErrCode, FGroupID, FYear, FPeriod, FNumber) "
                                  "SELECT v.FVoucherID, %2, v.FGroupID, v.FYear, v.FPeriod, v.FNumber "
                                  "FROM t_Voucher v%3 WHERE %4%5")
                       .arg(sel_)
                       .arg(kUnpostDone)
                       .arg(d.rowLockHint(), run_.selection.where(), d.forUpdate(QStringLiteral("v"))));
        q_.execute(QStringLiteral("UPDATE %1 SET FErrCode = %2 WHERE EXISTS (SELECT 1 FROM t_VoucherEntry w "
                                  "WHERE w.FVoucherID = %3.FVoucherID AND w.FWrittenOff = 1)")
                       .arg(sel_)
                       .arg(kUnpostWrittenOff)
                       .arg(bare(sel_)));
        recordLocked();
        q_.execute(QStringLiteral("SELECT FVoucherID, FErrCode, FGroupID, FYear, FPeriod, FNumber FROM %1").arg(sel_));
        while (q_.next()) {
            const QVariant id = q_.value(0);
            found.add(storedInt(id, id, "FVoucherID"), q_.value(1).toInt(), storedInt(q_.value(2), id, "FGroupID"),
                      storedInt(q_.value(3), id, "FYear"), storedInt(q_.value(4), id, "FPeriod"),
                      storedInt(q_.value(5), id, "FNumber"));
        }
        q_.finish();
        entries_ = QStringLiteral(
                       "FROM %1 v CROSS JOIN t_VoucherEntry e WHERE e.FVoucherID = v.FVoucherID AND v.FErrCode = %2")
                       .arg(sel_)
                       .arg(kUnpostDone);
    }

    void updateFlags(std::size_t toDepost) override {
        q_.execute(QStringLiteral("UPDATE t_Voucher SET FPosted = 0, FPosterID = 0 WHERE FPosted = 1 AND FVoucherID IN "
                                  "(SELECT s.FVoucherID FROM %1 s WHERE s.FErrCode = %2)")
                       .arg(sel_)
                       .arg(kUnpostDone));
        if (q_.rowsAffected() >= 0 && q_.rowsAffected() != qsizetype(toDepost)) raiseChangedMeanwhile();
    }
};

}  // namespace

std::unique_ptr<Pass> pgUpdatingPass(const RunContext& run) { return std::make_unique<PgUpdatingPass>(run); }
std::unique_ptr<Pass> pgLockingPass(const RunContext& run) { return std::make_unique<PgLockingPass>(run); }
std::unique_ptr<Pass> lockingPass(const RunContext& run) { return std::make_unique<LockingPass>(run); }

}  // namespace ledger::unpost
