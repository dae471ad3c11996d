#include "logclear/FrmClearLog.h"

#include "host/failure.h"
#include "host/twips.h"
#include "host/worker.h"
#include "resources/icon/toolicon.h"

#include <QApplication>
#include <QButtonGroup>
#include <QDateEdit>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <memory>

namespace logclear {

namespace {

FailureReporter& failureReporter() {
    static FailureReporter reporter;
    return reporter;
}

// The date stored with the dialog's design; both pickers show it at every opening.
const QDate kDesignDate{2014, 9, 10};

QDateEdit* makePicker(QWidget* parent) {
    auto* p = new QDateEdit(parent);
    p->setCalendarPopup(true);
    p->setDateRange(kFirstDate, kLastDate);
    p->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    p->setDate(kDesignDate);
    return p;
}

QPushButton* makeButton(const QString& caption, QWidget* parent) {
    auto* b = new QPushButton(caption, parent);
    b->setAutoDefault(false);  // the dialog has no default button
    b->setDefault(false);
    return b;
}

void inform(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Information, kTitle, text, QMessageBox::Ok, parent);
    box.exec();
}

bool confirm(QWidget* parent) {
    QMessageBox box(QMessageBox::Information, kTitle, kConfirmText, QMessageBox::Ok | QMessageBox::Cancel, parent);
    box.setDefaultButton(QMessageBox::Ok);
    return box.exec() == QMessageBox::Ok;
}

}  // namespace

FrmClearLog::FrmClearLog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint) {
    setObjectName(QStringLiteral("FrmClearLog"));
    setWindowTitle(QStringLiteral(u"清除日志"));
    const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
    if (screen) dpi_ = screen->logicalDotsPerInch();

    setWindowIcon(gltool::toolIcon());  // the tools window's picture

    setFixedSize(px(5925), px(2325));

    Option1[0] = new QRadioButton(QStringLiteral(u"所有时段"), this);
    Option1[1] = new QRadioButton(QStringLiteral(u"从"), this);
    DTP1 = makePicker(this);
    Label1 = new QLabel(QStringLiteral(u"到"), this);
    DTP2 = makePicker(this);
    cmdOK = makeButton(QStringLiteral(u"确定"), this);
    cmdCancel = makeButton(QStringLiteral(u"取消"), this);

    Option1[0]->setObjectName(QStringLiteral("Option1_0"));
    Option1[1]->setObjectName(QStringLiteral("Option1_1"));
    DTP1->setObjectName(QStringLiteral("DTP1"));
    Label1->setObjectName(QStringLiteral("Label1"));
    DTP2->setObjectName(QStringLiteral("DTP2"));
    cmdOK->setObjectName(QStringLiteral("cmdOK"));
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));

    optionGroup = new QButtonGroup(this);
    optionGroup->setExclusive(true);
    optionGroup->addButton(Option1[0], 0);
    optionGroup->addButton(Option1[1], 1);
    Option1[1]->setChecked(true);

    struct Place {
        QWidget* w;
        int left, top, width, height;
    };
    const Place places[] = {
        {Option1[0], 480, 360, 1215, 375},  {Option1[1], 480, 1080, 1215, 375}, {DTP1, 1800, 1080, 1455, 255},
        {Label1, 3480, 1080, 255, 255},     {DTP2, 3960, 1080, 1455, 255},      {cmdOK, 1680, 1680, 1215, 495},
        {cmdCancel, 3360, 1680, 1215, 495},
    };
    for (const Place& p : places) p.w->setGeometry(px(p.left), px(p.top), px(p.width), px(p.height));

    // Tab order as designed; the label takes no focus.
    QWidget::setTabOrder(Option1[0], Option1[1]);
    QWidget::setTabOrder(Option1[1], DTP1);
    QWidget::setTabOrder(DTP1, DTP2);
    QWidget::setTabOrder(DTP2, cmdOK);
    QWidget::setTabOrder(cmdOK, cmdCancel);

    connect(cmdOK, &QPushButton::clicked, this, &FrmClearLog::cmdOK_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &FrmClearLog::cmdCancel_Click);
}

FrmClearLog::~FrmClearLog() = default;

int FrmClearLog::px(int twips) const { return host::twipsToPixels(twips, dpi_); }

Choice FrmClearLog::choice() const { return Choice{Option1[0]->isChecked(), DTP1->date(), DTP2->date()}; }

void FrmClearLog::cmdOK_Click() {
    const Choice c = choice();
    // A range that cannot be written (an end date without a following day) is
    // refused before anything is asked or created; the dialog stays open.
    if (const auto why = refusal(c)) {
        inform(this, *why);
        return;
    }
    if (!confirm(this)) return;
    try {
        // The statement may run long or wait for other sessions: on a worker
        // thread, while the dialog keeps painting and takes no input.
        host::WorkerThread worker;
        worker.run([&c] { send(c); });
    } catch (const host::Error& e) {
        if (const FailureReporter& report = failureReporter()) {
            // Shown with the dialog still open; the reporter ends the program
            // (should it return, the failure counts as reported).
            report(e);
        } else {
            // No reporter: the failure leaves through openFromToolsWindow.
            failure_ = std::current_exception();
        }
        done(QDialog::Rejected);
        return;
    }
    inform(this, kSuccessText);
    done(QDialog::Accepted);
}

void FrmClearLog::cmdCancel_Click() { done(QDialog::Rejected); }

void FrmClearLog::keyPressEvent(QKeyEvent* e) {
    // Neither button is the cancel button: Escape does not close the dialog.
    if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier) {
        e->ignore();
        return;
    }
    QDialog::keyPressEvent(e);
}

void FrmClearLog::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    centreOnScreen();
}

void FrmClearLog::centreOnScreen() {
    const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!s) return;
    QRect frame = frameGeometry();
    frame.moveCenter(s->availableGeometry().center());
    move(frame.topLeft());
}

void openFromToolsWindow(QWidget* parent) {
    std::exception_ptr failure;
    {
        auto dlg = std::make_unique<FrmClearLog>(parent);
        dlg->setWindowModality(Qt::ApplicationModal);
        dlg->exec();
        failure = dlg->failure();
    }
    if (failure) std::rethrow_exception(failure);
}

void setFailureReporter(FailureReporter reporter) { failureReporter() = std::move(reporter); }

}  // namespace logclear
