// The log-clearing dialog offscreen: its design at every opening, the
// confirmation, the refusal of an end date without a following day, the send
// and the failures, against a recording bill-information component on an
// SQLite company.

#include "host/failure.h"
#include "host/object.h"
#include "logclear/FrmClearLog.h"
#include "login/Application.h"
#include "resources/icon/toolicon.h"
#include "tests/log/company.h"
#include "tests/log/modaldriver.h"
#include "tests/log/recordingbill.h"

#include <QButtonGroup>
#include <QDateEdit>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QtTest>

using logclear::FrmClearLog;
using logtest::ModalDriver;

namespace {

// The property string of the current test's company (an SQLite file).
QString kProps;
// What a dialog left at its design dates sends. Both pickers stand at 2014-09-10, and the upper
// bound is midnight of the day after the end date, so one day gives the bounds 2014-09-10 and
// 2014-09-11.
const QString kDefaultRange =
    QStringLiteral("Delete from t_log Where FDate>='2014-09-10T00:00:00' and FDate<='2014-09-11T00:00:00'");

// Matches the steps meant for the dialog. A message box fails the cast and gives false, so a step
// with this predicate does not act on one.
bool isDialog(QWidget* w) { return qobject_cast<FrmClearLog*>(w) != nullptr; }
// The cast is unchecked: call it only on a widget that isDialog() has accepted.
FrmClearLog* dialogOf(QWidget* w) { return static_cast<FrmClearLog*>(w); }

// What a test reads off an open dialog.
struct Snapshot {
    // Turns null when the dialog is destroyed, which is how the tests see that a closed dialog has
    // been released.
    QPointer<FrmClearLog> dialog;
    QString title;
    Qt::WindowFlags flags;
    QSize size, minSize, maxSize;
    bool modal = false;
    QPoint frameCentre;
    QImage icon;
    QStringList texts;  // captions, in tab order, with the label after DTP1
    // The starting values here, and those of modal, the popups and anyDefault, are the opposite of
    // what the design test expects. A snapshot that was never filled in therefore fails instead of
    // passing by chance.
    bool option0 = true, option1 = false, exclusive = false;
    QDate date1, date2;
    QDate min1, max1, min2, max2;
    bool popup1 = false, popup2 = false;
    bool anyDefault = true;
    QStringList tabOrder;
};

// Copies everything by value while the dialog is open. The dialog is destroyed when it closes, and
// the comparisons run only after that.
Snapshot snap(FrmClearLog* d) {
    Snapshot s;
    s.dialog = d;
    s.title = d->windowTitle();
    s.flags = d->windowFlags();
    s.size = d->size();
    s.minSize = d->minimumSize();
    s.maxSize = d->maximumSize();
    s.modal = d->isModal() || d->windowModality() != Qt::NonModal;
    s.frameCentre = d->frameGeometry().center();
    // Rendered at a fixed size and pixel format so that two icons can be compared as images; the
    // tools window's icon is put through the same conversion before the comparison.
    s.icon = d->windowIcon().pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
    s.texts = {d->Option1[0]->text(), d->Option1[1]->text(), d->Label1->text(), d->cmdOK->text(), d->cmdCancel->text()};
    s.option0 = d->Option1[0]->isChecked();
    s.option1 = d->Option1[1]->isChecked();
    // The ids count as well as the exclusiveness: 0 belongs to the option for all periods, 1 to
    // the one for a date range.
    s.exclusive = d->optionGroup->exclusive() && d->optionGroup->buttons().size() == 2 &&
                  d->optionGroup->id(d->Option1[0]) == 0 && d->optionGroup->id(d->Option1[1]) == 1;
    s.date1 = d->DTP1->date();
    s.date2 = d->DTP2->date();
    s.min1 = d->DTP1->minimumDate();
    s.max1 = d->DTP1->maximumDate();
    s.min2 = d->DTP2->minimumDate();
    s.max2 = d->DTP2->maximumDate();
    s.popup1 = d->DTP1->calendarPopup();
    s.popup2 = d->DTP2->calendarPopup();
    // Either property on either button would let Enter press it. Qt turns autoDefault on by itself
    // for push buttons in a dialog, so it has to be switched off explicitly.
    s.anyDefault =
        d->cmdOK->isDefault() || d->cmdOK->autoDefault() || d->cmdCancel->isDefault() || d->cmdCancel->autoDefault();
    // The focus chain also runs through widgets that are of no interest here, so only these six
    // are recorded.
    const QList<QWidget*> focusable = {d->Option1[0], d->Option1[1], d->DTP1, d->DTP2, d->cmdOK, d->cmdCancel};
    QWidget* w = d->Option1[0];
    // The chain is a ring, hence the test for names already taken. The guard ends the walk after
    // 200 steps if one of the six is not in the ring; the list then comes out short and the
    // comparison with the expected order fails.
    for (int guard = 0; guard < 200 && s.tabOrder.size() < focusable.size(); ++guard) {
        if (focusable.contains(w) && !s.tabOrder.contains(w->objectName())) s.tabOrder << w->objectName();
        w = w->nextInFocusChain();
    }
    return s;
}

}  // namespace

// Drives the real dialog through scripted steps. openFromToolsWindow() returns only after the
// dialog has closed, so each test queues its steps on a ModalDriver first, lets them note what
// they see in local variables, and compares those with the recorded component calls afterwards.
class TstLogGui : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls init() and cleanup() around every data row, not just once for each test
    // function.
    void init();
    void cleanup();

    void layout_data();
    void layout();
    void designAtEveryOpening();
    void escapeAndEnterDoNothing();
    void declinedConfirmationKeepsDialogOpen_data();
    void declinedConfirmationKeepsDialogOpen();
    void allPeriodsWhateverPickersShow();
    void endDateWithoutFollowingDayIsRefused();
    void failureOfTheSend_data();
    void failureOfTheSend();
    void rangeRefusedOrSent_data();
    void rangeRefusedOrSent();

private:
    // Not a slot, so Qt Test does not take it for a test.
    void openAndDrive(ModalDriver& driver);
    // The window the dialogs are opened from; made anew by init() and destroyed by cleanup().
    std::unique_ptr<QWidget> tools_;
    // Shared by all the tests of the run; the company files made in it go when the test object is
    // destroyed.
    QTemporaryDir dir_;
};

void TstLogGui::init() {
    logtest::installRecordingBill();
    kProps = logtest::propsOf(logtest::makeCompany(false, dir_, 5), QStringLiteral("admin"));
    // openFromToolsWindow() is handed only the window, so the property string has to be in place
    // here beforehand. The confirmation test checks that this same string reaches the component.
    Application::g_strPropsString() = kProps;
    tools_ = std::make_unique<QWidget>();
    tools_->setWindowTitle(QStringLiteral(u"工具"));
    tools_->setWindowIcon(gltool::toolIcon());
    tools_->resize(305, 135);
    tools_->show();
    QVERIFY(QTest::qWaitForWindowExposed(tools_.get()));
}

void TstLogGui::cleanup() {
    // The reporter outlives a test, and the one set in failureOfTheSend() refers to that
    // function's local variables. It has to be gone before another test can fail a send.
    logclear::setFailureReporter(nullptr);
    tools_.reset();
    host::unregisterClass(logclear::kComponent);
}

// For tests that open the dialog once and expect no exception. The steps must already be queued.
// The other tests start the driver themselves. A check that fails here returns from this helper
// only: the caller carries on, with the test already marked as failed.
void TstLogGui::openAndDrive(ModalDriver& driver) {
    driver.start();
    logclear::openFromToolsWindow(tools_.get());
    QVERIFY2(driver.missed().isEmpty(), qPrintable(QStringLiteral("never came: ") + driver.missed()));
    QVERIFY(driver.done());
    // Neither the dialog nor a message box may be left open for the next test to trip over.
    QVERIFY(QApplication::activeModalWidget() == nullptr);
}

void TstLogGui::layout_data() {
    // The object name to look up; an empty one stands for the dialog itself, of which only the
    // size is checked.
    QTest::addColumn<QString>("name");
    // In twips, 1440 to the inch. At 96 dpi Option1(0), with 480, 360, 1215, 375, lies at 32, 24
    // and is 81 by 25 pixels.
    QTest::addColumn<QRect>("twips");
    QTest::newRow("client area") << QString() << QRect(0, 0, 5925, 2325);
    QTest::newRow("Option1(0)") << QStringLiteral("Option1_0") << QRect(480, 360, 1215, 375);
    QTest::newRow("Option1(1)") << QStringLiteral("Option1_1") << QRect(480, 1080, 1215, 375);
    QTest::newRow("DTP1") << QStringLiteral("DTP1") << QRect(1800, 1080, 1455, 255);
    QTest::newRow("Label1") << QStringLiteral("Label1") << QRect(3480, 1080, 255, 255);
    QTest::newRow("DTP2") << QStringLiteral("DTP2") << QRect(3960, 1080, 1455, 255);
    QTest::newRow("cmdOK") << QStringLiteral("cmdOK") << QRect(1680, 1680, 1215, 495);
    QTest::newRow("cmdCancel") << QStringLiteral("cmdCancel") << QRect(3360, 1680, 1215, 495);
}

void TstLogGui::layout() {
    QFETCH(QString, name);
    QFETCH(QRect, twips);
    // Built and shown directly, without the driver: show() does not block, so the geometry can be
    // read in line.
    FrmClearLog dlg(tools_.get());
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    const double dpi = dlg.screen()->logicalDotsPerInch();
    // Position and size are rounded separately, as the expected rectangle needs them. At 120 dpi a
    // width of 1215 twips is 101.25 and becomes 101 pixels.
    auto px = [dpi](int t) { return qRound(t * dpi / 1440.0); };
    if (dpi == 96.0) QCOMPARE(px(5925), 395);  // 15 twips a pixel
    const QRect expected(px(twips.x()), px(twips.y()), px(twips.width()), px(twips.height()));
    if (name.isEmpty()) {
        QCOMPARE(dlg.size(), expected.size());
        QCOMPARE(dlg.minimumSize(), expected.size());  // fixed: cannot be resized
        QCOMPARE(dlg.maximumSize(), expected.size());
    } else {
        QWidget* w = dlg.findChild<QWidget*>(name);
        QVERIFY(w);
        // geometry() is relative to the parent, so the comparison holds only for a direct child of
        // the dialog.
        QCOMPARE(w->parentWidget(), &dlg);
        QCOMPARE(w->geometry(), expected);
        QVERIFY(w->isVisible());
    }
}

// One driver serves two openings. The first dialog is changed and cancelled, the second must show
// the design again, and both snapshots go through the same checks at the end.
void TstLogGui::designAtEveryOpening() {
    Snapshot first, second;
    ModalDriver driver;
    driver
        .then(
            isDialog,
            [&](QWidget* w) {
                FrmClearLog* d = dialogOf(w);
                first = snap(d);
                // Change every choice, then leave with Cancel: nothing may be remembered.
                d->Option1[0]->setChecked(true);
                d->DTP1->setDate(QDate(2020, 1, 1));
                d->DTP2->setDate(QDate(2021, 6, 30));
                d->cmdCancel->click();
            },
            QStringLiteral("first opening"))
        .then([&](QWidget* w) { return isDialog(w) && w != first.dialog.data(); },
              [&](QWidget* w) {
                  second = snap(dialogOf(w));
                  w->close();  // the close box
              },
              QStringLiteral("second opening"));
    driver.start();
    logclear::openFromToolsWindow(tools_.get());
    // Between the two openings the driver may already name the second step as not reached. That
    // one name is accepted; any other means that the first step failed.
    QVERIFY2(driver.missed().isEmpty() || driver.missed() == QStringLiteral("second opening"),
             qPrintable(driver.missed()));
    QVERIFY(first.dialog.isNull());  // released when it closed
    logclear::openFromToolsWindow(tools_.get());
    QVERIFY2(driver.missed().isEmpty(), qPrintable(driver.missed()));
    QVERIFY(driver.done());
    QVERIFY(second.dialog.isNull());
    // Opening the dialog and leaving it, by Cancel or by the close box, must not even create the
    // component.
    QCOMPARE(logtest::billRecord().created, 0);

    const QScreen* screen = tools_->screen();
    const QImage toolIcon = gltool::toolIcon().pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
    for (const Snapshot* s : {&first, &second}) {
        QCOMPARE(s->title, QStringLiteral(u"清除日志"));
        QVERIFY(s->flags.testFlag(Qt::WindowCloseButtonHint));
        QVERIFY(!s->flags.testFlag(Qt::WindowMinimizeButtonHint));
        QVERIFY(!s->flags.testFlag(Qt::WindowMaximizeButtonHint));
        QVERIFY(!s->flags.testFlag(Qt::WindowContextHelpButtonHint));
        QCOMPARE(s->minSize, s->size);
        QCOMPARE(s->maxSize, s->size);
        QVERIFY(s->modal);
        // Two pixels of slack, x and y added together, because the centres of both rectangles are
        // rounded to whole pixels.
        QVERIFY((s->frameCentre - screen->availableGeometry().center()).manhattanLength() <= 2);
        QVERIFY(!s->icon.isNull());
        QCOMPARE(s->icon, toolIcon);  // the tools window's picture
        QCOMPARE(s->texts, (QStringList{QStringLiteral(u"所有时段"), QStringLiteral(u"从"), QStringLiteral(u"到"),
                                        QStringLiteral(u"确定"), QStringLiteral(u"取消")}));
        QVERIFY(s->exclusive);
        QVERIFY(!s->option0);
        QVERIFY(s->option1);
        QCOMPARE(s->date1, QDate(2014, 9, 10));
        QCOMPARE(s->date2, QDate(2014, 9, 10));
        for (const QDate& d : {s->min1, s->min2}) QCOMPARE(d, QDate(1601, 1, 1));
        // The last day can be picked, though as the end of a range it is refused;
        // endDateWithoutFollowingDayIsRefused() covers that.
        for (const QDate& d : {s->max1, s->max2}) QCOMPARE(d, QDate(9999, 12, 31));
        QVERIFY(s->popup1 && s->popup2);
        QVERIFY(!s->anyDefault);
        QCOMPARE(s->tabOrder,
                 (QStringList{QStringLiteral("Option1_0"), QStringLiteral("Option1_1"), QStringLiteral("DTP1"),
                              QStringLiteral("DTP2"), QStringLiteral("cmdOK"), QStringLiteral("cmdCancel")}));
    }
}

void TstLogGui::escapeAndEnterDoNothing() {
    bool stillOpen = false;
    ModalDriver driver;
    driver.then(
        isDialog,
        [&](QWidget* w) {
            QTest::keyClick(w, Qt::Key_Escape);
            QTest::keyClick(w, Qt::Key_Return);
            QTest::keyClick(w, Qt::Key_Enter);
            // Lets anything the keys may have posted take effect before the dialog is looked at.
            QApplication::processEvents();
            // Being the active modal widget also shows that no message box has come up over the
            // dialog.
            stillOpen = w->isVisible() && QApplication::activeModalWidget() == w;
            // Something has to close the dialog, or openFromToolsWindow() would not return.
            dialogOf(w)->cmdCancel->click();
        },
        QStringLiteral("dialog"));
    openAndDrive(driver);
    QVERIFY(stillOpen);
    QCOMPARE(logtest::billRecord().created, 0);
}

void TstLogGui::declinedConfirmationKeepsDialogOpen_data() {
    QTest::addColumn<bool>("closeBox");
    QTest::newRow("Cancel") << false;
    QTest::newRow("close box of the message") << true;
}

// Takes one dialog through OK, a declined confirmation, a second OK, an accepted confirmation and
// the success message. What the decline left behind is noted before the second OK, as the send
// that follows changes the record.
void TstLogGui::declinedConfirmationKeepsDialogOpen() {
    QFETCH(bool, closeBox);
    QString confirmTitle, successTitle;
    QMessageBox::Icon confirmIcon{}, successIcon{};
    QMessageBox::StandardButtons confirmButtons, successButtons;
    bool openAfterDecline = false;
    // Start at -1, so that a step that never ran cannot pass for the expected 0.
    int callsAfterDecline = -1, createdAfterDecline = -1;
    logclear::Choice choiceAfterDecline;
    QPointer<FrmClearLog> dialog;

    ModalDriver driver;
    driver.then(
        isDialog,
        [&](QWidget* w) {
            dialog = dialogOf(w);
            dialog->cmdOK->click();
        },
        QStringLiteral("dialog"));
    if (closeBox) {
        driver.then(
            [](QWidget* w) {
                auto* b = qobject_cast<QMessageBox*>(w);
                return b && b->text() == logclear::kConfirmText;
            },
            [](QWidget* w) { w->close(); }, QStringLiteral("confirmation, closed"));
    } else {
        // In this row the title, icon and buttons are read from the first confirmation. The step
        // for the close box reads nothing, so the other row takes them from the second.
        driver.answer(logclear::kConfirmText, QMessageBox::Cancel, &confirmTitle, &confirmIcon, &confirmButtons);
    }
    driver
        .then(
            isDialog,
            [&](QWidget* w) {
                // It must be the same dialog that stayed open, not a new one in its place.
                openAfterDecline = w == dialog.data() && w->isVisible();
                callsAfterDecline = int(logtest::billRecord().calls.size());
                createdAfterDecline = logtest::billRecord().created;
                choiceAfterDecline = dialogOf(w)->choice();
                dialogOf(w)->cmdOK->click();  // a second OK asks again
            },
            QStringLiteral("dialog after the decline"))
        .answer(logclear::kConfirmText, QMessageBox::Ok, closeBox ? &confirmTitle : nullptr,
                closeBox ? &confirmIcon : nullptr, closeBox ? &confirmButtons : nullptr)
        .answer(logclear::kSuccessText, QMessageBox::Ok, &successTitle, &successIcon, &successButtons);
    openAndDrive(driver);

    QVERIFY(openAfterDecline);
    QCOMPARE(callsAfterDecline, 0);
    QCOMPARE(createdAfterDecline, 0);
    QVERIFY(!choiceAfterDecline.allPeriods);
    QCOMPARE(choiceAfterDecline.from, QDate(2014, 9, 10));
    QVERIFY(dialog.isNull());  // unloaded after the success

    QCOMPARE(confirmTitle, QStringLiteral(u"岚曜提示"));
    QCOMPARE(confirmIcon, QMessageBox::Information);
    QCOMPARE(confirmButtons, QMessageBox::Ok | QMessageBox::Cancel);
    QCOMPARE(successTitle, QStringLiteral(u"岚曜提示"));
    QCOMPARE(successIcon, QMessageBox::Information);
    QCOMPARE(successButtons, QMessageBox::StandardButtons(QMessageBox::Ok));

    const logtest::BillRecord& r = logtest::billRecord();
    // One object for two presses of OK: the declined one made none.
    QCOMPARE(r.created, 1);
    QCOMPARE(r.calls.size(), 1);
    QCOMPARE(r.calls[0].props, kProps);
    QCOMPARE(r.calls[0].statement, kDefaultRange);
    // The component must receive both arguments by reference, not as copies.
    QVERIFY(r.calls[0].propsByRef && r.calls[0].statementByRef);
    // The record does not keep the component alive, so an expired pointer means that the dialog's
    // side let go of it after the call.
    QVERIFY(r.last.expired());
}

// With all periods chosen the dates must not matter. The end date set here would be refused for a
// range, and the pickers are changed after the option is clicked, so a change of date must not
// switch the choice back either.
void TstLogGui::allPeriodsWhateverPickersShow() {
    ModalDriver driver;
    driver
        .then(
            isDialog,
            [](QWidget* w) {
                FrmClearLog* d = dialogOf(w);
                QTest::mouseClick(d->Option1[0], Qt::LeftButton);
                d->DTP1->setDate(QDate(2030, 1, 1));
                d->DTP2->setDate(QDate(9999, 12, 31));
                QTest::mouseClick(d->cmdOK, Qt::LeftButton);
            },
            QStringLiteral("dialog"))
        .answer(logclear::kConfirmText, QMessageBox::Ok)
        .answer(logclear::kSuccessText, QMessageBox::Ok);
    openAndDrive(driver);
    QCOMPARE(logtest::billRecord().calls.size(), 1);
    QCOMPARE(logtest::billRecord().calls[0].statement, QStringLiteral("Truncate Table t_log"));
}

// A range ends at midnight of the day after its end date, and 9999-12-31 has no such day within
// the pickers' limits. The refusal has to come in place of the confirmation, and the dialog keeps
// the date that was picked.
void TstLogGui::endDateWithoutFollowingDayIsRefused() {
    QString refusalTitle;
    bool stillOpen = false;
    const QString refusal =
        QStringLiteral(u"结束日期不能是9999-12-31：该日之后没有日期，无法按次日零时清除。请选择更早的结束日期。");
    ModalDriver driver;
    driver
        .then(
            isDialog,
            [](QWidget* w) {
                dialogOf(w)->DTP2->setDate(QDate(9999, 12, 31));
                dialogOf(w)->cmdOK->click();
            },
            QStringLiteral("dialog"))
        .answer(refusal, QMessageBox::Ok, &refusalTitle)
        .then(
            isDialog,
            [&](QWidget* w) {
                stillOpen = dialogOf(w)->DTP2->date() == QDate(9999, 12, 31);
                dialogOf(w)->cmdCancel->click();
            },
            QStringLiteral("dialog after the refusal"));
    openAndDrive(driver);
    QVERIFY(refusal.contains(QStringLiteral("9999")));
    QCOMPARE(refusalTitle, QStringLiteral(u"岚曜提示"));
    QVERIFY(stillOpen);
    QCOMPARE(logtest::billRecord().created, 0);  // nothing asked, nothing created
}

void TstLogGui::failureOfTheSend_data() {
    QTest::addColumn<bool>("withReporter");
    QTest::newRow("the program's reporter") << true;
    QTest::newRow("no reporter: raised to the tools window") << false;
}

// The component fails the send, and the error must come out in exactly one place: at the reporter
// if one is set, otherwise as an exception from openFromToolsWindow().
void TstLogGui::failureOfTheSend() {
    QFETCH(bool, withReporter);
    // Set before the dialog opens, so that the one send of this test fails with this number and
    // text.
    logtest::billRecord().failNumber = -2147217865;
    logtest::billRecord().failDescription = QStringLiteral("Invalid object name 't_log'.");
    int reported = 0;
    bool openWhenReported = false;
    QPointer<FrmClearLog> dialog;
    if (withReporter) {
        logclear::setFailureReporter([&](const host::Error& e) {
            ++reported;
            // A mismatch returns from the lambda only, leaving openWhenReported false, so the
            // check at the end fails too.
            QCOMPARE(e.number(), -2147217865);
            // The pointer is still null when the reporter is set and is filled by the driver's
            // first step. The reporter must run while the dialog is still on the screen.
            openWhenReported = dialog && dialog->isVisible();
        });
    }
    ModalDriver driver;
    driver
        .then(
            isDialog,
            [&](QWidget* w) {
                dialog = dialogOf(w);
                dialog->cmdOK->click();
            },
            QStringLiteral("dialog"))
        .answer(logclear::kConfirmText, QMessageBox::Ok);
    // Not openAndDrive(): the exception has to be caught here, and the checks after it must run in
    // both rows.
    driver.start();
    int raised = 0;
    try {
        logclear::openFromToolsWindow(tools_.get());
    } catch (const host::Error& e) {
        ++raised;
        QCOMPARE(e.number(), -2147217865);
        QCOMPARE(e.description(), QStringLiteral("Invalid object name 't_log'."));
    }
    QVERIFY2(driver.missed().isEmpty(), qPrintable(driver.missed()));
    QCOMPARE(raised, withReporter ? 0 : 1);  // reported once, never twice
    QCOMPARE(reported, withReporter ? 1 : 0);
    if (withReporter) QVERIFY(openWhenReported);
    // A failed send is not tried again.
    QCOMPARE(logtest::billRecord().calls.size(), 1);
    QVERIFY(logtest::billRecord().last.expired());
    // After a failure the dialog is gone in both rows, unlike after a refusal, where it stays
    // open.
    QVERIFY(dialog.isNull());
}

// A reversed range is refused with the dialog left open, as the calendar's
// last day is; a range that is merely empty (one day, nothing logged) is sent.
void TstLogGui::rangeRefusedOrSent_data() {
    QTest::addColumn<QDate>("from");
    QTest::addColumn<QDate>("to");
    QTest::addColumn<QString>("refusal");    // empty: the range is sent
    QTest::addColumn<QString>("statement");  // what is sent
    QTest::newRow("reversed") << QDate(2026, 12, 10) << QDate(2026, 12, 1)
                              << QStringLiteral(
                                     u"开始日期2026-12-10晚于结束日期2026-12-01，该时段不存在。请重新选择起止日期。")
                              << QString();
    // The closest reversed case. With the end moved to the following midnight both bounds would be
    // 2014-09-11T00:00:00, so the picked dates have to be compared, not the bounds of the
    // statement.
    QTest::newRow("reversed by one day")
        << QDate(2014, 9, 11) << QDate(2014, 9, 10)
        << QStringLiteral(u"开始日期2014-09-11晚于结束日期2014-09-10，该时段不存在。请重新选择起止日期。") << QString();
    // Equal dates are a valid range of one day: 2026-12-01 runs from its own midnight to that of
    // 2026-12-02.
    QTest::newRow("one day, not reversed") << QDate(2026, 12, 1) << QDate(2026, 12, 1) << QString()
                                           << QStringLiteral(
                                                  "Delete from t_log Where FDate>='2026-12-01T00:00:00' "
                                                  "and FDate<='2026-12-02T00:00:00'");
}

// Runs each row once for every language, with a new dialog each time, and expects the same texts
// throughout.
void TstLogGui::rangeRefusedOrSent() {
    QFETCH(QDate, from);
    QFETCH(QDate, to);
    QFETCH(QString, refusal);
    QFETCH(QString, statement);
    // The dialog's texts are the same in every language.
    for (const char* language : {"chs", "cht", "en"}) {
        qputenv("LEDGER_LANGUAGE", language);
        // init() runs once for the row, not for each language, so the record is emptied here.
        // Otherwise the calls would add up and the count of one would fail on the second pass.
        logtest::billRecord() = logtest::BillRecord{};
        QString title;
        bool stillOpen = false;
        ModalDriver driver;
        driver.then(
            isDialog,
            [&](QWidget* w) {
                dialogOf(w)->DTP1->setDate(from);
                dialogOf(w)->DTP2->setDate(to);
                dialogOf(w)->cmdOK->click();
            },
            QStringLiteral("dialog"));
        if (refusal.isEmpty()) {
            driver.answer(logclear::kConfirmText, QMessageBox::Ok).answer(logclear::kSuccessText, QMessageBox::Ok);
        } else {
            driver.answer(refusal, QMessageBox::Ok, &title)
                .then(
                    isDialog,
                    [&](QWidget* w) {
                        // Neither date may have been corrected or swapped by the refusal.
                        stillOpen = dialogOf(w)->DTP1->date() == from && dialogOf(w)->DTP2->date() == to;
                        dialogOf(w)->cmdCancel->click();
                    },
                    QStringLiteral("dialog after the refusal"));
        }
        openAndDrive(driver);
        if (refusal.isEmpty()) {
            QCOMPARE(logtest::billRecord().calls.size(), 1);
            // Compared as a whole string, so the form of the bounds is fixed as well as the days.
            QCOMPARE(logtest::billRecord().calls[0].statement, statement);
        } else {
            QCOMPARE(title, QStringLiteral(u"岚曜提示"));
            QVERIFY(stillOpen);
            QCOMPARE(logtest::billRecord().created, 0);  // nothing asked, nothing created
        }
    }
    // The environment belongs to the whole process, so the last language would otherwise stay set
    // for whatever runs next.
    qunsetenv("LEDGER_LANGUAGE");
}

// Supplies main() with the application object that widgets need. The moc output is included below
// because the Q_OBJECT class is declared in a source file, not in a header.
QTEST_MAIN(TstLogGui)
#include "tst_log_gui.moc"
