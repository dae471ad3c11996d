#pragma once
// The tools window: three buttons in a row (de-post all, clear the log,
// switch de-posting) and the check box for the adjusting period.
//
// What the buttons and the load's switch step do lives in other folders; the
// window only announces them through its signals, which the program's wiring
// connects before the window is shown. A signal nobody connected does nothing
// (the switch step then leaves the switch off).

#include <QPointer>
#include <QString>
#include <QWidget>

class QCheckBox;
class QPushButton;

namespace Application {

class FrmUnPost : public QWidget {
    Q_OBJECT
public:
    explicit FrmUnPost(QWidget* parent = nullptr);
    ~FrmUnPost() override;

    // Controls, in tab order.
    QPushButton* CmdUnPostAll = nullptr;
    QPushButton* cmdDelLog = nullptr;
    QCheckBox* chkUnPostAdjust = nullptr;
    QPushButton* cmdEnableUnpost = nullptr;

    // True once the load has logged in by itself.
    bool bFlag = false;
    // The de-posting switch as last read.
    bool m_bEnableUnpost = false;

    // Runs the load sequence (once), then shows the window without waiting and
    // puts the focus on CmdUnPostAll. A failure of the load passes on (the
    // window stays hidden); the entry reports it.
    void Show();

    // The load sequence's first step: the login when no property string came
    // on the command line, then the cut of the connection string.
    void ParseSessionInfo();

    // Sets m_bEnableUnpost and the caption of cmdEnableUnpost that follows it.
    void setEnableUnpost(bool enabled);
    void setEnableUnpostCaption(const QString& caption);

    // The texts of cmdEnableUnpost: "禁用反过账" when enabled, "启用反过账" when not
    // (the switch's own captions).
    static QString enableUnpostCaption(bool enabled);

    // Twips of the design to pixels of this window's screen.
    int px(int twips) const;

signals:
    // The parts that plug in connect these, directly (on the window's thread):
    // a failure that leaves a connected slot passes on through the emission.
    //
    // The load's switch step, after the cut of the connection string: the slot
    // reads the switch and gives it to setEnableUnpost. Failures pass on out
    // of Show().
    void switchStepRequested();
    // The clicks of CmdUnPostAll, cmdDelLog and cmdEnableUnpost. The slot uses
    // the window's public members (and the window as the parent of the dialogs
    // it opens); a failure that leaves it is reported by the program and ends it.
    void unPostAllRequested();
    void delLogRequested();
    void enableUnpostRequested();

public slots:
    void CmdUnPostAll_Click();
    void cmdDelLog_Click();
    void cmdEnableUnpost_Click();

private:
    void layoutControls();
    void centreOnScreen();

    bool loaded_ = false;
    bool placed_ = false;
    bool loginRefused_ = false;  // the load's own login did not succeed
};

}  // namespace Application
