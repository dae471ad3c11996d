#include "cli/cmd_switch.h"

#include "cli/cli.h"
#include "cli/output.h"
#include "host/failure.h"
#include "unpost/EnableUnpost.h"

namespace cli {

namespace {

QString switchWord(bool enabled) { return enabled ? QStringLiteral("enabled") : QStringLiteral("disabled"); }

// The button's caption has nowhere to go without a window.
class NoCaption : public unpost::EnableUnpostView {
public:
    void setEnableUnpostCaption(const QString&) override {}
};

}  // namespace

// switch on|off writes the state it names even when the setting reads so
// already: the window's toggle, from the opposite flag, rewrites the setting and
// the access right in one transaction, which repairs a half state.
int runSwitch(const SwitchOptions& options) {
    bool enabled = false;
    if (options.to) {
        enabled = !*options.to;
        NoCaption view;
        unpost::cmdEnableUnpostClick(enabled, view);
        output::markJobDone();
        if (enabled != *options.to) {
            if (options.format == Format::Text) writeOut(switchWord(enabled) + u'\n');
            host::raise(host::fail::InvalidCall, kSource,
                        QStringLiteral("the switch reads %1 after turning it; another user may have turned it too")
                            .arg(switchWord(enabled)));
        }
    } else {
        enabled = unpost::GetEnableUnpost().value_or(false);
    }
    if (options.format == Format::Json)
        writeJson(QJsonObject{{QStringLiteral("switch"), switchWord(enabled)}});
    else
        writeOut(switchWord(enabled) + u'\n');
    return ExitDone;
}

}  // namespace cli
