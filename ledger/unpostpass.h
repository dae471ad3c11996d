#pragma once
// The steps of a de-posting run, and the pieces its ways of doing them share.
//
// A run is, in one write transaction: select the vouchers (on a server, and
// lock them) and record them in the journal of runs, check that each outcome
// still holds once the locks are held and that the journal took the same
// vouchers, take the posting flags off, take the entries out of the balances,
// write the log row, commit. A pass is one way of doing the steps on one kind of
// database: SQLite's one pass over the selection (the transaction holds the
// file's write lock), or a server's locking pass. Which pass a connection gets
// is decided in one place, unpostByFilter().

#include "host/database.h"
#include "host/recordset.h"
#include "ledger/journal.h"
#include "ledger/selection.h"
#include "ledger/unpostrows.h"
#include "ledger/voucherupdate.h"

#include <QString>
#include <QVariant>

#include <cstdint>
#include <memory>

namespace ledger::unpost {

inline const QString kSource = QStringLiteral("WQNGLVoucher.VoucherUpdate");

// Posted entries without their balance row, or vouchers changed under the run.
inline constexpr int32_t kBalanceMissing = -2147220979;

[[noreturn]] void raiseBalancesMismatch();
[[noreturn]] void raiseChangedMeanwhile();
[[noreturn]] void raiseMisread();

// A reported field of voucher `voucher` (FGroupID, FPeriod, FNumber) as
// stored: a 32-bit whole number, or a failure that names the voucher, the
// field and the value (overflow when out of range, a type mismatch when it is
// no whole number). Never a number made up from another value.
int32_t storedInt(const QVariant& value, const QVariant& voucher, const char* field);

// The result fields of the voucher `id` that storedInt() would refuse,
// read again from t_Voucher: raises that failure (or that the vouchers were
// misread, when they are sound).
[[noreturn]] void raiseUnsoundVoucher(host::Connection& c, int64_t id);
// The same for the entries of voucher `id`: an account, side or written-off
// flag that is no 32-bit whole number, or an amount that is no whole number,
// read again from t_VoucherEntry.
[[noreturn]] void raiseUnsoundEntry(host::Connection& c, int64_t id);

// What a pass works on: the request, its selection (in the ledger's current
// year and period, read in the run's transaction) and the condition that a
// selected voucher keeps its posting.
struct RunContext {
    host::Connection& c;
    const UnpostRequest& request;
    UnpostSelection selection;
    QString writtenOff;
};

// The steps, each done in the pass's own way, in the order the run calls them.
class Pass {
public:
    virtual ~Pass() = default;
    // Selects the vouchers (a server locks them as it takes them), each with
    // its outcome, into `found`; and records the run in the journal of runs
    // (recordRun()) at the pass's own point, before any voucher loses its
    // posting and with it its poster.
    virtual void select(UnpostRows& found) = 0;
    // False when a voucher's outcome changed while the pass waited for its
    // lock, or the journal took other vouchers than the run; nothing is kept
    // of the run then, and it is done again by a pass that locks first. A
    // pass that locked first raises instead.
    virtual bool check(const UnpostRows& found) {
        if (!sameCounts(recorded_, found)) raiseChangedMeanwhile();
        return true;
    }
    // The vouchers that lose their posting (`toDepost` of them) lose it.
    virtual void updateFlags(std::size_t toDepost) = 0;
    // The balances lose those vouchers' entries; each sum must find its row,
    // and a row left without posted entries goes.
    virtual void updateBalances() = 0;
    // Whatever the pass made for itself goes (scratch tables).
    virtual void finish() {}

    // The run as the journal has it: its number (0 when it de-posts nothing
    // and so is no run of the journal) and counts.
    const RecordedRun& recorded() const { return recorded_; }

    // Whether the journal counted what the run found.
    static bool sameCounts(const RecordedRun& recorded, const UnpostRows& found);

protected:
    RecordedRun recorded_;
};

// What the journal keeps of the run: who ran it where, its year, period and
// flag, its selection and its reason. The one place that says so.
RunRecord runRecord(const RunContext& run);

// Records the run in the journal (recordRun()) with the vouchers `selection`
// (a condition on t_Voucher v) names; `locked`: the pass holds their row locks
// already.
RecordedRun recordRun(const RunContext& run, const QString& selection, bool locked);

// SQLite's pass (the connection has its SQLite handle).
std::unique_ptr<Pass> sqlitePass(const RunContext& run);

// A server's passes. PostgreSQL's first pass takes its vouchers by the flag
// update itself, which locks the vouchers it de-posts while the same statement
// locks those that keep their posting; each voucher row is written once, as
// the hand-written update writes it, and whether any of them changed its
// write-off while the run waited for its lock is checked once all locks are
// held, over the journal's rows of the run (the run keeps no list of ids).
// Its second pass, and any other server's, locks the selection first and
// decides the outcomes once the locks are held.
std::unique_ptr<Pass> pgUpdatingPass(const RunContext& run);
std::unique_ptr<Pass> pgLockingPass(const RunContext& run);
std::unique_ptr<Pass> lockingPass(const RunContext& run);

// The check a run makes as it takes the entries out of the balances, made
// ahead of it (by the preview): every entry of a selected voucher that would
// lose its posting has its balance row. Fails as the run fails.
void checkBalancesFound(host::Connection& c, const UnpostSelection& selection, const QString& writtenOff);

// The statement that removes the balance rows `rows` (a condition on
// t_Balance) left without an entry of a posted voucher.
QString emptiedBalancesSql(const QString& rows);

// The log row of a run: what it de-posted and kept, and who ran it where.
void writeLogRow(const RunContext& run, std::size_t done, std::size_t kept);

}  // namespace ledger::unpost
