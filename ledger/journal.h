#pragma once
// The journal of de-posting runs, kept in the company database beside the
// ledger's own tables (which keep their shape):
//
//   t_UnpostRun         one row per run: its number, time, user, machine, year,
//                       period, adjust flag, selection (JSON text), reason, the
//                       counts de-posted and kept, and when it was re-posted
//   t_UnpostRunVoucher  one row per voucher the run selected: its outcome (0
//                       de-posted, 1 kept for a written-off entry), poster,
//                       group, number, period, and a fingerprint of its entries
//                       (their count, debit and credit sums, and a sum of a
//                       hash of each entry's account, side, amount and
//                       written-off flag); after a re-posting, what it did with
//                       the voucher
//   t_UnpostRunGroup    the names of the run's voucher groups as they were
//
// The tables are made on first use, inside the writer's transaction; two
// sessions that make them at once queue on one lock. Every statement here is
// set-based: its cost grows with the vouchers, with no statement per voucher.

#include "host/database.h"

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace host {
class MemoryRecordSet;
}

namespace ledger {

// The longest reason a run keeps, in characters.
inline constexpr int kRunReasonLength = 200;
// The longest selection text a run keeps, in characters.
inline constexpr int kRunSelectionLength = 4000;

// Failures of the journal.
inline constexpr int32_t kNoSuchRun = -2147220960;           // no run of that number
inline constexpr int32_t kRunRepostedAlready = -2147220959;  // a run is re-posted at most once
inline constexpr int32_t kJournalMismatch = -2147220958;     // the vouchers changed under the journal

// What a run records of itself.
struct RunRecord {
    int32_t year = 0;
    int32_t period = 0;  // the current period (also for a run of the adjusting period)
    bool adjust = false;
    int32_t userId = 0;
    QString userName;
    QString machine;
    QString selection;  // how the run narrowed its vouchers, as JSON text (groups, numbers, from, to)
    QString reason;     // at most kRunReasonLength characters
    // True when the caller holds the row locks of the selected vouchers
    // already (a server run that locked its selection first); otherwise
    // recordRun() takes them on a server.
    bool selectionLocked = false;
};

// The fingerprints of the entries of a run's selected vouchers, gathered by a
// pass that reads those entries anyway (the run's own pass on SQLite), so the
// journal need not read them again. The same numbers as the journal's SQL
// computes (journalsql::fingerprint()).
class VoucherPrints {
public:
    struct Print {
        int32_t id = 0;
        int32_t entries = 0;
        int64_t debit = 0;
        int64_t credit = 0;
        int64_t hash = 0;
        bool writtenOff = false;  // an entry is taken into write-off processing: the run keeps the voucher
    };
    // Starts the next voucher; ids come in ascending order.
    void voucher(int32_t id);
    // An entry of the voucher last started. Raises on an overflow of a sum.
    void entry(int64_t account, int64_t side, int64_t amount, int64_t writtenOff);
    const std::vector<Print>& prints() const { return prints_; }
    // The print of voucher `id`, or null; fastest when asked in the order of the ids.
    const Print* find(int32_t id) const;

private:
    std::vector<Print> prints_;
    mutable std::size_t next_ = 0;
};

struct RecordedRun {
    int32_t run = 0;  // the run's number; 0 when it de-posts nothing (no run is recorded then)
    int32_t deposted = 0;
    int32_t kept = 0;
};

// Makes the journal's tables where the company lacks them; inside the
// caller's open write transaction.
void ensureJournal(host::Connection& connection);
// Whether the company has the journal's tables.
bool hasJournal(host::Connection& connection);

// Records a run inside the caller's open write transaction, BEFORE the run's
// flag update clears the posters: the run row and a row for each voucher that
// `selection` names (a condition on t_Voucher aliased v: the vouchers the run
// takes, posted ones of its year and period), each with its outcome by the
// run's rule (kept when an entry of it was taken into write-off processing)
// and the fingerprint of its entries. On a server the vouchers are locked
// first (unless the record says they are), and outcomes and fingerprints are
// read once the locks are held. The caller checks that the counts match the
// run's (a difference means the vouchers changed between the two; it rolls
// back).
// `prints`: the fingerprints of exactly the vouchers `selection` names, when
// the caller has them (SQLite only; elsewhere the server computes them).
RecordedRun recordRun(host::Connection& connection, const RunRecord& record, const QString& selection,
                      const VoucherPrints* prints = nullptr);

// After the run's flag update, in the same transaction: raises
// kJournalMismatch unless every voucher the journal says run `run` de-posted
// is unposted now and every one it kept is still posted.
void checkRecordedRun(host::Connection& connection, int32_t run);

// One run as the journal has it.
struct RunInfo {
    int32_t run = 0;
    QDateTime date;
    int32_t userId = 0;
    QString userName;
    QString machine;
    int32_t year = 0;
    int32_t period = 0;
    bool adjust = false;
    QString selection;
    QString reason;
    int32_t deposted = 0;
    int32_t kept = 0;
    std::optional<QDateTime> reposted;
    int32_t repostUserId = 0;
};

// Every run, newest first; empty when the company has no journal.
std::vector<RunInfo> listRuns(host::Connection& connection);

// What a re-posting did, or would do, with a voucher a run de-posted.
enum class RepostOutcome : int32_t {
    Reposted = 0,  // put back: posted again with its poster, its entries back in the balances
    Changed = 1,   // its entries, year, period or adjust flag are not what the run left
    Posted = 2,    // posted again since the run
    Gone = 3,      // deleted since the run
};
// The JSON key of an outcome other than Reposted: "changed", "posted", "gone".
QString repostReasonKey(RepostOutcome outcome);

// One voucher of a run, as recorded.
struct RunVoucher {
    int32_t id = 0;
    int32_t code = 0;  // the run's FErrCode: 0 de-posted, 1 kept (written off)
    int32_t group = 0;
    int32_t number = 0;
    int32_t period = 0;
    std::optional<RepostOutcome> repost;  // once the run was re-posted, for a de-posted voucher
};

struct RunDetail {
    RunInfo info;
    std::vector<RunVoucher> vouchers;       // ordered as the run's report: code, group, number, id
    std::map<int32_t, QString> groupNames;  // the run's groups, named as they were at the run
};

// One run and its vouchers; raises kNoSuchRun when there is no such run.
RunDetail readRun(host::Connection& connection, int32_t run);

// A run's vouchers in the form of the run's own result (fields FVoucherID,
// FErrCode, FGroupID, FYear, FPeriod, FNumber, in the run's order), for its
// report again.
std::shared_ptr<host::MemoryRecordSet> runResultRows(const RunDetail& detail);
// The same read straight from the journal, without the detail's rows (less
// memory for a large run); raises kNoSuchRun when there is no such run.
std::shared_ptr<host::MemoryRecordSet> runResultRows(host::Connection& connection, int32_t run);

}  // namespace ledger
