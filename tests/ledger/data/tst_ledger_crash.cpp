// A de-posting process killed at any moment leaves the company whole: the
// invariant holds and the run happened entirely or not at all. Each kill first
// stops the process (SIGSTOP) and looks whether it holds SQLite's write lock:
// some kills must have found it inside its write transaction and left nothing
// done, or the kills proved nothing.

#include "host/database.h"
#include "ledger/demo.h"
#include "ledger/schema.h"
#include "ledgercheck.h"
#include "tests/support/heldlocks.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using namespace ledgercheck;

namespace {
constexpr int kMidRun = 2;  // kills at least that find the run writing and leave nothing done
}  // namespace

class TestLedgerCrash : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString pristine_;
    ledger::DemoSummary made_;
    int kills_ = 0;
    int midRun_ = 0;  // kills inside the write transaction that left nothing done

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        pristine_ = dir_.filePath(QStringLiteral("pristine.db"));
        ledger::DemoOptions o;
        o.vouchers = 60000;
        o.seed = 23;
        made_ = ledger::createDemoCompany(pristine_, o);
        QVERIFY(!QFileInfo::exists(pristine_ + QStringLiteral("-wal")));
    }

    void killedAtAnyMoment_data() {
        QTest::addColumn<int>("killAfterMs");
        for (int ms : {0, 5, 15, 30, 60, 100, 150, 250, 400, -1}) QTest::newRow(qPrintable(QString::number(ms))) << ms;
    }
    void killedAtAnyMoment() {
        QFETCH(int, killAfterMs);
        const QString path = dir_.filePath(QStringLiteral("work%1.db").arg(QTest::currentDataTag()));
        QVERIFY(QFile::copy(pristine_, path));
        QProcess p;
        p.start(QDir(qEnvironmentVariable("GLTOOL_BIN_DIR")).filePath(QStringLiteral("ledger_unpost_helper")), {path});
        QVERIFY(p.waitForStarted(10000));
        QVERIFY(p.waitForReadyRead(20000));
        QCOMPARE(QString::fromUtf8(p.readLine()).trimmed(), QStringLiteral("ready"));
        p.write("go\n");
        p.waitForBytesWritten(1000);
        bool writing = false;
        if (killAfterMs >= 0) {
            if (killAfterMs > 0) QTest::qSleep(killAfterMs);
            // Stopped, looked at, killed: whether it was writing at the kill is known.
            const qint64 pid = p.processId();
            writing = heldlocks::stop(pid) && heldlocks::sqliteWriting(pid, path);
            ::kill(pid_t(pid), SIGKILL);
            ++kills_;
        }
        QVERIFY(p.waitForFinished(60000));

        auto c = host::Connection::open(ledger::sqliteConnectionString(path));
        const QStringList broken = ledger::checkInvariant(*c);
        QVERIFY2(broken.isEmpty(), qPrintable(broken.mid(0, 5).join(QLatin1Char('\n'))));
        const qlonglong posted = scalar(
            *c, QStringLiteral(
                    "SELECT COUNT(*) FROM t_Voucher WHERE FPosted = 1 AND FYear = %1 AND FPeriod = %2 AND FAdjust = 0")
                    .arg(made_.year)
                    .arg(made_.period));
        const qlonglong logs = scalar(*c, QStringLiteral("SELECT COUNT(*) FROM t_log WHERE FFunctionID = 'Gl0407'"));
        qInfo("%s%s", logs == 0 ? "killed before the commit: nothing changed" : "the run completed",
              writing ? " (killed inside its write transaction)" : "");
        if (writing && logs == 0) ++midRun_;
        if (logs == 0)
            QCOMPARE(posted, qlonglong(made_.currentPosted));  // nothing happened
        else
            QCOMPARE(posted, qlonglong(made_.currentWrittenOff));  // all of it happened
        if (killAfterMs < 0) QCOMPARE(logs, 1);
    }

    // The kills landed: some found the run inside its write transaction and
    // left nothing done, so the rollback of a run under way was seen.
    void killsLandedMidRun() {
        qInfo("of %d kills, %d inside the write transaction left nothing done", kills_, midRun_);
        if (kills_ == 0) QSKIP("no kill was made");
        QVERIFY2(midRun_ >= kMidRun, "the kills did not land inside the run's write transaction");
    }
};

QTEST_GUILESS_MAIN(TestLedgerCrash)
#include "tst_ledger_crash.moc"
