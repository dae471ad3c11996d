#include "app/ToolsWiring.h"

#include "app/AppEntry.h"
#include "app/FrmUnPost.h"
#include "host/worker.h"
#include "logclear/FrmClearLog.h"
#include "unpost/EnableUnpost.h"
#include "unpost/FrmProcess.h"

#include <QCheckBox>
#include <optional>

namespace Application {

namespace {
// The caption as the toggle sets it on the worker thread; the window takes it
// on its own thread once the toggle has returned.
class HeldCaption : public unpost::EnableUnpostView {
public:
    void setEnableUnpostCaption(const QString& caption) override { caption_ = caption; }
    const std::optional<QString>& caption() const { return caption_; }

private:
    std::optional<QString> caption_;
};

// The click of cmdEnableUnpost. Its statements may wait for other sessions,
// so they run on a worker thread while the window keeps painting and takes no
// input; the flag and the caption then reach the window as the toggle left
// them, after a failure too (the failure then passes on).
void toggleSwitch(FrmUnPost& w) {
    bool enabled = w.m_bEnableUnpost;
    HeldCaption held;
    const auto apply = [&] {
        w.m_bEnableUnpost = enabled;
        if (held.caption()) w.setEnableUnpostCaption(*held.caption());
    };
    try {
        host::WorkerThread worker;
        worker.run([&] { unpost::cmdEnableUnpostClick(enabled, held); });
    } catch (...) {
        apply();
        throw;
    }
    apply();
}
}  // namespace

void WireToolsWindow(FrmUnPost& window) {
    FrmUnPost* const w = &window;
    QObject::connect(w, &FrmUnPost::switchStepRequested, w,
                     [w] { w->setEnableUnpost(unpost::loadEnableUnpost().enabled); });
    QObject::connect(w, &FrmUnPost::enableUnpostRequested, w, [w] { toggleSwitch(*w); });
    QObject::connect(w, &FrmUnPost::unPostAllRequested, w, [w] {
        unpost::runFromToolsWindow(w, unpost::adjustVoucherFromCheckState(w->chkUnPostAdjust->checkState()));
    });
    QObject::connect(w, &FrmUnPost::delLogRequested, w, [w] { logclear::openFromToolsWindow(w); });
    logclear::setFailureReporter([](const host::Error& e) { ReportUncaught(e); });
}

}  // namespace Application
