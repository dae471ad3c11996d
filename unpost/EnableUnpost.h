#pragma once
// The de-posting switch of the ledger: the setting row ('GL', 'StartNewAcctStd')
// in t_SystemProfile and the access-right row (4, 0, 9) in t_ObjectAccessType.
// Every operation opens its own connections with Application::g_strConnString().

#include "host/variant.h"

#include <QString>
#include <optional>

namespace unpost {

// What the switch needs of the window that shows it.
class EnableUnpostView {
public:
    virtual ~EnableUnpostView() = default;
    // The caption of the button cmdEnableUnpost.
    virtual void setEnableUnpostCaption(const QString& caption) = 0;
};

// "禁用反过账" when de-posting is enabled, "启用反过账" when it is not.
QString enableUnpostCaption(bool enabled);

// The stored value as a Boolean: a number (or text reading as one) is true when
// not 0, the words True/False in any letter case give themselves. NULL, empty
// text and any other text raise (13 or 94).
bool switchValueToBool(const host::Variant& value);

// Reads the switch. No setting row gives no value. A failure to open the
// connection passes on unchanged; every later failure is raised again with its
// number and description and the source "GetEnableUnpost".
std::optional<bool> GetEnableUnpost();

// The load step of the tools window: the switch as read (no row: false) and the
// caption for cmdEnableUnpost. Catches nothing.
struct SwitchState {
    bool enabled = false;
    QString caption;
};
SwitchState loadEnableUnpost();

// The click of cmdEnableUnpost. `m_bEnableUnpost` is the window's flag: the new
// value written is its opposite. In one transaction every setting row of the
// key is replaced by one row in category 'GL', and the access-right row (4, 0,
// 9) is made to follow the value the setting reads back: present once when
// enabled, absent when disabled, and the operation log gets its row of the new
// state. Switches take turns: the transaction holds the settings table against
// other writers on a server (SQLite's write transaction holds the file), so two
// at once never leave two setting rows or a right that does not match the
// setting. After the commit the flag holds the value read
// back and the view's caption follows it. A failure rolls everything back and
// passes on with its number and description.
void cmdEnableUnpostClick(bool& m_bEnableUnpost, EnableUnpostView& view);

// The SQL texts the toggle sends, in the form it sends them.
namespace sql {
QString readSwitch();
QString deleteSetting();
QString insertSetting(bool enable);
QString insertAccessRight();
QString deleteAccessRight();
}  // namespace sql

}  // namespace unpost
