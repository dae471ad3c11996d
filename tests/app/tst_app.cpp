// The tools window and the program entry, offscreen, over recording
// components; the single-instance rule with two real processes.

#include "app/AppEntry.h"
#include "app/FrmUnPost.h"
#include "host/process.h"
#include "host/twips.h"
#include "language/mdlLanguage.h"
#include "login/Application.h"
#include "login/MMTS.h"
#include "resources/icon/toolicon.h"
#include "tests/login/recording.h"
#include "tests/support/heldlocks.h"

#include <QCheckBox>
#include <QDir>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <stdexcept>

#include <csignal>

using Application::FrmUnPost;

using host::Variant;

namespace {

const QString kConn = u"Provider=SQLite;Data Source=/tmp/demo.db"_qs;
// The braces mark the part that ParseSessionInfo cuts out, so kConn is the expected result
// wherever kProps goes in. The user name is not ASCII, so the tests that pass kProps to a child
// process also carry such text over a command line.
const QString kProps = u"ConnectString={"_qs + kConn + u"};UserName=张三;UserID=1;AcctID=demo;SubID=GL"_qs;

// The login component: `login` answers `loggedIn`; AttachSession (unless
// left out) takes the property string that PropsString then gives.
void installLogin(bool loggedIn, bool attach = true) {
    // Captures by value, so the setup does not depend on installLogin's parameters still being
    // alive. Both handlers share one string: what AttachSession stores is what PropsString gives
    // next. Until something is attached PropsString gives kProps, which is the text the tests of
    // the window's own login expect to find.
    rec::install(u"LYLogin.clsLogin"_qs, [=](rec::Recording& o) {
        auto props = std::make_shared<QString>(kProps);
        o.value(u"login"_qs, loggedIn);
        // With attach false the component has no such method at all, which is how
        // failureOfTheStartIsReported provokes its failure 438.
        if (attach)
            o.on(u"AttachSession"_qs, [props](host::Args& a) {
                *props = a.at(0).value().toText();
                return Variant();
            });
        o.on(u"PropsString"_qs, [props](host::Args&) { return Variant(*props); });
        for (const char* p : {"UserName", "LogStatus", "AcctName", "AcctID", "SubID", "SetupType", "AcctClosed"})
            o.value(QString::fromLatin1(p), QString::fromLatin1(p));
    });
}

// Answers the next message box with OK and keeps its title and text.
class BoxWatcher : public QObject {
public:
    // A modal box keeps the code that opened it waiting in a nested event loop, so the test cannot
    // answer it in sequence. The timer keeps firing inside that loop and finds the box there.
    // Create the watcher before the call that may show a box; created afterwards, it would come
    // too late, as that call would still be waiting.
    BoxWatcher() {
        connect(&timer_, &QTimer::timeout, this, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                ++count;
                title = box->windowTitle();
                text = box->text();
                // Closing the box lets the waiting code go on, and that code may destroy it, so
                // the title and text are copied first.
                box->done(QMessageBox::Ok);
            }
        });
        timer_.start(5);
    }
    // Lets a test insist on exactly one box; title and text hold the last one answered.
    int count = 0;
    QString title, text;

private:
    QTimer timer_;
};

// What a user of the machine reads as a process's arguments.
QByteArray commandLineOf(qint64 pid) {
    // An empty result also comes back when the file cannot be opened, for instance because the
    // process has ended. A caller that wants to show some text is absent must therefore check that
    // the process is still running, as startWithPropertyString does.
    QFile f(u"/proc/%1/cmdline"_qs.arg(pid));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// True when every thread of `pid` is asleep (waiting on an event), as an idle
// window's are.
bool allThreadsAsleep(qint64 pid) {
    // Linux keeps one folder per thread here, named by the thread's id.
    const QDir tasks(u"/proc/%1/task"_qs.arg(pid));
    const QStringList ids = tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // No threads means the process is gone. Without this line the loop would check nothing and the
    // function would report a vanished process as asleep.
    if (ids.isEmpty()) return false;
    for (const QString& id : ids) {
        QFile f(tasks.filePath(id + u"/stat"_qs));
        // A thread can end between the listing and this open; that counts as not idle, and the
        // caller asks again.
        if (!f.open(QIODevice::ReadOnly)) return false;
        const QByteArray stat = f.readAll();
        // The state letter follows the program name, which stands in parentheses and may itself
        // contain spaces or a ")". Hence the search from the end: in "42 (my) app) S 1" the last
        // ")" is at index 11, and index 13, past the space, holds the "S".
        const qsizetype close = stat.lastIndexOf(')');
        if (close < 0 || stat.mid(close + 2, 1) != "S") return false;
    }
    return true;
}

}  // namespace

// The tests share process-wide state: the two global strings, the recorded components, the
// published login and the end hook. init and cleanup put it back around every test, so no test may
// rely on what an earlier one left. Each function ending in _data supplies the rows for the test
// of the same name, and the test body runs once per row.
class TestApp : public QObject {
    Q_OBJECT

    QList<int> ends_;  // what the program's end was asked for, in order

private slots:
    // Qt Test calls this before every row, not just once per test function. Both global strings
    // start empty, so a test that wants the property string path must set g_strPropsString itself
    // or pass the text to Start; otherwise the window goes through its own login.
    void init() {
        rec::reset();
        MMTS::ResetForTesting();
        mdlLanguage::ResetForTesting();
        Application::g_strPropsString().clear();
        Application::g_strConnString().clear();
        ends_.clear();
        // Requests to end the program land in ends_ and the test process carries on, so a test can
        // check both that an end was asked for and with which exit code.
        Application::setEndHook([this](int code) { ends_ << code; });
        rec::installLanguage(u"chs"_qs);
        rec::installCanChange(int32_t(1));
        rec::installStore();
    }
    void cleanup() {
        // Removes windows that Start created and a test left open. Windows declared inside a test
        // are already destroyed by now. For other kinds of widget the cast gives null, and
        // deleting null does nothing.
        for (QWidget* w : QApplication::topLevelWidgets()) delete qobject_cast<FrmUnPost*>(w);
        // The hook holds a pointer to this object, so it must not stay installed after the test.
        Application::setEndHook(nullptr);
    }

    // ---- The cut of the connection string ------------------------------------

    void cut_data() {
        // Together the rows fix one rule: the result ends before the first "}", and it starts
        // after the first "{" if that comes earlier, otherwise at the beginning of the text.
        // Without a "}" the cut fails.
        QTest::addColumn<QString>("props");
        QTest::addColumn<QString>("conn");
        QTest::addColumn<bool>("fails");
        QTest::newRow("text { conn } text") << kProps << kConn << false;
        QTest::newRow("no {: all before the first }")
            << u"Driver=x;Database=y}rest"_qs << u"Driver=x;Database=y"_qs << false;
        QTest::newRow("several }: the first") << u"a{b}c}d{e}"_qs << u"b"_qs << false;
        // The first "{" is at index 1 and the first "}" at index 5, so indexes 2 to 4 remain: the
        // second "{" is ordinary text.
        QTest::newRow("several {: after the first") << u"a{b{c}d"_qs << u"b{c"_qs << false;
        QTest::newRow("{ right before }") << u"ConnectString={};x"_qs << QString() << false;
        QTest::newRow("begins with }") << u"}ConnectString={x}"_qs << QString() << false;
        // The "{" at index 4 lies behind the first "}" at index 2 and is ignored, so the text from
        // the beginning counts.
        QTest::newRow("{ after the first }") << u"ab}c{d}"_qs << u"ab"_qs << false;
        QTest::newRow("no } at all") << u"ConnectString={Provider=SQLite"_qs << QString() << true;
        QTest::newRow("no braces at all") << u"UserName=a"_qs << QString() << true;
    }
    void cut() {
        QFETCH(QString, props);
        QFETCH(QString, conn);
        QFETCH(bool, fails);
        Application::g_strPropsString() = props;
        // A recognisable old value tells the outcomes apart: a successful cut replaces it, even
        // with an empty text, while a failed one must leave it standing.
        Application::g_strConnString() = u"before"_qs;
        FrmUnPost w;
        try {
            w.ParseSessionInfo();
            QVERIFY(!fails);
            QCOMPARE(Application::g_strConnString(), conn);
        } catch (const host::Error& e) {
            QVERIFY(fails);
            QCOMPARE(e.number(), host::fail::InvalidCall);
            // The row without any "}" holds "Provider" in its input, so it is the one that would
            // expose a description quoting the property string.
            QVERIFY(!e.description().contains(u"Provider"_qs));  // never the property string itself
            QCOMPARE(Application::g_strConnString(), u"before"_qs);
        }
        QCOMPARE(Application::g_strPropsString(), props);  // taken as it stands
        QVERIFY(!w.bFlag);
        QVERIFY(rec::callsTo(u"login"_qs).isEmpty());  // a property string: no login
    }

    // ---- The window's design ------------------------------------------------

    void twipsToPixels_data() {
        // A twip is 1/1440 inch, so pixels are twips * dpi / 1440: 4575 * 96 / 1440 = 305. The
        // rows at 144 dpi fix the rounding of halves: 457.5 becomes 458 and 202.5 becomes 203, so
        // a half goes up and not to the nearest even number.
        QTest::addColumn<int>("twips");
        QTest::addColumn<double>("dpi");
        QTest::addColumn<int>("pixels");
        QTest::newRow("4575 at 96") << 4575 << 96.0 << 305;
        QTest::newRow("615 at 96") << 615 << 96.0 << 41;
        QTest::newRow("4575 at 144") << 4575 << 144.0 << 458;
        QTest::newRow("2025 at 144") << 2025 << 144.0 << 203;
        QTest::newRow("1215 at 120") << 1215 << 120.0 << 101;
        QTest::newRow("240 at 192") << 240 << 192.0 << 32;
    }
    void twipsToPixels() {
        QFETCH(int, twips);
        QFETCH(double, dpi);
        QFETCH(int, pixels);
        QCOMPARE(host::twipsToPixels(twips, dpi), pixels);
    }

    // Checks the shown window against measures given in twips, so the expected pixels follow the
    // screen's resolution and the test does not depend on 96 dpi.
    void design() {
        Application::g_strPropsString() = kProps;
        FrmUnPost w;
        w.Show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const double scale = w.screen()->logicalDotsPerInch() / 96.0;
        // At 96 dpi one pixel is 15 twips, so 4575 by 2025 gives 305 by 135 pixels. The sum is
        // worked out here without host::twipsToPixels, which keeps the check independent of that
        // function.
        const auto px = [scale](int twips) { return qRound(twips / 15.0 * scale); };

        QCOMPARE(w.windowTitle(), u"工具"_qs);
        QCOMPARE(w.size(), QSize(px(4575), px(2025)));
        QCOMPARE(w.minimumSize(), w.maximumSize());  // fixed border: the size cannot change
        const Qt::WindowFlags flags = w.windowFlags();
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QVERIFY(flags & Qt::WindowTitleHint);
        QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));

        // One expected control; twips holds left, top, width and height in that order.
        struct Expect {
            QWidget* widget;
            const char* name;
            QString caption;
            QRect twips;
        };
        const QList<Expect> controls = {
            {w.CmdUnPostAll, "CmdUnPostAll", u"全部反过账"_qs, {1680, 720, 1215, 615}},
            {w.cmdDelLog, "cmdDelLog", u"清除日志"_qs, {3120, 720, 1215, 615}},
            {w.chkUnPostAdjust, "chkUnPostAdjust", u"反过账调整期间凭证"_qs, {600, 1560, 1935, 375}},
            {w.cmdEnableUnpost, "cmdEnableUnpost", u"启用反过账"_qs, {240, 720, 1215, 615}},
        };
        // Position and size are rounded one by one, not the right and bottom edges. At 144 dpi a
        // width of 1215 twips is 121.5 and becomes 122 pixels, whatever the left edge rounds to.
        for (const Expect& c : controls) {
            QCOMPARE(c.widget->objectName(), QString::fromLatin1(c.name));
            QCOMPARE(c.widget->geometry(),
                     QRect(px(c.twips.x()), px(c.twips.y()), px(c.twips.width()), px(c.twips.height())));
            QCOMPARE(qobject_cast<QAbstractButton*>(c.widget)->text(), c.caption);
            QVERIFY(c.widget->isVisible());
        }
        QVERIFY(!w.chkUnPostAdjust->isChecked());
        for (QPushButton* b : {w.CmdUnPostAll, w.cmdDelLog, w.cmdEnableUnpost}) QVERIFY(!b->isDefault());

        // Tab order, and the focus on CmdUnPostAll.
        QCOMPARE(w.focusWidget(), static_cast<QWidget*>(w.CmdUnPostAll));
        // The first control is repeated at the end, so the four steps also prove that the order
        // closes into a ring.
        QWidget* order[] = {w.CmdUnPostAll, w.cmdDelLog, w.chkUnPostAdjust, w.cmdEnableUnpost, w.CmdUnPostAll};
        for (int i = 0; i < 4; ++i) {
            // The focus chain also contains widgets that Tab does not stop at, and the loop below
            // passes over them. It stops at the expected control or at the first other one that
            // takes Tab, and in the second case the comparison fails.
            QWidget* next = order[i]->nextInFocusChain();
            while (next != order[i + 1] && !(next->focusPolicy() & Qt::TabFocus)) next = next->nextInFocusChain();
            QCOMPARE(next, order[i + 1]);
        }

        // Centred on the screen.
        const QRect area = w.screen()->availableGeometry();
        const QPoint centre = w.frameGeometry().center();
        // Centres are whole pixels, so a window and a screen area of odd and even size can differ
        // by one even when the window is centred. The long message gives every figure needed to
        // judge a failure.
        QVERIFY2(qAbs(centre.x() - area.center().x()) <= 1 && qAbs(centre.y() - area.center().y()) <= 1,
                 qPrintable(QStringLiteral("window at %1,%2 frame %3,%4 %5x%6 area %7,%8 %9x%10")
                                .arg(w.x())
                                .arg(w.y())
                                .arg(w.frameGeometry().x())
                                .arg(w.frameGeometry().y())
                                .arg(w.frameGeometry().width())
                                .arg(w.frameGeometry().height())
                                .arg(area.x())
                                .arg(area.y())
                                .arg(area.width())
                                .arg(area.height())));

        // The icon: 32 by 32 in 256 colours.
        const QImage icon = gltool::toolIconImage();
        QCOMPARE(icon.size(), QSize(32, 32));
        QCOMPARE(icon.format(), QImage::Format_Indexed8);
        QCOMPARE(icon.colorCount(), 256);
        QVERIFY(!w.windowIcon().isNull());
        QVERIFY(w.windowIcon().availableSizes().contains(QSize(32, 32)));
    }

    // ---- The load sequence ----------------------------------------------------------

    void switchStepSetsFlagAndCaption_data() {
        QTest::addColumn<bool>("on");
        QTest::addColumn<QString>("caption");
        QTest::newRow("on") << true << u"禁用反过账"_qs;
        QTest::newRow("off") << false << u"启用反过账"_qs;
    }
    void switchStepSetsFlagAndCaption() {
        QFETCH(bool, on);
        QFETCH(QString, caption);
        Application::g_strPropsString() = kProps;
        // Declared before the window, so it outlives the slot that writes to it. It keeps the
        // connection string as it stood when the switch step was requested.
        QString connAtSwitch;
        FrmUnPost w;
        connect(&w, &FrmUnPost::switchStepRequested, &w, [&] {
            connAtSwitch = Application::g_strConnString();  // the cut comes first
            w.setEnableUnpost(on);
        });
        // Show runs the load, and the slot is called during it, so its effects can be checked as
        // soon as Show returns.
        w.Show();
        QCOMPARE(connAtSwitch, kConn);
        QCOMPARE(w.m_bEnableUnpost, on);
        QCOMPARE(w.cmdEnableUnpost->text(), caption);
        // Setting the flag after the load must change the caption as well, here in the opposite
        // direction of the row.
        w.setEnableUnpost(!on);
        QCOMPARE(w.cmdEnableUnpost->text(), FrmUnPost::enableUnpostCaption(!on));
    }

    // init left the property string empty, so the load has to log in through the component and
    // fetch the string from there. bFlag then tells that the window logged in by itself.
    void loadLogsInWithoutPropertyString() {
        installLogin(true);
        int switchReads = 0;
        FrmUnPost w;
        connect(&w, &FrmUnPost::switchStepRequested, &w, [&] {
            ++switchReads;
            w.setEnableUnpost(true);
        });
        w.Show();
        QVERIFY(w.bFlag);
        QCOMPARE(Application::g_strPropsString(), kProps);
        QCOMPARE(Application::g_strConnString(), kConn);
        QCOMPARE(switchReads, 1);
        QCOMPARE(rec::callsTo(u"login"_qs).size(), 1);
        // The same nine calls as in startWithPropertyStringStaysOpen: a session from the window's
        // own login is published just as fully as one that was attached.
        QCOMPARE(rec::callsTo(u"addproperty"_qs).size(), 9);
        w.Show();  // the load runs once
        QCOMPARE(switchReads, 1);
    }

    // The component would still give kProps if asked for PropsString, so the empty strings below
    // show that nothing was taken over after the refusal. The button keeps the caption it has
    // before the switch step.
    void loadStopsWhenLoginRefused() {
        installLogin(false);
        int switchReads = 0;
        FrmUnPost w;
        connect(&w, &FrmUnPost::switchStepRequested, &w, [&] {
            ++switchReads;
            w.setEnableUnpost(true);
        });
        w.Show();
        QVERIFY(!w.bFlag);
        QCOMPARE(switchReads, 0);  // the database is not touched
        QVERIFY(Application::g_strPropsString().isEmpty());
        QVERIFY(Application::g_strConnString().isEmpty());
        QCOMPARE(w.cmdEnableUnpost->text(), u"启用反过账"_qs);
    }

    // ---- The entry -------------------------------------------------------------------

    void startWithPropertyStringStaysOpen() {
        installLogin(true);
        bool switched = false;
        // The first argument is the program's own name, as in argv. The callback gets the window
        // before it loads, which is the only moment to connect the switch step: a slot connected
        // after Start returns would have missed it.
        const Application::Started s = Application::Start({u"gltool"_qs, kProps}, [&](FrmUnPost& w) {
            FrmUnPost* const window = &w;
            // The assignment notes that the step ran and at the same time passes true to the
            // window.
            connect(window, &FrmUnPost::switchStepRequested, window,
                    [window, &switched] { window->setEnableUnpost(switched = true); });
        });
        QCOMPARE(s.outcome, Application::Outcome::Running);
        QVERIFY(s.window && s.window->isVisible());
        QVERIFY(!s.window->bFlag);
        QVERIFY(switched);
        QVERIFY(ends_.isEmpty());
        QCOMPARE(Application::g_strPropsString(), kProps);
        QCOMPARE(Application::g_strConnString(), kConn);

        // No login of its own: the session is attached and published instead.
        QVERIFY(rec::callsTo(u"login"_qs).isEmpty());
        const QList<rec::Call> attach = rec::callsTo(u"AttachSession"_qs);
        QCOMPARE(attach.size(), 1);
        QCOMPARE(attach.at(0).values, QList<Variant>{Variant(kProps)});
        // The property string is handed over by value, so the component has no way to change the
        // caller's text.
        QCOMPARE(attach.at(0).byRef, QList<bool>{false});
        QCOMPARE(rec::callsTo(u"addproperty"_qs).size(), 9);
        QCOMPARE(MMTS::GetLoginObject(), MMTS::g_objLogin());
        // The published string carries the language as an extra entry, while g_strPropsString
        // above stays exactly as it was given.
        QCOMPARE(MMTS::GetSharedProperty(u"PropsString"_qs).toText(), kProps + u";Language=chs"_qs);
        // Attached before the window was made: the load found the session ready.
        QVERIFY(rec::wheres().indexOf(u"LYLogin.clsLogin#1.AttachSession"_qs) >= 0);

        // Nothing ends it: once the event loop has gone through what the start
        // left queued (a zero timer runs after the events posted before it),
        // the window is still open and no end was asked for.
        bool idle = false;
        QTimer::singleShot(0, [&idle] { idle = true; });
        QTRY_VERIFY(idle);
        QVERIFY(s.window->isVisible());
        QVERIFY(ends_.isEmpty());
    }

    void commandLineArgumentsJoinIntoOneText() {
        installLogin(true);
        // A shell splits an unquoted property string at its spaces; Start puts the pieces together
        // again with one space between them. startWithPropertyString relies on this when it splits
        // its own text.
        const Application::Started s =
            Application::Start({u"gltool"_qs, u"ConnectString={Data"_qs, u"Source=x};A=b"_qs});
        QCOMPARE(s.outcome, Application::Outcome::Running);
        QCOMPARE(Application::g_strPropsString(), u"ConnectString={Data Source=x};A=b"_qs);
        QCOMPARE(Application::g_strConnString(), u"Data Source=x"_qs);
    }

    void startWithOwnLogin_data() {
        QTest::addColumn<bool>("loggedIn");
        QTest::newRow("logged in: runs") << true;
        QTest::newRow("refused: ends once shown") << false;
    }
    // With only the program name there is no property string, so the window logs in itself. A
    // refusal is not a failure: the window is still made and shown, but the outcome tells the
    // caller to end instead of running the event loop.
    void startWithOwnLogin() {
        QFETCH(bool, loggedIn);
        installLogin(loggedIn);
        const Application::Started s = Application::Start({u"gltool"_qs});
        QCOMPARE(s.outcome, loggedIn ? Application::Outcome::Running : Application::Outcome::End);
        QVERIFY(s.window && s.window->isVisible());  // shown in both cases
        QCOMPARE(s.window->bFlag, loggedIn);
        QVERIFY(rec::callsTo(u"AttachSession"_qs).isEmpty());
        // Once deleted, the window is no longer among the top-level widgets, so cleanup does not
        // delete it a second time.
        delete s.window;
    }

    void failureOfTheStartIsReported_data() {
        QTest::addColumn<QString>("props");
        QTest::addColumn<bool>("attach");
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("mentions");
        // The number and the mentioned text are both looked for in the message box, so a row
        // passes only if the user is told what went wrong.
        QTest::newRow("no } in the property string") << u"ConnectString={x"_qs << true << 5 << u"}"_qs;
        QTest::newRow("login component without AttachSession") << kProps << false << 438 << u"AttachSession"_qs;
    }
    void failureOfTheStartIsReported() {
        QFETCH(QString, props);
        QFETCH(bool, attach);
        QFETCH(int, number);
        QFETCH(QString, mentions);
        installLogin(true, attach);
        // Must exist before Start, which does not return until the box has been answered.
        BoxWatcher box;
        const Application::Started s = Application::Start({u"gltool"_qs, props});
        QCOMPARE(s.outcome, Application::Outcome::Failed);
        QVERIFY(!s.window);
        QCOMPARE(box.count, 1);
        QVERIFY2(box.text.contains(QString::number(number)), qPrintable(box.text));
        QVERIFY2(box.text.contains(mentions), qPrintable(box.text));
        QCOMPARE(ends_, QList<int>{1});
        // A window may remain after the failure, but it must not be visible; widgets of other
        // kinds are ignored.
        for (QWidget* w : QApplication::topLevelWidgets()) QVERIFY(!qobject_cast<FrmUnPost*>(w) || !w->isVisible());
    }

    void failureInTheSwitchStepIsReported() {
        installLogin(true);
        BoxWatcher box;
        // The failure is raised inside the slot during the load, so it passes through the window's
        // Show before Start turns it into a box, the outcome Failed and an end with code 1.
        const Application::Started s = Application::Start({u"gltool"_qs, kProps}, [](FrmUnPost& w) {
            connect(&w, &FrmUnPost::switchStepRequested, &w,
                    [] { host::raise(-2147467259, u"GetEnableUnpost"_qs, u"no such table: t_SystemProfile"_qs); });
        });
        QCOMPARE(s.outcome, Application::Outcome::Failed);
        QVERIFY(box.text.contains(u"-2147467259"_qs));
        QVERIFY(box.text.contains(u"no such table: t_SystemProfile"_qs));
        QCOMPARE(ends_, QList<int>{1});
    }

    // ---- Click handlers --------------------------------------------------------------

    void handlersGetTheWindow() {
        Application::g_strPropsString() = kProps;
        QStringList clicks;
        FrmUnPost w;
        // The check box is read when the click arrives, not when the slot is connected. That is
        // why the same button first gives "unpost current" and, once the box is ticked, "unpost
        // adjusting".
        connect(&w, &FrmUnPost::unPostAllRequested, &w,
                [&] { clicks << (w.chkUnPostAdjust->isChecked() ? u"unpost adjusting"_qs : u"unpost current"_qs); });
        connect(&w, &FrmUnPost::delLogRequested, &w, [&] { clicks << u"log"_qs; });
        // The flag starts as false, so this one click turns it on and the caption checked at the
        // end is the one for switching off.
        connect(&w, &FrmUnPost::enableUnpostRequested, &w, [&] {
            w.setEnableUnpost(!w.m_bEnableUnpost);
            clicks << u"switch"_qs;
        });
        w.Show();
        QTest::mouseClick(w.CmdUnPostAll, Qt::LeftButton);
        w.chkUnPostAdjust->setChecked(true);
        QTest::mouseClick(w.CmdUnPostAll, Qt::LeftButton);
        QTest::mouseClick(w.cmdDelLog, Qt::LeftButton);
        QTest::mouseClick(w.cmdEnableUnpost, Qt::LeftButton);
        QCOMPARE(clicks, (QStringList{u"unpost current"_qs, u"unpost adjusting"_qs, u"log"_qs, u"switch"_qs}));
        QCOMPARE(w.cmdEnableUnpost->text(), u"禁用反过账"_qs);
        QVERIFY(ends_.isEmpty());
    }

    void failureLeavingAHandlerEndsTheProgram_data() {
        QTest::addColumn<bool>("raised");
        QTest::addColumn<QString>("expected");
        QTest::newRow("raised failure") << true << u"16390"_qs;
        // A plain C++ exception carries no number of its own; the box shows 51 for it, together
        // with the exception's text.
        QTest::newRow("other exception") << false << u"51"_qs;
    }
    void failureLeavingAHandlerEndsTheProgram() {
        QFETCH(bool, raised);
        QFETCH(QString, expected);
        Application::g_strPropsString() = kProps;
        FrmUnPost w;
        connect(&w, &FrmUnPost::enableUnpostRequested, &w, [raised] {
            if (raised) host::raise(16390, u"TaskGate.Request"_qs, u"当前使用的功能与其他用户有冲突"_qs);
            throw std::runtime_error("bad state");
        });
        w.Show();
        BoxWatcher box;
        // Qt does not support exceptions that leave an event handler, so the window has to catch
        // both kinds before control returns here. The test has no try block on purpose: an
        // escaping exception would make it fail.
        QTest::mouseClick(w.cmdEnableUnpost, Qt::LeftButton);
        QCOMPARE(box.count, 1);
        QCOMPARE(box.title, u"工具"_qs);
        QVERIFY2(box.text.contains(expected), qPrintable(box.text));
        QVERIFY(box.text.contains(raised ? u"当前使用的功能与其他用户有冲突"_qs : u"bad state"_qs));
        QCOMPARE(ends_, QList<int>{1});
    }

    // ---- Two real processes ----------------------------------------------------------

    void secondInstanceEndsAtOnce() {
        const QString helper = qEnvironmentVariable("GLTOOL_BIN_DIR", QCoreApplication::applicationDirPath()) +
                               u"/tst_app_entry_helper"_qs;
        QVERIFY2(QFileInfo::exists(helper), qPrintable(helper));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"QT_QPA_PLATFORM"_qs, u"offscreen"_qs);
        // Both starts must share one instance name to meet each other. The test's process id in it
        // keeps test runs side by side from taking each other for the running instance.
        env.insert(u"GLTOOL_TEST_INSTANCE"_qs, u"tst-app-%1"_qs.arg(QCoreApplication::applicationPid()));

        QProcess first;
        first.setProcessEnvironment(env);
        first.start(helper, {kProps});
        QVERIFY(first.waitForStarted());
        QByteArray out;
        // Each read empties the process's buffer and may bring only part of a line, so the pieces
        // are collected in out. The macro repeats the expression until the text is complete or 10
        // seconds have passed.
        QTRY_VERIFY_WITH_TIMEOUT((out += first.readAllStandardOutput()).contains("open 工具"), 10000);

        QProcess second;
        second.setProcessEnvironment(env);
        second.start(helper, {kProps});
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        // The helper prints "application" as soon as its application object exists, so empty
        // output proves that the second start ended before that point.
        QCOMPARE(second.readAllStandardOutput(), QByteArray());  // not even an application object

        // The running one is untouched: asked again once the second has ended,
        // it still shows its window.
        QCOMPARE(first.state(), QProcess::Running);
        // Forgets the first announcement; otherwise the next wait would succeed on old output.
        out.clear();
        // What the line says does not matter: the helper lists its visible windows whenever input
        // arrives.
        first.write("windows\n");
        QTRY_VERIFY_WITH_TIMEOUT((out += first.readAllStandardOutput()).contains("open 工具"), 10000);
        QCOMPARE(first.state(), QProcess::Running);
        // A killed process gets no chance to tidy up, so the third start also shows that the claim
        // to be the single instance does not outlive its holder.
        first.kill();
        first.waitForFinished();

        // Once it is gone, a new start runs again.
        QProcess third;
        third.setProcessEnvironment(env);
        third.start(helper, {kProps});
        out.clear();
        QTRY_VERIFY_WITH_TIMEOUT((out += third.readAllStandardOutput()).contains("open 工具"), 10000);
        third.kill();
        third.waitForFinished();
    }

    void secondStartBringsTheWindowToTheFront() {
        const QString helper = qEnvironmentVariable("GLTOOL_BIN_DIR", QCoreApplication::applicationDirPath()) +
                               u"/tst_app_entry_helper"_qs;
        QTemporaryDir runtime;
        QVERIFY(runtime.isValid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"QT_QPA_PLATFORM"_qs, u"offscreen"_qs);
        // A runtime folder of its own keeps this test apart from other runs, so the instance name
        // can be fixed here.
        env.insert(u"XDG_RUNTIME_DIR"_qs, runtime.path());
        env.insert(u"GLTOOL_TEST_INSTANCE"_qs, u"tst-app-front"_qs);

        // Only the first process minimises its windows. The second gets the plain environment, as
        // an ordinary second start would.
        QProcessEnvironment minimising = env;
        minimising.insert(u"GLTOOL_TEST_MINIMISE"_qs, u"1"_qs);
        QProcess first;
        first.setProcessEnvironment(minimising);
        first.start(helper, {kProps});
        QByteArray out;
        // The helper prints this line after minimising its windows and installing its event
        // filter, so a later change back to normal is sure to be reported. Starting the second
        // process sooner could lose that report.
        QTRY_VERIFY_WITH_TIMEOUT((out += first.readAllStandardOutput()).contains("minimised"), 10000);

        QProcess second;
        second.setProcessEnvironment(env);
        second.start(helper, {kProps});
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(second.readAllStandardOutput(), QByteArray());  // it made no application object

        // The running one's window is back, no longer minimised.
        QTRY_VERIFY_WITH_TIMEOUT((out += first.readAllStandardOutput()).contains("normal 工具"), 10000);
        QCOMPARE(first.state(), QProcess::Running);
        first.kill();
        first.waitForFinished();
    }

    // gltool's words on its command line and its start without a display,
    // the real program in a process of its own.
    void commandLineWords_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("display");
        QTest::addColumn<int>("status");
        // Both patterns must cover the entire output. An empty pattern therefore demands silence:
        // the help and version rows may write nothing to standard error, and the failing rows
        // nothing to standard output.
        QTest::addColumn<QString>("out");  // pattern of the whole of standard output
        QTest::addColumn<QString>("err");  // pattern of the whole of standard error
        const QString version = u"gltool \\d+\\.\\d+(\\.\\d+)?\\n"_qs;
        // Only the first line is fixed; the lines after it are free, as long as each ends with a
        // newline.
        const QString help = u"Usage: gltool \\[PROPERTY-STRING\\]\\n(.*\\n)*"_qs;
        QTest::newRow("--version, display") << QStringList{u"--version"_qs} << true << 0 << version << QString();
        QTest::newRow("--version, none") << QStringList{u"--version"_qs} << false << 0 << version << QString();
        QTest::newRow("--help, display") << QStringList{u"--help"_qs} << true << 0 << help << QString();
        QTest::newRow("--help, none") << QStringList{u"--help"_qs} << false << 0 << help << QString();
        // Wrong use of the command line gives status 2, whereas a missing display gives 1, so a
        // script can tell the two apart.
        QTest::newRow("unknown option") << QStringList{u"--frob"_qs} << true << 2 << QString()
                                        << u"gltool: unknown option --frob\\nTry 'gltool --help'\\.\\n"_qs;
        QTest::newRow("--version and more") << QStringList{u"--version"_qs, u"x"_qs} << true << 2 << QString()
                                            << u"gltool: --version takes no other argument\\n.*\\n"_qs;
        QTest::newRow("no display") << QStringList{} << false << 1 << QString()
                                    << u"gltool: there is no display [^\\n]*gltool-cli[^\\n]*\\n"_qs;
        QTest::newRow("no display, property string")
            << QStringList{kProps} << false << 1 << QString() << u"gltool: there is no display [^\\n]*\\n"_qs;
    }
    void commandLineWords() {
        QFETCH(QStringList, arguments);
        QFETCH(bool, display);
        QFETCH(int, status);
        QFETCH(QString, out);
        QFETCH(QString, err);
        const QString gltool =
            qEnvironmentVariable("GLTOOL_BIN_DIR", QCoreApplication::applicationDirPath()) + u"/gltool"_qs;
        QVERIFY2(QFileInfo::exists(gltool), qPrintable(gltool + u" is not built"_qs));
        QTemporaryDir runtime;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"XDG_RUNTIME_DIR"_qs, runtime.path());
        // Both variables go in either case, so the result does not depend on the desktop the tests
        // run on. A row with a display gets Qt's offscreen platform instead; a row without one has
        // nothing to fall back on.
        env.remove(u"DISPLAY"_qs);
        env.remove(u"WAYLAND_DISPLAY"_qs);
        if (display)
            env.insert(u"QT_QPA_PLATFORM"_qs, u"offscreen"_qs);
        else
            env.remove(u"QT_QPA_PLATFORM"_qs);
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(gltool, arguments);
        QVERIFY(p.waitForFinished(20000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        const QString said = QString::fromLocal8Bit(p.readAllStandardOutput());
        const QString complained = QString::fromLocal8Bit(p.readAllStandardError());
        // The output is checked before the exit status, so when the program fails the report shows
        // what it said and not just a number.
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(out)).match(said).hasMatch(), qPrintable(said));
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(err)).match(complained).hasMatch(),
                 qPrintable(complained));
        QCOMPARE(p.exitCode(), status);
    }

    void secondGltoolEndsAtOnce() {
        // The real program over the ledger's components and a demo company.
        const QString bin = qEnvironmentVariable("GLTOOL_BIN_DIR", QCoreApplication::applicationDirPath());
        const QString gltool = bin + u"/gltool"_qs, cli = bin + u"/gltool-cli"_qs;
        QVERIFY2(QFileInfo::exists(gltool), qPrintable(gltool + u" is not built"_qs));
        QVERIFY2(QFileInfo::exists(cli), qPrintable(cli + u" is not built"_qs));
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString company = dir.filePath(u"demo.db"_qs);
        QProcess demo;
        // The command line tool creates the company file that the property string below points to,
        // so it must have finished before gltool starts.
        demo.start(cli, {u"demo"_qs, company});
        QVERIFY(demo.waitForFinished(60000));
        QVERIFY2(demo.exitStatus() == QProcess::NormalExit && demo.exitCode() == 0,
                 demo.readAllStandardError().constData());
        const QString props =
            u"ConnectString={Provider=SQLite;Data Source="_qs + company +
            u"};UserName=admin;UserID=1;AcctID=demo;AcctName=Demo;SubID=GL;Setuptype=0;AcctClosed=0"_qs;
        // A runtime folder of this test's own (QTemporaryDir makes it 0700):
        // the single-instance lock lives there, out of reach of any other gltool.
        QTemporaryDir runtime;
        QVERIFY(runtime.isValid());
        // The lock's name is fixed here as the test expects it; if the program names its lock
        // differently, the wait below ends in a timeout.
        const QString lockFile = runtime.filePath(u"gltool-gltool.lock"_qs);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"QT_QPA_PLATFORM"_qs, u"offscreen"_qs);
        env.insert(u"XDG_RUNTIME_DIR"_qs, runtime.path());

        // The first is up once it holds the single-instance lock; one that
        // ends instead fails here, with what it said.
        QProcess first;
        first.setProcessEnvironment(env);
        first.start(gltool, {props});
        QVERIFY(first.waitForStarted());
        // Also stops when the process has ended, so a failed start is reported at once by the
        // check that follows instead of after 30 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(
            first.state() != QProcess::Running || heldlocks::holds(first.processId(), lockFile, heldlocks::Kind::Flock),
            30000);
        QVERIFY2(
            first.state() == QProcess::Running,
            qPrintable(
                u"gltool ended at start (status %1, exit code %2): "_qs.arg(first.exitStatus()).arg(first.exitCode()) +
                QString::fromLocal8Bit(first.readAllStandardError())));

        QProcess second;
        second.setProcessEnvironment(env);
        second.start(gltool, {props});
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(first.state(), QProcess::Running);  // untouched, its lock still held
        // Asks about the first process by its id: it is not enough that the file is there or that
        // some process holds it.
        QVERIFY(heldlocks::holds(first.processId(), lockFile, heldlocks::Kind::Flock));
        first.kill();
        first.waitForFinished();
    }

    // The real program over a demo company, started with a property string
    // whose connection string holds a password: the password leaves the
    // process's arguments once read, the window opens (a connection string
    // without "{" too), and SIGTERM ends the idle window with a line that
    // names the signal alone.
    void startWithPropertyString_data() {
        QTest::addColumn<QString>("head");  // the property string up to its connection string
        QTest::newRow("ConnectString={...}") << u"ConnectString={"_qs;
        // Here the whole text begins with the connection string and its first brace is the closing
        // one, which exercises the rule that cut_data describes, in the real program.
        QTest::newRow("no {: the text before the first }") << QString();
    }
    void startWithPropertyString() {
        QFETCH(QString, head);
        const QString bin = qEnvironmentVariable("GLTOOL_BIN_DIR", QCoreApplication::applicationDirPath());
        const QString gltool = bin + u"/gltool"_qs, cli = bin + u"/gltool-cli"_qs;
        QVERIFY2(QFileInfo::exists(gltool) && QFileInfo::exists(cli), "gltool and gltool-cli are not built");
        QTemporaryDir dir, runtime;
        QVERIFY(dir.isValid() && runtime.isValid());
        const QString company = dir.filePath(u"demo.db"_qs);
        QProcess demo;
        demo.start(cli, {u"demo"_qs, company, u"--vouchers"_qs, u"20"_qs});
        QVERIFY(demo.waitForFinished(60000));
        QCOMPARE(demo.exitCode(), 0);
        // The process id makes the text unlikely to occur anywhere else in the arguments; for id
        // 4321 it is "pw-4321-x".
        const QByteArray secret = "pw-" + QByteArray::number(QCoreApplication::applicationPid()) + "-x";
        const QString props =
            head + u"Provider=SQLite;Data Source="_qs + company + u";PWD="_qs + QString::fromLatin1(secret) +
            u"};UserName=admin;UserID=1;AcctID=demo;AcctName=Demo;SubID=GL;Setuptype=0;AcctClosed=0"_qs;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"QT_QPA_PLATFORM"_qs, u"offscreen"_qs);
        env.insert(u"XDG_RUNTIME_DIR"_qs, runtime.path());
        env.insert(u"LEDGER_LANGUAGE"_qs, u"en"_qs);
        QProcess p;
        p.setProcessEnvironment(env);
        // Splitting at spaces passes the property string as several arguments, as an unquoted one
        // would arrive. The program has to remove the password although the text is spread over
        // them.
        p.start(gltool, props.split(u' '));
        QVERIFY(p.waitForStarted());
        QVERIFY(commandLineOf(p.processId()).contains(secret) || p.state() != QProcess::NotRunning);
        // The program needs a moment to read and clear its arguments, so this polls. It also stops
        // if the process ends, and the later state check then reports that.
        QTRY_VERIFY_WITH_TIMEOUT(p.state() != QProcess::Running || !commandLineOf(p.processId()).contains(secret),
                                 20000);
        // The window is up and idle: its process still runs, every thread waiting.
        int asleep = 0;
        // One poll with all threads asleep could be a short pause during the start, so five in a
        // row are needed. A single poll with a busy thread sets the count back to 0: asleep,
        // asleep, busy gives 1, 2, 0.
        QTRY_VERIFY_WITH_TIMEOUT(
            p.state() != QProcess::Running || ((asleep = allThreadsAsleep(p.processId()) ? asleep + 1 : 0) >= 5),
            20000);
        QVERIFY2(p.state() == QProcess::Running, p.readAllStandardError().constData());
        const QByteArray cmdline = commandLineOf(p.processId());
        // The process is known to be running at this point, so the missing password is not merely
        // the empty result for a process that has gone.
        QVERIFY(!cmdline.contains(secret));
        QVERIFY(!cmdline.contains("Data Source"));
        // Also proves that the arguments could be read at all, which gives the two checks above
        // their weight.
        QVERIFY(cmdline.startsWith(QFile::encodeName(gltool)));  // the program's own name stays

        ::kill(pid_t(p.processId()), SIGTERM);
        QVERIFY(p.waitForFinished(20000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        // 143 is 128 + 15, the number of SIGTERM, as shells report it. Together with NormalExit it
        // shows that the program handled the signal and exited by itself; a process killed by the
        // signal would count as a crash.
        QCOMPARE(p.exitCode(), 143);
        // Compares the whole of standard error, so a line that also showed the password or the
        // connection string would fail.
        QCOMPARE(p.readAllStandardError(), QByteArray("gltool: interrupted by SIGTERM\n"));
    }

    void refusedOwnLoginEndsTheProcess() {
        const QString helper = qEnvironmentVariable("GLTOOL_BIN_DIR", QCoreApplication::applicationDirPath()) +
                               u"/tst_app_entry_helper"_qs;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"QT_QPA_PLATFORM"_qs, u"offscreen"_qs);
        env.insert(u"GLTOOL_TEST_INSTANCE"_qs, u"tst-app-refuse-%1"_qs.arg(QCoreApplication::applicationPid()));
        env.insert(u"GLTOOL_TEST_LOGIN"_qs, u"refuse"_qs);
        QProcess p;
        p.setProcessEnvironment(env);
        // Without arguments the helper takes the path of the window's own login, which its
        // component refuses because of the variable set above.
        p.start(helper, QStringList{});
        QVERIFY(p.waitForFinished(10000));
        // A refused login is an ordinary end, so the exit code is 0, unlike the 1 asked for when
        // the start fails.
        QCOMPARE(p.exitCode(), 0);
        const QByteArray out = p.readAllStandardOutput();
        QVERIFY(out.contains("application"));
        // The helper lists its windows from a zero timer, which needs a running event loop. The
        // window itself may have been shown, as startWithOwnLogin checks, without a line about it
        // here.
        QVERIFY(!out.contains("open"));  // ended before the event loop ran
    }
};

// Supplies main with the QApplication that the windows and message boxes of this process need. The
// moc file included below belongs to TestApp, whose Q_OBJECT stands in a source file and not in a
// header.
QTEST_MAIN(TestApp)
#include "tst_app.moc"
