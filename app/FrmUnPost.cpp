/*
 * Builds the tools window from a twip layout, runs its load once and passes its button clicks on
 * as signals. Show() drives the load: ParseSessionInfo settles the property string and connection
 * string held in the shared Application state, then switchStepRequested lets the wiring read the
 * de-posting switch. The signals must therefore be connected before Show() is called. The click
 * slots emit through RunHandler, so a failure in a connected slot is reported there instead of
 * reaching Qt's event loop.
 */
#include "app/FrmUnPost.h"

#include "app/AppEntry.h"
#include "host/failure.h"
#include "host/twips.h"
#include "login/Application.h"
#include "login/MMTS.h"
#include "resources/icon/toolicon.h"
#include "unpost/EnableUnpost.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>

namespace Application {

namespace {

// The window's design, in twips.
constexpr int kClientWidth = 4575;
constexpr int kClientHeight = 2025;

struct Place {
    int left, top, width, height;
};
// The three buttons share one row with equal margins: 240 on the left, and 4575 - (3120 + 1215) =
// 240 on the right.
constexpr Place kUnPostAll{1680, 720, 1215, 615};
constexpr Place kDelLog{3120, 720, 1215, 615};
constexpr Place kUnPostAdjust{600, 1560, 1935, 375};
constexpr Place kEnableUnpost{240, 720, 1215, 615};

}  // namespace

FrmUnPost::FrmUnPost(QWidget* parent) : QWidget(parent) {
    // Fixed single border, title and close button, no minimise or maximise.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setWindowTitle(QStringLiteral("工具"));
    setWindowIcon(gltool::toolIcon());

    CmdUnPostAll = new QPushButton(QStringLiteral("全部反过账"), this);
    CmdUnPostAll->setObjectName(QStringLiteral("CmdUnPostAll"));
    cmdDelLog = new QPushButton(QStringLiteral("清除日志"), this);
    cmdDelLog->setObjectName(QStringLiteral("cmdDelLog"));
    chkUnPostAdjust = new QCheckBox(QStringLiteral("反过账调整期间凭证"), this);
    chkUnPostAdjust->setObjectName(QStringLiteral("chkUnPostAdjust"));
    chkUnPostAdjust->setChecked(false);
    // The caption starts in the "off" form to match m_bEnableUnpost, and stays so until the switch
    // step reports a value.
    cmdEnableUnpost = new QPushButton(enableUnpostCaption(false), this);
    cmdEnableUnpost->setObjectName(QStringLiteral("cmdEnableUnpost"));

    // No default button: Enter does not press anything on its own.
    for (QPushButton* b : {CmdUnPostAll, cmdDelLog, cmdEnableUnpost}) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }

    setTabOrder(CmdUnPostAll, cmdDelLog);
    setTabOrder(cmdDelLog, chkUnPostAdjust);
    setTabOrder(chkUnPostAdjust, cmdEnableUnpost);

    connect(CmdUnPostAll, &QPushButton::clicked, this, &FrmUnPost::CmdUnPostAll_Click);
    connect(cmdDelLog, &QPushButton::clicked, this, &FrmUnPost::cmdDelLog_Click);
    connect(cmdEnableUnpost, &QPushButton::clicked, this, &FrmUnPost::cmdEnableUnpost_Click);

    layoutControls();
}

FrmUnPost::~FrmUnPost() = default;

// A twip is 1/1440 inch, so at 96 dpi the client width of 4575 becomes 305 pixels. Without any
// screen the design's own resolution is used.
int FrmUnPost::px(int twips) const {
    const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    return host::twipsToPixels(twips, s ? s->logicalDotsPerInch() : host::DesignDpi);
}

void FrmUnPost::layoutControls() {
    setFixedSize(px(kClientWidth), px(kClientHeight));
    const auto place = [this](QWidget* w, const Place& p) {
        w->setGeometry(px(p.left), px(p.top), px(p.width), px(p.height));
    };
    place(CmdUnPostAll, kUnPostAll);
    place(cmdDelLog, kDelLog);
    place(chkUnPostAdjust, kUnPostAdjust);
    place(cmdEnableUnpost, kEnableUnpost);
}

void FrmUnPost::centreOnScreen() {
    const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!s) return;
    const QRect area = s->availableGeometry();
    // The frame is the window manager's; centre the window as a whole where it
    // is known, else the client area.
    const QSize whole = frameGeometry().size().expandedTo(size());
    // The area's origin is added because a panel or a second monitor can shift it from 0,0.
    move(area.x() + (area.width() - whole.width()) / 2, area.y() + (area.height() - whole.height()) / 2);
}

void FrmUnPost::Show() {
    if (!loaded_) {
        // Set before the load runs, so a load that fails partway is not repeated by a later
        // Show().
        loaded_ = true;
        ParseSessionInfo();
        // A refused login skips the switch step, but the window is still shown; Start() sees bFlag
        // false and answers Outcome::End.
        if (!loginRefused_) emit switchStepRequested();
    }
    const bool first = !placed_;
    if (first) {
        placed_ = true;
        layoutControls();  // the screen is known now
        centreOnScreen();
    }
    show();
    if (first) centreOnScreen();  // again, now that the frame's size is known
    activateWindow();
    CmdUnPostAll->setFocus(Qt::OtherFocusReason);
}

void FrmUnPost::ParseSessionInfo() {
    // A reference to the shared string: Start() fills it from the command line beforehand, and the
    // assignment below stores the login's result for the other users of it.
    QString& props = Application::g_strPropsString();
    if (props.isEmpty()) {
        if (!MMTS::LoginSession(1)) {
            loginRefused_ = true;
            return;
        }
        props = MMTS::GetPropsString();
        // Stays false for a command-line session, which Start() tracks with its own
        // fromCommandLine.
        bFlag = true;
    }

    Application::g_strConnString() = Application::CutConnectionString(props);
}

QString FrmUnPost::enableUnpostCaption(bool enabled) { return unpost::enableUnpostCaption(enabled); }

void FrmUnPost::setEnableUnpost(bool enabled) {
    m_bEnableUnpost = enabled;
    setEnableUnpostCaption(enableUnpostCaption(enabled));
}

// Changes the text alone; toggleSwitch sets m_bEnableUnpost itself and calls this only if the
// toggle supplied a caption.
void FrmUnPost::setEnableUnpostCaption(const QString& caption) { cmdEnableUnpost->setText(caption); }

void FrmUnPost::CmdUnPostAll_Click() {
    Application::RunHandler([this] { emit unPostAllRequested(); });
}

void FrmUnPost::cmdDelLog_Click() {
    Application::RunHandler([this] { emit delLogRequested(); });
}

void FrmUnPost::cmdEnableUnpost_Click() {
    Application::RunHandler([this] { emit enableUnpostRequested(); });
}

}  // namespace Application
