// SQLite's pass of a de-posting run. The transaction holds the file's write
// lock, so nobody changes the selection while the run works on it: it is read
// once, in one pass with its entries, and every statement after it names the
// vouchers by the same condition. The same pass writes the journal of runs
// as it reads, which so reads the vouchers and their entries only once.

#include "host/failure.h"
#include "host/statement.h"
#include "ledger/unpostpass.h"

#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace ledger::unpost {

namespace {

class SqlitePass final : public Pass {
public:
    explicit SqlitePass(const RunContext& run) : run_(run), lite_(run.c.sqliteHandle()) {}

    // The selection in the order of the vouchers, each with its entries: each
    // voucher's outcome (it keeps its posting when an entry of it was taken
    // into write-off processing) and, for those that lose it, what their
    // entries take out of each balance row, summed here (cheaper than the
    // database's sort for a GROUP BY). The year is the selection's. The
    // journal of runs takes each voucher with its poster and entries as they
    // come (the file's write lock keeps the selection as it is read).
    void select(UnpostRows& found) override {
        JournalWriter journal(run_.c, runRecord(run_));
        host::SqliteStatement pass(
            lite_,
            QStringLiteral("SELECT v.FVoucherID, v.FGroupID, v.FPeriod, v.FNumber, v.FPosterID, e.FAccountID, "
                           "e.FDC, e.FAmount, e.FWrittenOff FROM t_Voucher v LEFT JOIN "
                           "t_VoucherEntry e ON e.FVoucherID = v.FVoucherID WHERE %1 "
                           "ORDER BY v.FVoucherID")
                .arg(run_.selection.where()),
            kSource);
        Voucher current;
        bool any = false;
        while (pass.step()) {
            const int64_t id = pass.int64Value(0);
            if (!any || id != current.id) {
                if (any && id < current.id) raiseMisread();
                // The voucher's reported fields, each a whole number of 32 bits.
                std::optional<int32_t> f[4];  // FVoucherID, FGroupID, FPeriod, FNumber
                for (int field = 0; field < 4; ++field) f[field] = pass.int32(field);
                if (!f[0] || !f[1] || !f[2] || !f[3]) raiseUnsoundVoucher(run_.c, id);
                if (any) add(found, current);
                any = true;
                current.id = *f[0];
                current.group = *f[1];
                current.period = *f[2];
                current.number = *f[3];
                current.writtenOff = false;
                current.entries.clear();
                journal.voucher(current.id, pass.int64Value(4), current.group, current.number, current.period);
            }
            const std::optional<int32_t> account = pass.int32(5);
            if (!account && pass.isNull(5)) continue;  // a voucher without entries
            // The entry as stored: whole numbers, its account, side and flag of
            // 32 bits; never a number made up from text such as '4x'.
            const std::optional<int32_t> side = pass.int32(6), writtenOff = pass.int32(8);
            const std::optional<int64_t> amount = pass.integer(7);
            if (!account || !side || !amount || !writtenOff) raiseUnsoundEntry(run_.c, current.id);
            journal.entry(*account, *side, *amount, *writtenOff);
            current.entries.push_back({*account, *side == 1, *amount});
            current.writtenOff = current.writtenOff || *writtenOff == 1;
        }
        if (any) add(found, current);
        recorded_ = journal.finish();
    }

    void updateFlags(std::size_t toDepost) override {
        host::Statement q(run_.c, kSource);
        q.execute(QStringLiteral("UPDATE t_Voucher AS v SET FPosted = 0, FPosterID = 0 WHERE %1 AND NOT %2")
                      .arg(run_.selection.where(), run_.writtenOff));
        if (q.rowsAffected() != qsizetype(toDepost)) raiseChangedMeanwhile();
    }

    // Each balance row loses its sums, and goes when no posted entry is left
    // in it; the two statements are prepared once and run for each row,
    // straight on the file's handle.
    void updateBalances() override {
        const QString row = QStringLiteral("FAccountID = ? AND FYear = %1 AND FPeriod = ? AND FAdjust = %2")
                                .arg(run_.selection.year())
                                .arg(run_.request.adjust ? 1 : 0);
        host::SqliteStatement take(
            lite_, QStringLiteral("UPDATE t_Balance SET FDebit = FDebit - ?, FCredit = FCredit - ? WHERE ") + row,
            kSource);
        host::SqliteStatement emptied(lite_, emptiedBalancesSql(row), kSource);
        for (const auto& [key, amounts] : sums_) {
            take.bind(0, amounts.first);
            take.bind(1, amounts.second);
            take.bind(2, key.first);
            take.bind(3, key.second);
            take.step();
            if (take.rowsAffected() != 1) raiseBalancesMismatch();
            emptied.bind(0, key.first);
            emptied.bind(1, key.second);
            emptied.step();
        }
    }

private:
    struct Entry {
        int32_t account;
        bool debit;
        int64_t amount;
    };
    struct Voucher {
        int32_t id = 0, group = 0, period = 0, number = 0;
        bool writtenOff = false;
        std::vector<Entry> entries;
    };

    // A voucher read whole: its result row, and its entries into the sums.
    void add(UnpostRows& found, const Voucher& v) {
        found.add(v.id, v.writtenOff ? kUnpostWrittenOff : kUnpostDone, v.group, run_.selection.year(), v.period,
                  v.number);
        if (v.writtenOff) return;
        for (const Entry& e : v.entries) {
            auto& [debit, credit] = sums_[{e.account, run_.request.adjust ? v.period : run_.selection.period()}];
            if (__builtin_add_overflow(e.debit ? debit : credit, e.amount, e.debit ? &debit : &credit))
                host::raise(host::fail::Database, kSource, QStringLiteral("integer overflow"));
        }
    }

    const RunContext& run_;
    sqlite3* const lite_;
    std::map<std::pair<int32_t, int32_t>, std::pair<int64_t, int64_t>> sums_;  // (account, period): debit, credit
};

}  // namespace

std::unique_ptr<Pass> sqlitePass(const RunContext& run) { return std::make_unique<SqlitePass>(run); }

}  // namespace ledger::unpost
