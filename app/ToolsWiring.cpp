#include "app/ToolsWiring.h"

#include "app/AppEntry.h"
#include "app/FrmUnPost.h"
#include "log/FrmClearLog.h"
#include "unpost/EnableUnpost.h"
#include "unpost/frmProcess.h"

#include <QCheckBox>

namespace Application {

namespace {
// The switch's button as the toggle sees it: a caption to set.
class SwitchButton : public unpost::EnableUnpostView {
public:
    explicit SwitchButton(FrmUnPost& w) : w_(w) {}
    void setEnableUnpostCaption(const QString& caption) override { w_.setEnableUnpostCaption(caption); }

private:
    FrmUnPost& w_;
};
}  // namespace

void WireToolsWindow() {
    FrmUnPost::setSwitchStep([] { return unpost::loadEnableUnpost().enabled; });
    FrmUnPost::setEnableUnpostHandler([](FrmUnPost& w) {
        SwitchButton view(w);
        unpost::cmdEnableUnpostClick(w.m_bEnableUnpost, view);
    });
    FrmUnPost::setUnPostAllHandler([](FrmUnPost& w) {
        unpost::runFromToolsWindow(&w, unpost::adjustVoucherFromCheckState(w.chkUnPostAdjust->checkState()));
    });
    FrmUnPost::setDelLogHandler([](FrmUnPost& w) { logclear::openFromToolsWindow(&w); });
    logclear::setFailureReporter([](const host::Error& e) { ReportUncaught(e); });
}

}  // namespace Application
