#pragma once
// The tools window: three buttons in a row (de-post all, clear the log,
// switch de-posting) and the check box for the adjusting period.
//
// What the buttons and the load's switch step do lives in other folders; the
// program entry plugs them in through the static hooks below before the window
// is created. A hook that is not set does nothing (the switch step then leaves
// the switch off).

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

class QCheckBox;
class QPushButton;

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

    // The texts of cmdEnableUnpost: "禁用反过账" when enabled, "启用反过账" when not.
    static QString enableUnpostCaption(bool enabled);

    // Twips of the design to pixels: 15 twips a pixel at 96 logical dots per
    // inch, scaled with `logicalDpi`.
    static int twipsToPixels(int twips, double logicalDpi);
    // The same for this window's screen.
    int px(int twips) const;

    // --- Seams for the parts that plug in -------------------------------
    // The load's switch step: returns the switch as read; the window stores it
    // in m_bEnableUnpost and sets the caption. Failures pass on.
    using SwitchStep = std::function<bool()>;
    // A click handler; it gets the window (its public members, and the parent
    // for the dialogs it opens). Failures that leave it are reported by the
    // program and end it.
    using ClickHandler = std::function<void(FrmUnPost&)>;
    static void setSwitchStep(SwitchStep step);
    static void setUnPostAllHandler(ClickHandler handler);     // CmdUnPostAll
    static void setDelLogHandler(ClickHandler handler);        // cmdDelLog
    static void setEnableUnpostHandler(ClickHandler handler);  // cmdEnableUnpost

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
