// The tools window's switch and log clearing while another session holds the
// company's write lock (a sqlite3 process), offscreen, with the ledger's
// windowed components and a real SQLite company. The statements wait; the
// windows must go on processing their events meanwhile (a timer of the test
// keeps firing, the log-clearing dialog stays the modal window); once the
// other session lets go, the work ends as it would have at once.

#include "app/AppEntry.h"
#include "app/FrmUnPost.h"
#include "app/ToolsWiring.h"
#include "host/database.h"
#include "ledger/demo.h"
#include "ledger/register.h"
#include "ledger/session.h"
#include "logclear/FrmClearLog.h"
#include "login/Application.h"

#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <functional>

using Application::FrmUnPost;

namespace {

int count(const QString& file, const QString& sql) {
    auto c = host::Connection::open(QStringLiteral("Provider=SQLite;Data Source=%1").arg(file));
    return c->execute(sql)->value(0).toInt32();
}

// Another session holding the company's write lock until release().
class Holder {
public:
    explicit Holder(const QString& file) {
        // Unbuffered, so its answer arrives while it holds the lock.
        p_.start(QStringLiteral("stdbuf"), {QStringLiteral("-o0"), QStringLiteral("sqlite3"), file});
        if (!p_.waitForStarted(10000)) return;
        p_.write("BEGIN IMMEDIATE;\nSELECT 'held';\n");
        QByteArray said;
        for (int i = 0; i < 200 && !said.contains("held"); ++i) {
            p_.waitForReadyRead(50);
            said += p_.readAllStandardOutput();
        }
        held_ = said.contains("held");
    }
    ~Holder() {
        release();
        if (!p_.waitForFinished(10000)) p_.kill();
    }
    bool held() const { return held_; }
    void release() {
        if (released_) return;
        released_ = true;
        p_.write("COMMIT;\n.quit\n");
        p_.closeWriteChannel();
    }

private:
    QProcess p_;
    bool held_ = false;
    bool released_ = false;
};

}  // namespace

class TestAppLive : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString file_;

    // Runs `click` while a timer of the test samples every 20 ms; after ten
    // samples the other session lets go. `step` runs at each sample (to answer
    // the dialogs); returns the samples taken while the statement waited.
    int whileHeld(Holder& holder, const std::function<void()>& click, const std::function<void()>& step) {
        int samples = 0;
        QTimer sampler;
        sampler.setInterval(20);
        connect(&sampler, &QTimer::timeout, this, [&] {
            step();
            if (++samples == 10) holder.release();
        });
        sampler.start();
        click();
        sampler.stop();
        return samples;
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        if (QStandardPaths::findExecutable(QStringLiteral("sqlite3")).isEmpty()) QSKIP("sqlite3 not installed");
        qputenv("LEDGER_LANGUAGE", "chs");
        ledger::registerWindowedComponents();
        file_ = dir_.filePath(QStringLiteral("company.db"));
        ledger::DemoOptions options;
        options.vouchers = 50;
        ledger::createDemoCompany(file_, options);
        ledger::Session s;
        s.connectionString = QStringLiteral("Provider=SQLite;Data Source=%1").arg(file_);
        s.userName = QStringLiteral("administrator");
        s.userId = 1;
        s.acctId = s.acctName = QStringLiteral("company");
        s.subId = QStringLiteral("GL");
        s.setupType = QStringLiteral("Standard");
        Application::g_strPropsString() = ledger::makePropsString(s);
        Application::AttachCommandLineSession(Application::g_strPropsString());
    }

    void switchWhileHeld() {
        FrmUnPost w;
        Application::WireToolsWindow(w);
        w.Show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QVERIFY(!w.m_bEnableUnpost);
        Holder holder(file_);
        QVERIFY(holder.held());
        const int samples = whileHeld(
            holder, [&] { w.cmdEnableUnpost->click(); }, [] {});
        QVERIFY2(samples >= 10, qPrintable(QStringLiteral("%1 samples").arg(samples)));
        QVERIFY(w.m_bEnableUnpost);
        QCOMPARE(w.cmdEnableUnpost->text(), QStringLiteral("禁用反过账"));
        QCOMPARE(count(file_, QStringLiteral("SELECT FValue FROM t_SystemProfile WHERE FKey='StartNewAcctStd'")), 1);
    }

    void clearLogWhileHeld() {
        FrmUnPost w;
        Application::WireToolsWindow(w);
        w.Show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QVERIFY(count(file_, QStringLiteral("SELECT COUNT(*) FROM t_log")) > 0);
        Holder holder(file_);
        QVERIFY(holder.held());
        QStringList boxes;
        int modalDuring = 0;
        const int samples = whileHeld(
            holder, [&] { w.cmdDelLog->click(); },
            [&] {
                QWidget* modal = QApplication::activeModalWidget();
                if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                    boxes << box->text();
                    box->done(QMessageBox::Ok);
                } else if (auto* dialog = qobject_cast<logclear::FrmClearLog*>(modal)) {
                    if (!dialog->Option1[0]->isChecked()) {
                        dialog->Option1[0]->setChecked(true);
                        // Outside the sampler's own call, which must go on firing.
                        QTimer::singleShot(0, dialog->cmdOK, &QPushButton::click);
                    } else {
                        ++modalDuring;  // the statement is waiting: the dialog stays the modal window
                    }
                }
            });
        QVERIFY2(samples >= 10, qPrintable(QStringLiteral("%1 samples").arg(samples)));
        QVERIFY(modalDuring > 0);
        QCOMPARE(boxes, (QStringList{QStringLiteral("清除日志前，请先在上机日志模块中引出备份！确定清除吗？"),
                                     QStringLiteral("成功清除日志！")}));
        // The whole log cleared: the clearing's own row is left alone.
        QCOMPARE(count(file_, QStringLiteral("SELECT COUNT(*) FROM t_log")), 1);
        QCOMPARE(count(file_, QStringLiteral("SELECT COUNT(*) FROM t_log WHERE FFunctionID = 'GlClearLog'")), 1);
    }

    // A start with a property string over the ledger's own login component:
    // the window's cut comes before the session is taken, so a string without
    // "}" fails with the cut's failure (5), and one without "{" opens the
    // company named before its first "}".
    void startCutsFirst_data() {
        QTest::addColumn<QString>("head");
        QTest::addColumn<QString>("tail");
        QTest::addColumn<int>("failure");  // 0: the window runs
        QTest::newRow("no {") << QString() << QStringLiteral("};UserName=administrator;UserID=1") << 0;
        QTest::newRow("no }") << QStringLiteral("ConnectString={") << QStringLiteral(";UserName=administrator") << 5;
    }
    void startCutsFirst() {
        QFETCH(QString, head);
        QFETCH(QString, tail);
        QFETCH(int, failure);
        const QString saved = Application::g_strPropsString();
        Application::g_strPropsString().clear();
        QList<int> ends;
        Application::setEndHook([&ends](int code) { ends << code; });
        QString boxText;
        QTimer boxes;
        connect(&boxes, &QTimer::timeout, this, [&boxText] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                boxText = box->text();
                box->done(QMessageBox::Ok);
            }
        });
        boxes.start(5);
        const QString props = head + QStringLiteral("Provider=SQLite;Data Source=%1").arg(file_) + tail;
        const Application::Started s =
            Application::Start({QStringLiteral("gltool"), props}, Application::WireToolsWindow);
        boxes.stop();
        Application::setEndHook(nullptr);
        if (failure == 0) {
            QCOMPARE(s.outcome, Application::Outcome::Running);
            QVERIFY2(boxText.isEmpty(), qPrintable(boxText));
            QCOMPARE(Application::g_strConnString(), QStringLiteral("Provider=SQLite;Data Source=%1").arg(file_));
            QCOMPARE(s.window->cmdEnableUnpost->text(), FrmUnPost::enableUnpostCaption(s.window->m_bEnableUnpost));
            delete s.window;
        } else {
            QCOMPARE(s.outcome, Application::Outcome::Failed);
            QVERIFY2(boxText.contains(QStringLiteral("'%1'").arg(failure)), qPrintable(boxText));
            QVERIFY2(!boxText.contains(file_), qPrintable(boxText));
            QCOMPARE(ends, QList<int>{1});
        }
        Application::g_strPropsString() = saved;
        Application::AttachCommandLineSession(saved);
    }
};

QTEST_MAIN(TestAppLive)
#include "tst_app_live.moc"
