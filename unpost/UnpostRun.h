#pragma once
// The de-posting run: asks, reads the ledger's current year and period, takes
// the function lock "Gl0407", collects the voucher-group names, has the
// voucher-update component de-post every posted voucher of the current period
// (or of the adjusting period), shows the report or a message, and releases
// the lock after that has been closed.

#include "host/components.h"

#include <QString>
#include <functional>
#include <memory>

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
};

inline constexpr int32_t ResultBufferLimit = 100000000;  // MaxBuf of the result dialog
inline constexpr char16_t TaskId[] = u"Gl0407";

// The run. `m_bAdjustVoucher` true: the adjusting period's vouchers; false:
// the posted vouchers of the current period. Every failure on the way is shown
// through the message component's ShowError, then the lock is released (once),
// and the run returns normally. Only when the message component itself cannot
// show the failure does that failure pass on, after the lock was released.
void RunUnpostAll(bool m_bAdjustVoucher, UnpostRunView& view);

// The message component of the run: created on its first use in the process
// and kept until the process ends.
const std::shared_ptr<host::MessageService>& messageService();

// For tests: forget the message component, so the next use creates a new one.
void ResetForTesting();

}  // namespace unpost
