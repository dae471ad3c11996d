// The progress window, offscreen: its layout, the clip, the run started on the
// first activation only, and the unload when the run returns. The run's
// question counts what it takes in a small SQLite company of the ledger's.

#include "host/components.h"
#include "host/failure.h"
#include "ledger/demo.h"
#include "ledger/register.h"
#include "ledger/schema.h"
#include "ledger/session.h"
#include "login/Application.h"
#include "unpost/FrmProcess.h"
#include "unpost/UnpostRun.h"

#include <QApplication>
#include <QLabel>
#include <QMovie>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>

namespace {

// The message service is created by a factory, out of the tests' reach, so these globals carry its
// script in and its record out. init() resets them before each test.
int g_asks = 0;
QStringList g_questions;
QStringList g_errors;
bool g_answer = false;
bool g_errorFails = false;
std::function<void(frmProcess*)> g_whileAsked;

// Finds the window whether or not it is visible; null means that no frmProcess exists any more.
frmProcess* openWindow() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* f = qobject_cast<frmProcess*>(w)) return f;
    return nullptr;
}

// Stands in for the message boxes. The question comes while the progress window is open and the
// call that started the run has not returned, so g_whileAsked is where a test can look at the
// window.
class ScriptedMessages : public host::MessageService {
public:
    bool AskQuestion(const QString& q, host::Variant&) override {
        ++g_asks;
        g_questions << q;
        // The count is raised before the hook runs, so a hook reads g_asks as 1 during the first
        // question.
        if (g_whileAsked) g_whileAsked(openWindow());
        return g_answer;
    }
    void ShowInfo(const QString&) override {}
    void ShowError(const host::Failure& f, const std::vector<host::Variant>&) override {
        // Recorded before the raise below, so the number is kept even when showing fails.
        g_errors << QString::number(f.number);
        if (g_errorFails) host::raise(4242, QStringLiteral("MessageService"), QStringLiteral("cannot show"));
    }
};

// Counts the activations a window is sent.
class ActivationCounter : public QObject {
public:
    int count = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::WindowActivate) ++count;
        // False lets the event go on to the window, which must still react to it as usual.
        return false;
    }
};

}  // namespace

// The tests share one demo company and one owner window, and differ in the hook, the answer and
// the clip folder. With g_answer left false the question is declined, so the run goes no further.
class TestFrmProcess : public QObject {
    Q_OBJECT

    QWidget* owner_ = nullptr;
    QTemporaryDir dir_;

    // Takes the first component the run creates after its question away.
    static void failAfterTheQuestion() {
        // Done from the hook because the question has to be asked first. The removal is global and
        // outlasts the test; init() registers the data components again.
        g_whileAsked = [](frmProcess*) { host::unregisterClass(QStringLiteral("WQPGLView.GLData")); };
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        // The tests compare captions and question text in Chinese, so the language is fixed
        // whatever the caller's environment says.
        qputenv("LEDGER_LANGUAGE", "chs");
        ledger::registerConsoleComponents();
        const QString file = dir_.filePath(QStringLiteral("company.db"));
        ledger::DemoOptions o;
        o.vouchers = 40;
        o.seed = 3;
        ledger::createDemoCompany(file, o);
        ledger::Session s;
        s.connectionString = ledger::sqliteConnectionString(file);
        s.userName = QStringLiteral("administrator");
        s.userId = 1;
        s.acctId = s.acctName = QStringLiteral("window");
        s.subId = QStringLiteral("GL");
        s.setupType = QStringLiteral("Standard");
        const QString props = ledger::makePropsString(s);
        // Puts the session in place directly, so the run finds a company without anyone logging
        // in.
        Application::g_strPropsString() = props;
        Application::g_strConnString() = Application::CutConnectionString(props);
        Application::AttachCommandLineSession(props);
        host::setMessageServiceFactory([] { return std::make_shared<ScriptedMessages>(); });
        owner_ = new QWidget;
        owner_->setWindowTitle(QStringLiteral("工具"));
        owner_->setGeometry(200, 150, 305, 135);
        owner_->show();
        // The owner has to be on the screen first, as layoutAndClip compares its frame with that
        // of the progress window.
        QVERIFY(QTest::qWaitForWindowExposed(owner_));
    }
    void cleanupTestCase() { delete owner_; }
    void init() {
        g_asks = 0;
        g_questions.clear();
        g_errors.clear();
        g_answer = false;
        g_errorFails = false;
        // The hooks capture locals of their test by reference, so one left over would write to
        // variables that are gone.
        g_whileAsked = nullptr;
        frmProcess::setClipFolderForTesting(QString());
        unpost::ResetForTesting();
        ledger::registerDataComponents();
    }

    void layoutAndClip() {
        QRect frame, label, ani;
        QString caption, family, title;
        int points = 0;
        bool frameless = false, modal = false, playing = false, visible = false;
        QList<QImage> images;
        g_whileAsked = [&](frmProcess* w) {
            // Inside a lambda QVERIFY leaves only the lambda. The test itself goes on, and fails
            // below because visible is still false.
            QVERIFY(w);
            visible = w->isVisible();
            frame = w->frameGeometry();
            title = w->windowTitle();
            frameless = w->windowFlags().testFlag(Qt::FramelessWindowHint);
            modal = w->isModal();
            label = w->lblToolDesc->geometry();
            caption = w->lblToolDesc->text();
            family = w->lblToolDesc->font().family();
            points = w->lblToolDesc->font().pointSize();
            ani = w->aniBook->geometry();
            playing = w->clip() && w->aniBook->movie() == w->clip() && w->clip()->state() == QMovie::Running;
            images = w->ImageList1.images;
        };
        // The window is gone when this returns, hence the copies taken in the hook.
        unpost::runFromToolsWindow(owner_, false);
        QCOMPARE(g_asks, 1);
        QVERIFY(visible);
        QCOMPARE(frame.size(), QSize(367, 95));
        // QRect::center() rounds to whole pixels on both axes, so a small distance is allowed.
        QVERIFY((frame.center() - owner_->frameGeometry().center()).manhattanLength() <= 2);
        QVERIFY(title.isEmpty());
        QVERIFY(frameless);
        QVERIFY(modal);
        QCOMPARE(label, QRect(0, 41, 373, 13));
        QCOMPARE(caption, QStringLiteral("正在处理数据,请稍候..."));
        QCOMPARE(family, QStringLiteral("宋体"));
        QCOMPARE(points, 9);
        QCOMPARE(ani, QRect(8, 24, 47, 45));
        QVERIFY(playing);
        QCOMPARE(images.size(), 6);
        // The images come in pairs of one size, the even index palette-based and the odd one with
        // alpha: image 3 is 32 wide and ARGB32.
        for (int i = 0; i < 6; ++i) {
            QCOMPARE(images[i].width(), QList<int>({48, 48, 32, 32, 16, 16})[i]);
            QCOMPARE(images[i].format(), i % 2 ? QImage::Format_ARGB32 : QImage::Format_Indexed8);
        }
        // Declined: the window has gone, the owner is unchanged.
        QVERIFY(!openWindow());
        QVERIFY(owner_->isVisible());
    }

    void questionFollowsTheCheckBox_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("adjust");
        QTest::newRow("unticked") << int(Qt::Unchecked) << false;
        // A greyed box counts as ticked: only Qt::Unchecked gives false.
        QTest::newRow("greyed") << int(Qt::PartiallyChecked) << true;
        QTest::newRow("ticked") << int(Qt::Checked) << true;
    }
    void questionFollowsTheCheckBox() {
        QFETCH(int, state);
        QFETCH(bool, adjust);
        const bool a = unpost::adjustVoucherFromCheckState(Qt::CheckState(state));
        QCOMPARE(a, adjust);
        unpost::runFromToolsWindow(owner_, a);
        QCOMPARE(g_questions.size(), 1);
        // The question mentions the adjustment period exactly when the flag is set, which shows
        // that the flag reached the run.
        QCOMPARE(g_questions[0].contains(QStringLiteral("调整期")), adjust);
    }

    // Activations after the first (here: another window is activated and then
    // this one again, while the run's question is open) start no second run.
    void firstActivationOnly() {
        bool reactivated = false;
        int asksOnReactivation = 0;
        g_whileAsked = [&](frmProcess* w) {
            // A second run would ask from within this hook; returning here keeps it from nesting
            // again, and g_asks shows it as 2.
            if (g_asks > 1) return;  // a second run's question: counted, nothing more
            QVERIFY(w);
            // Installed after the window's first activation, so it counts only the one provoked
            // below.
            ActivationCounter activations;
            w->installEventFilter(&activations);
            QWidget other;
            other.setGeometry(50, 50, 100, 60);
            other.show();
            other.activateWindow();
            // QTRY_VERIFY turns the event loop while it waits, which lets the activation change
            // arrive although the question is still open.
            QTRY_VERIFY(QApplication::activeWindow() == &other);
            w->activateWindow();
            // The window has taken the activation (a second run would have
            // asked again by the time the event is through).
            QTRY_VERIFY(activations.count > 0 && QApplication::activeWindow() == w);
            w->removeEventFilter(&activations);
            reactivated = true;
            asksOnReactivation = g_asks;
        };
        unpost::runFromToolsWindow(owner_, false);
        // Also catches a hook that gave up early, since a failed check in it leaves this false.
        QVERIFY(reactivated);
        QCOMPARE(asksOnReactivation, 1);
        QCOMPARE(g_asks, 1);
    }

    void missingClip() {
        // A folder without a clip: the window must still open with its caption and the run must
        // still ask, only without a movie.
        QTemporaryDir empty;
        frmProcess::setClipFolderForTesting(empty.path());
        bool noClip = false;
        QString caption;
        g_whileAsked = [&](frmProcess* w) {
            noClip = !w->clip() && !w->aniBook->movie();
            caption = w->lblToolDesc->text();
        };
        unpost::runFromToolsWindow(owner_, false);
        QCOMPARE(g_asks, 1);
        QVERIFY(noClip);
        QCOMPARE(caption, QStringLiteral("正在处理数据,请稍候..."));
    }

    // The folder and file name are joined by exactly one slash, whether the folder ends in one or
    // is the root itself. Only strings are compared, so the folders need not exist.
    void clipPath() {
        frmProcess::setClipFolderForTesting(QStringLiteral("/opt/gltool/"));
        QCOMPARE(frmProcess::clipPath(), QStringLiteral("/opt/gltool/LYBook.ANI"));
        frmProcess::setClipFolderForTesting(QStringLiteral("/opt/gltool"));
        QCOMPARE(frmProcess::clipPath(), QStringLiteral("/opt/gltool/LYBook.ANI"));
        frmProcess::setClipFolderForTesting(QStringLiteral("/"));
        QCOMPARE(frmProcess::clipPath(), QStringLiteral("/LYBook.ANI"));
    }

    // The clip in the program folder is the one the build drew.
    void installedClip() {
        const QString bin = qEnvironmentVariable("GLTOOL_BIN_DIR");
        if (bin.isEmpty()) QSKIP("GLTOOL_BIN_DIR not set");
        frmProcess::setClipFolderForTesting(bin);
        // The format is named because the suffix .ANI does not tell that the content is a GIF.
        QMovie movie(frmProcess::clipPath(), QByteArray("gif"));
        QVERIFY(movie.isValid());
        QVERIFY(movie.frameCount() > 1);
        QImageReader reader(frmProcess::clipPath(), QByteArray("gif"));
        // The same size as the aniBook control checked in layoutAndClip, so the clip fills it
        // exactly.
        QCOMPARE(reader.size(), QSize(47, 45));
        QCOMPARE(reader.loopCount(), -1);  // for ever
    }

    // A run that fails reports the failure itself and the window unloads as after
    // any run: the animation stopped, its control hidden.
    void unloadAfterAFailedRun() {
        g_answer = true;
        failAfterTheQuestion();
        // Built here instead of through runFromToolsWindow, so that the window outlives exec() and
        // its state can be read afterwards.
        frmProcess w(owner_);
        w.exec();
        QVERIFY(w.runStarted());
        QCOMPARE(g_errors, QStringList{QString::number(host::fail::CannotCreate)});
        QVERIFY(!w.isVisible());
        QVERIFY(w.aniBook->isHidden());
        QVERIFY(w.clip());
        QCOMPARE(w.clip()->state(), QMovie::NotRunning);
        // The caption has moved on from the one shown at the question, so the run got past the
        // answer before it failed.
        QCOMPARE(w.lblToolDesc->text(), QStringLiteral("正在将所有凭证反过账，请稍候..."));
    }

    // A failure the message component cannot show passes on once the window has gone.
    void unshownFailurePassesOn() {
        g_answer = true;
        g_errorFails = true;
        failAfterTheQuestion();
        try {
            unpost::runFromToolsWindow(owner_, false);
            QFAIL("no failure");
        } catch (const host::Error& e) {
            // 4242 is raised by ShowError itself, so what reaches the caller is the failure to
            // show and not the CannotCreate that led to it.
            QCOMPARE(e.number(), 4242);
        }
        QVERIFY(!openWindow());
    }
};

QTEST_MAIN(TestFrmProcess)
#include "tst_frmprocess.moc"
