#pragma once
// The de-posting run: asks, reads the ledger's current year and period, takes
// the function lock "Gl0407", collects the voucher-group names, has the
// voucher-update component de-post every posted voucher of the current period
// (or of the adjusting period), shows the report or a message, and releases
// the lock after that has been closed. The run tells its caller what happened.
// Its question names what the run will take: the company, the period and how
// many vouchers it de-posts and keeps, counted for the run's own filter.

#include "host/components.h"
#include "host/failure.h"
#include "host/object.h"
#include "host/recordset.h"
#include "unpost/UnpostReport.h"

#include <QHash>
#include <QString>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace unpost {

// What the run needs of the window that carries it.
class UnpostRunView {
public:
    virtual ~UnpostRunView() = default;
    // The caption of the label lblToolDesc.
    virtual void setToolDescCaption(const QString& caption) = 0;
    // Hides the window; called before the result dialog opens.
    virtual void hideWindow() = 0;
    // Runs a step of the run's database work (the ledger's year, period and
    // groups, the lock, the request, the report; the release of the lock) and
    // returns when it is done, raising again whatever it raised. Here by
    // default; a window hands it to one worker thread for the whole run and
    // keeps painting meanwhile. The question, the report and the messages stay
    // on the caller's thread.
    virtual void runWork(const std::function<void()>& work) { work(); }
    // Whether the run shows its result (the report, or the message that there
    // was nothing to de-post). A caller that presents the result itself says
    // no and takes the rows from the run's outcome.
    virtual bool showsResult() const { return true; }
    // Called before the run shows a message or a failure.
    virtual void beforeMessage() {}
    // Whether the question reaches someone who reads it. When it does not (a
    // console that answers for the user, or has nobody to ask), the run does
    // not count what the question's line would name, and asks the question
    // alone.
    virtual bool questionReachesUser() const { return true; }
    // Shows a failure of the run; `jobDone`: the de-posting itself had been
    // done and committed when it happened. By default through the message
    // component's ShowError.
    virtual void showFailure(const host::Failure& failure, bool jobDone);
};

inline constexpr int32_t ResultBufferLimit = 100000000;  // MaxBuf of the result dialog
inline constexpr char16_t TaskId[] = u"Gl0407";

// The ledger's current year and period, as the general-ledger data component
// (WQPGLView.GLData) gives them; its SystemProfile is fetched for each.
struct LedgerPeriod {
    int32_t year = 0;
    int32_t period = 0;
};
LedgerPeriod CurrentPeriod(const host::ObjectRef& glData);
LedgerPeriod CurrentPeriod();  // through a new WQPGLView.GLData

// What a run will take, as the voucher-update component (its CountByFilter)
// counts it for the run's filter before the question: the company (the
// login's account name), the ledger's current year and period, and the
// vouchers the run would de-post and those it would keep (written off).
struct UnpostScope {
    QString company;
    LedgerPeriod period;
    int32_t dePost = 0;
    int32_t kept = 0;
};
// Through a new WQNGLVoucher.VoucherUpdate, with the login's property string.
UnpostScope CountUnpost(const std::shared_ptr<host::ValueDictionary>& filter);

// The line the question adds, in the user's language (its numbers in plain
// digits): the company; the year and period, or the year's adjusting period
// with `adjust`; how many vouchers are de-posted and how many kept.
QString ScopeLine(const UnpostScope& scope, bool adjust);

// The period as the line names it: "2026年第12期", or "2026年调整期" with `adjust`.
QString PeriodPhrase(const LedgerPeriod& period, bool adjust);

// The failure of a run whose ledger moved to another period (of another
// year, for the adjusting period) after the question named one.
inline constexpr int32_t PeriodChangedNumber = 16391;

// The voucher-group names by id as text, as the data component's
// VoucherGroupSet lists them (a null name is the empty text). No set raises.
QHash<QString, QString> VoucherGroupNames(const host::ObjectRef& glData);

// What one run did, for its caller.
struct UnpostOutcome {
    bool asked = false;      // the question was asked
    bool confirmed = false;  // and answered yes
    bool done = false;       // the request returned: the de-posting was done and committed
    bool shown = false;      // the report or the message was shown whole
    host::Failure failure;   // set: the run failed (and it was shown through the view)
    // Read before the request, so what the output needs never depends on a read after the commit.
    LedgerPeriod period;
    QHash<QString, QString> groupNames;
    // The result rows, positioned at their first row, when the view does not
    // show the result itself (and the run got that far); the caller closes them.
    std::shared_ptr<host::RecordSet> rows;
    // The run's number in the journal of runs; 0 when it de-posted nothing (or did not run).
    int32_t run = 0;
};

// Entries the run adds to its request's filter beside "bAdjustVoucher" (a
// narrowing of the selection, a reason), as the voucher-update component names them.
using FilterEntries = std::vector<std::pair<QString, host::Variant>>;

// The run. `m_bAdjustVoucher` true: the adjusting period's vouchers; false:
// the posted vouchers of the current period. Every failure on the way is shown
// through the view's showFailure, then the lock is released (once), and the
// run returns normally. Only when the failure itself cannot be shown does that
// failure pass on, after the lock was released.
UnpostOutcome RunUnpostAll(bool m_bAdjustVoucher, UnpostRunView& view, const FilterEntries& filterEntries = {});

// Shows the result of a run or of a preview the one way both are shown: with
// rows, the report through the result dialog (LYNotation.Notation; a dialog
// that shows text as it is made gets it so); without rows, the message that
// there is nothing to de-post. `report`, when not null, is the report made
// beforehand (the rows are then not read). `beforeReport` runs just before the
// dialog opens. `rows` may be null when `report` is given; it is closed here.
// `work`, when given, runs the making of the report's text (a window's worker,
// so that the windows go on painting); without it the text is made in place.
void PresentUnpostResult(const std::shared_ptr<host::RecordSet>& rows, const QString& report, bool adjust,
                         const GroupNameLookup& groupName, const std::function<void()>& beforeReport,
                         const std::function<void(const std::function<void()>&)>& work = nullptr);

// The message component of the run: created on its first use in the process
// and kept until the process ends.
const std::shared_ptr<host::MessageService>& messageService();

// For tests: forget the message component, so the next use creates a new one.
void ResetForTesting();

}  // namespace unpost
