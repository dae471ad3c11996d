#pragma once
// The log-clearing dialog: all of the operation log or a range of days, sent
// through logclear::send when the user confirms.

#include "host/twips.h"
#include "logclear/ClearLog.h"

#include <QDialog>
#include <array>
#include <exception>
#include <functional>

class QButtonGroup;
class QDateEdit;
class QLabel;
class QPushButton;
class QRadioButton;

namespace host {
class Error;
}

namespace logclear {

class FrmClearLog : public QDialog {
    Q_OBJECT
public:
    explicit FrmClearLog(QWidget* parent = nullptr);
    ~FrmClearLog() override;

    // The controls, in tab order. Option1[0] "所有时段", Option1[1] "从".
    std::array<QRadioButton*, 2> Option1{};
    QDateEdit* DTP1 = nullptr;
    QLabel* Label1 = nullptr;
    QDateEdit* DTP2 = nullptr;
    QPushButton* cmdOK = nullptr;
    QPushButton* cmdCancel = nullptr;
    QButtonGroup* optionGroup = nullptr;

    // The choice the controls show.
    Choice choice() const;

    // A failure that left the OK click (creating the component, exesql), when
    // no failure reporter took it; the dialog has closed then.
    std::exception_ptr failure() const { return failure_; }

    // Twips of the design to pixels of this dialog's screen (15 twips a pixel
    // at 96 logical dots per inch, scaled with the screen's logical DPI).
    int px(int twips) const;

public slots:
    void cmdOK_Click();
    void cmdCancel_Click();

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void showEvent(QShowEvent* e) override;

private:
    void centreOnScreen();
    double dpi_ = host::DesignDpi;
    std::exception_ptr failure_;
};

// The click of the tools window's cmdDelLog: a fresh FrmClearLog, modal over
// `parent` (which keeps it off the taskbar), released when it closes. A
// failure of the OK click that no reporter took is raised again here, as the
// host::Error it was, for the tools window's handler to report.
void openFromToolsWindow(QWidget* parent);

// The program's reporter of a failure that leaves a click handler uncaught
// (message box with number and description, then the program ends). When set,
// the OK click hands its failure to it with the dialog still open, and the
// failure is not raised again (should the reporter return, the dialog closes).
using FailureReporter = std::function<void(const host::Error&)>;
void setFailureReporter(FailureReporter reporter);

}  // namespace logclear
