// The progress window while a run waits on the database, offscreen, with the
// ledger's windowed components and a real SQLite company: another session (a
// sqlite3 process) holds the company's write lock, so the request waits. While
// it waits the window must live: the label shows the run's text, the clip
// moves and what reaches the screen (the window's backing store) changes, the
// answered question is gone, and the tools window is shut out by the modal
// progress window. Once the other session lets go the run ends as it would
// without a window: same report, same database.

#include "host/components.h"
#include "host/database.h"
#include "host/worker.h"
#include "ledger/demo.h"
#include "ledger/register.h"
#include "ledger/session.h"
#include "ledger/ui/notationdialog.h"
#include "login/Application.h"
#include "unpost/FrmProcess.h"
#include "unpost/UnpostRun.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QMovie>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {

QString propsFor(const QString& file) {
    ledger::Session s;
    s.connectionString = QStringLiteral("Provider=SQLite;Data Source=%1").arg(file);
    s.userName = QStringLiteral("administrator");
    s.userId = 1;
    s.acctId = s.acctName = QStringLiteral("live");
    s.subId = QStringLiteral("GL");
    s.setupType = QStringLiteral("Standard");
    return ledger::makePropsString(s);
}

void useCompany(const QString& file) {
    const QString props = propsFor(file);
    Application::g_strPropsString() = props;
    Application::g_strConnString() = Application::CutConnectionString(props);
    Application::AttachCommandLineSession(props);
}

QString posted(const QString& file) {
    auto c = host::Connection::open(QStringLiteral("Provider=SQLite;Data Source=%1").arg(file));
    auto rs =
        c->execute(QStringLiteral("SELECT group_concat(FVoucherID) FROM (SELECT FVoucherID FROM t_Voucher "
                                  "WHERE FPosted=1 ORDER BY FVoucherID)"));
    return rs->value(0).toText();
}

template <class T>
T* openTopLevel() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* t = qobject_cast<T*>(w); t && t->isVisible()) return t;
    return nullptr;
}

QWidget* openNamed(const QString& name) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->objectName() == name) return w;
    return nullptr;
}

// The run's view without a window: every step on the calling thread.
class Inline : public unpost::UnpostRunView {
public:
    void setToolDescCaption(const QString&) override {}
    void hideWindow() override {}
};

// What the window showed at one moment of the run.
struct Sample {
    QString caption;
    int frame = -1;
    QImage shown;  // what the window's backing store holds
    bool questionOpen = false;
    bool progressIsModal = false;
};

}  // namespace

class TestFrmProcessLive : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QWidget* tools_ = nullptr;
    bool answered_ = false;  // Yes was clicked on the question

    // Clicks Yes on the run's question as soon as it is open, and closes the
    // report dialog when it is shown, keeping its text.
    void answerAndCollect(QString& report) {
        auto* timer = new QTimer(this);
        timer->setInterval(20);
        answered_ = false;
        connect(timer, &QTimer::timeout, this, [this, timer, &report] {
            if (auto* box = qobject_cast<QMessageBox*>(openNamed(QStringLiteral("LedgerQuestion")))) {
                box->button(QMessageBox::Yes)->click();
                answered_ = true;
            } else if (QWidget* dialog = openNamed(QStringLiteral("LedgerNotationDialog"))) {
                if (!static_cast<ledger::ui::NotationDialog*>(dialog)->isLoaded())
                    return;  // a long text comes in pieces
                report = dialog->findChild<QPlainTextEdit*>(QStringLiteral("text"))->toPlainText();
                static_cast<QDialog*>(dialog)->accept();
                timer->deleteLater();
            } else if (QWidget* info = openNamed(QStringLiteral("LedgerInfo"))) {
                static_cast<QMessageBox*>(info)->accept();
            }
        });
        timer->start();
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        if (QStandardPaths::findExecutable(QStringLiteral("sqlite3")).isEmpty()) QSKIP("sqlite3 not installed");
        qputenv("LEDGER_LANGUAGE", "chs");
        const QString bin = qEnvironmentVariable("GLTOOL_BIN_DIR");
        if (!bin.isEmpty()) frmProcess::setClipFolderForTesting(bin);
        ledger::registerWindowedComponents();
        tools_ = new QWidget;
        tools_->setWindowTitle(QStringLiteral("工具"));
        tools_->setGeometry(300, 200, 305, 135);
        tools_->show();
        QVERIFY(QTest::qWaitForWindowExposed(tools_));
    }
    void cleanupTestCase() { delete tools_; }

    void livesWhileTheRequestWaits() {
        if (qEnvironmentVariable("GLTOOL_BIN_DIR").isEmpty()) QSKIP("GLTOOL_BIN_DIR not set: no clip");
        ledger::DemoOptions options;
        options.vouchers = 300;
        options.seed = 7;
        const QString windowed = dir_.filePath(QStringLiteral("windowed.db"));
        const QString plain = dir_.filePath(QStringLiteral("plain.db"));
        ledger::createDemoCompany(windowed, options);
        ledger::createDemoCompany(plain, options);

        // The same run without a window, for what the result must be.
        QString expected;
        useCompany(plain);
        answerAndCollect(expected);
        Inline view;
        unpost::RunUnpostAll(false, view);
        QVERIFY(!expected.isEmpty());

        // Another session takes the company's write lock and keeps it.
        useCompany(windowed);
        QProcess holder;
        // Unbuffered, so its answer arrives while it holds the lock.
        holder.start(QStringLiteral("stdbuf"), {QStringLiteral("-o0"), QStringLiteral("sqlite3"), windowed});
        QVERIFY(holder.waitForStarted(10000));
        holder.write("BEGIN IMMEDIATE;\nSELECT 'held';\n");
        QByteArray said;
        QTRY_VERIFY2_WITH_TIMEOUT(
            (said += holder.readAllStandardOutput() + holder.readAllStandardError()).contains("held"), said.constData(),
            10000);

        QList<Sample> samples;
        bool released = false;
        QTimer sampler;
        sampler.setInterval(40);
        connect(&sampler, &QTimer::timeout, this, [&] {
            frmProcess* w = openTopLevel<frmProcess>();
            // From the answer on (before it the run counts for its question).
            if (!w || !w->runStarted() || !answered_) return;
            Sample s;
            s.caption = w->lblToolDesc->text();
            s.frame = w->clip() ? w->clip()->currentFrameNumber() : -1;
            s.shown = w->screen()->grabWindow(w->winId()).toImage();
            s.questionOpen = openNamed(QStringLiteral("LedgerQuestion")) != nullptr;
            s.progressIsModal = QApplication::activeModalWidget() == w;
            samples << s;
            // A second of the window alive is enough: let the request go on.
            if (samples.size() == 25 && !released) {
                released = true;
                holder.write("COMMIT;\n.quit\n");
                holder.closeWriteChannel();
            }
        });
        sampler.start();
        QString report;
        answerAndCollect(report);
        unpost::runFromToolsWindow(tools_, false);
        sampler.stop();
        if (!released) holder.kill();
        holder.waitForFinished(10000);

        // The window lived while the request waited.
        QVERIFY2(samples.size() >= 25, qPrintable(QStringLiteral("%1 samples").arg(samples.size())));
        QSet<int> frames;
        QSet<QByteArray> shown;
        for (const Sample& s : samples) {
            QCOMPARE(s.caption, QStringLiteral("正在将所有凭证反过账，请稍候..."));
            QVERIFY(!s.questionOpen);
            QVERIFY(s.progressIsModal);  // the tools window takes no input
            frames << s.frame;
            shown << QByteArray(reinterpret_cast<const char*>(s.shown.constBits()), s.shown.sizeInBytes());
        }
        QVERIFY2(frames.size() > 3, "the clip did not move");
        QVERIFY2(shown.size() > 3, "the screen did not change");
        QVERIFY(!samples.first().shown.isNull());

        // The outcome is that of the run without a window.
        QCOMPARE(report, expected);
        QCOMPARE(posted(windowed), posted(plain));
    }

    // A report of tens of thousands of lines: the progress window stays up
    // while the text is made (on the run's worker), and the result dialog is
    // on the screen before its whole text is in the view, which takes it in
    // pieces while the event loop goes on turning. The text is that of the
    // run without a window. The longest time the event loop was held between
    // the end of the run and the report is printed, as a measure.
    void reportOfManyRowsWithoutStall() {
        if (qEnvironmentVariable("GLTOOL_BIN_DIR").isEmpty()) QSKIP("GLTOOL_BIN_DIR not set: no clip");
        ledger::DemoOptions options;
        options.vouchers = 40000;
        options.seed = 11;
        options.logEntries = 10;
        const QString windowed = dir_.filePath(QStringLiteral("many-windowed.db"));
        const QString plain = dir_.filePath(QStringLiteral("many-plain.db"));
        ledger::createDemoCompany(windowed, options);
        QVERIFY(QFile::copy(windowed, plain));

        QString expected;
        useCompany(plain);
        answerAndCollect(expected);
        Inline view;
        unpost::RunUnpostAll(false, view);
        QVERIFY(expected.size() > 4 * ledger::ui::NotationDialog::PieceSize);

        useCompany(windowed);
        bool progressSeen = false, progressGone = false;
        int dialogSamples = 0, samplesWhileLoading = 0;
        bool shownBeforeLoaded = false;
        QString report;
        QElapsedTimer clock;
        qint64 last = -1, longest = 0;
        QTimer sampler;
        sampler.setInterval(5);
        connect(&sampler, &QTimer::timeout, this, [&] {
            frmProcess* w = openTopLevel<frmProcess>();
            if (w && w->runStarted()) progressSeen = true;
            if (progressSeen && !w && !progressGone) {
                progressGone = true;
                clock.start();
                last = 0;
            }
            if (last >= 0) {
                longest = std::max(longest, clock.elapsed() - last);
                last = clock.elapsed();
            }
            if (auto* box = qobject_cast<QMessageBox*>(openNamed(QStringLiteral("LedgerQuestion")))) {
                box->button(QMessageBox::Yes)->click();
            } else if (auto* dialog = qobject_cast<ledger::ui::NotationDialog*>(
                           openNamed(QStringLiteral("LedgerNotationDialog")))) {
                if (dialogSamples++ == 0) shownBeforeLoaded = !dialog->isLoaded();
                if (!dialog->isLoaded()) {
                    ++samplesWhileLoading;
                    return;
                }
                report = dialog->findChild<QPlainTextEdit*>(QStringLiteral("text"))->toPlainText();
                dialog->accept();
                last = -1;
            }
        });
        sampler.start();
        unpost::runFromToolsWindow(tools_, false);
        sampler.stop();

        QVERIFY(progressSeen && progressGone);
        QVERIFY2(shownBeforeLoaded, "the dialog took its whole text before it was shown");
        QVERIFY2(samplesWhileLoading >= 2,
                 qPrintable(QStringLiteral("%1 samples while loading").arg(samplesWhileLoading)));
        QString plainText = expected;
        plainText.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        QCOMPARE(report.size(), plainText.size());
        QVERIFY(report == plainText);
        QCOMPARE(posted(windowed), posted(plain));
        qInfo(
            "%lld characters of report; the event loop was held at most %lld ms between the run's end and the "
            "whole report in its dialog",
            qsizetype(report.size()), longest);
    }

    // A failure raised on the worker thread comes back as it was: shown by the
    // run's handler, the window unloaded.
    void failureComesBack() {
        host::WorkerThread worker;
        QThread* where = nullptr;
        try {
            worker.run([&] {
                where = QThread::currentThread();
                host::raise(4711, QStringLiteral("worker"), QStringLiteral("on the worker"));
            });
            QFAIL("no failure");
        } catch (const host::Error& e) {
            QCOMPARE(e.number(), 4711);
            QCOMPARE(e.description(), QStringLiteral("on the worker"));
        }
        QVERIFY(where == worker.thread());
        QCOMPARE(worker.call([] { return 6 * 7; }), 42);
    }
};

QTEST_MAIN(TestFrmProcessLive)
#include "tst_frmprocess_live.moc"
