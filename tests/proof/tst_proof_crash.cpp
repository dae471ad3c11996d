// Crash safety of the de-posting run: gltool-cli de-posting a 100,000-voucher
// demo company is killed outright (SIGKILL) at moments spread evenly over the
// length of an unkilled run. After every kill the company file is whole
// (PRAGMA integrity_check), the ledger's invariant holds, the run happened
// wholly or not at all (every voucher it would de-post lost its posting, with
// its log row, or none did), and the function lock is free at once; on some
// kills the next run is made and finishes the work.
//
// Each kill first stops the run (SIGSTOP) and looks at the locks it holds, so
// what the run was doing at the kill is known: some kills must have found it
// inside its write transaction (SQLite's write lock held) and left nothing
// done, or the kills proved nothing.
//
// An interrupt (SIGINT) sent while the run is stopped holding the write lock
// rolls the run back once it goes on: nothing changed, and the run says so.

#include "ledger/tasklock.h"
#include "tests/proof/proofkit.h"
#include "tests/support/heldlocks.h"

#include <QTemporaryDir>

#include <algorithm>
#include <vector>

namespace {

constexpr int kVouchers = 100000;
constexpr int kKills = 20;
// Kills at least that find the run inside its write transaction, its function
// lock held, and leave nothing done (the transaction spans most of a run).
constexpr int kMidRun = kKills / 4;

QStringList unpostArgs(const QString& path) {
    return {QStringLiteral("--company"), path, QStringLiteral("unpost"), QStringLiteral("--yes")};
}

// Whether process `pid` holds a function lock of the SQLite company `file`.
bool holdsFunctionLock(qint64 pid, const QString& file) {
    const QDir locks(QFileInfo(file).canonicalFilePath() + QStringLiteral(".locks"));
    for (const QString& name : locks.entryList(QDir::Files))
        if (heldlocks::holds(pid, locks.filePath(name), heldlocks::Kind::Flock)) return true;
    return false;
}

}  // namespace

class TestProofCrash : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString pristine_;
    proof::Counts before_;
    qint64 runNs_ = 0;
    int none_ = 0, all_ = 0, after_ = 0;
    proof::KillTally kills_;  // mid-run: inside the write transaction, the lock held, and nothing was done
    int underWay_ = 0;        // of the kills, at a run holding its function lock or its write transaction
    int interrupts_ = 0;      // SIGINTs sent while the run held the write lock
    int rolledBack_ = 0;      // of them, those after which nothing was changed

    QString path(const QString& name) const { return dir_.filePath(name); }

    // The checks after a run ended, killed or not; "whole" or "none" (or a failure).
    QString checkCompany(const QString& file) {
        auto c = host::Connection::open(ledger::sqliteConnectionString(file));
        const QString integrity = proof::text(*c, QStringLiteral("PRAGMA integrity_check"));
        if (integrity != QLatin1String("ok")) return QStringLiteral("integrity_check: ") + integrity;
        const QStringList broken = ledger::checkInvariant(*c);
        if (!broken.isEmpty()) return QStringLiteral("invariant: ") + broken.mid(0, 3).join(QLatin1String("; "));
        const proof::Counts now = proof::counts(*c);
        proof::Counts whole = before_;
        whole.posted -= before_.postable;
        whole.postable = 0;
        whole.log += 1;
        whole.runLog += 1;
        if (now == before_) return QStringLiteral("none");
        if (now == whole) return QStringLiteral("whole");
        return QStringLiteral("half a run: ") + proof::describe(now) + QStringLiteral(" (before: ") +
               proof::describe(before_) + QLatin1Char(')');
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        pristine_ = proof::makeDemo(path(QStringLiteral("pristine.db")), kVouchers);
        QVERIFY(!QFileInfo::exists(pristine_ + QStringLiteral("-wal")));
        auto c = host::Connection::open(ledger::sqliteConnectionString(pristine_));
        before_ = proof::counts(*c);
        QVERIFY2(before_.postable > 10000, qPrintable(proof::describe(before_)));
    }

    // The length of a whole run, measured the way the kills are timed: the
    // middle one of three, so that one busy or idle moment does not shift the
    // kills off the runs' length.
    void unkilledRun() {
        std::vector<qint64> times;
        for (int i = 0; i < 3; ++i) {
            const QString file = proof::copyCompany(pristine_, path(QStringLiteral("whole.db")));
            QProcess p;
            proof::prepare(p);
            p.setStandardOutputFile(path(QStringLiteral("whole.out")));
            QElapsedTimer clock;
            clock.start();
            p.start(proof::cliProgram(), unpostArgs(file));
            QVERIFY(p.waitForStarted(10000));
            p.closeWriteChannel();
            const proof::Result r = proof::finish(p);
            times.push_back(clock.nsecsElapsed());
            QVERIFY2(r.status == 0, qPrintable(r.describe()));
            QCOMPARE(checkCompany(file), QStringLiteral("whole"));
            proof::removeCompany(file);
        }
        std::sort(times.begin(), times.end());
        runNs_ = times[1];
        qInfo("an unkilled run of %d vouchers (%lld to de-post) takes %.0f ms", kVouchers, before_.postable,
              double(runNs_) / 1e6);
    }

    void killedRun_data() {
        QTest::addColumn<int>("step");
        for (int i = 0; i < kKills; ++i)
            QTest::newRow(qPrintable(QStringLiteral("kill %1/%2").arg(2 * i + 1).arg(2 * kKills))) << i;
    }
    void killedRun() {
        QFETCH(int, step);
        QVERIFY(runNs_ > 0);
        const QString file = proof::copyCompany(pristine_, path(QStringLiteral("killed%1.db").arg(step)));
        const qint64 at = runNs_ * (2 * step + 1) / (2 * kKills);

        QProcess p;
        proof::prepare(p);
        p.setStandardOutputFile(path(QStringLiteral("killed%1.out").arg(step)));
        QElapsedTimer clock;
        clock.start();
        p.start(proof::cliProgram(), unpostArgs(file));
        QVERIFY(p.waitForStarted(10000));
        p.closeWriteChannel();
        proof::sleepUntil(clock, at);
        // Stopped, looked at, killed: what the run held at the kill is known.
        const qint64 pid = p.processId();
        const bool stopped = heldlocks::stop(pid);
        const bool writing = stopped && heldlocks::sqliteWriting(pid, file);
        const bool locked = stopped && holdsFunctionLock(pid, file);
        ::kill(pid_t(pid), SIGKILL);
        QVERIFY(p.waitForFinished(30000));
        const bool ranOut = p.exitStatus() == QProcess::NormalExit;
        if (writing || locked) ++underWay_;
        if (ranOut) {
            QCOMPARE(p.exitCode(), 0);
            ++after_;
        }

        const QString state = checkCompany(file);
        QVERIFY2(state == QLatin1String("none") || state == QLatin1String("whole"), qPrintable(state));
        (state == QLatin1String("none") ? none_ : all_) += 1;
        kills_.note(writing && locked && state == QLatin1String("none"));

        // The lock the killed run held is free at once.
        {
            ledger::TaskLock lock(ledger::sqliteConnectionString(file));
            const int32_t h = lock.acquire(QStringLiteral("Gl0407"), QStringLiteral("NEXT"), 2026, 1);
            QVERIFY2(h > 0, "the killed run's function lock is still held");
            QVERIFY(lock.release(h));
        }

        // Every fourth kill: the next run takes over and finishes the work.
        if (step % 4 == 1) {
            const proof::Result next = proof::runCli(unpostArgs(file));
            QVERIFY2(next.status == 0, qPrintable(next.describe()));
            // It de-posts what the killed run left; the written-off vouchers stay.
            auto c = host::Connection::open(ledger::sqliteConnectionString(file));
            QCOMPARE(proof::text(*c, QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
            QVERIFY(ledger::checkInvariant(*c).isEmpty());
            const proof::Counts now = proof::counts(*c);
            QCOMPARE(now.postable, 0);
            QCOMPARE(now.posted, before_.posted - before_.postable);
            QCOMPARE(now.runLog, before_.runLog + (state == QLatin1String("none") ? 1 : 2));
            QVERIFY(!next.outText().contains(QStringLiteral(u"成功反过账")) || state == QLatin1String("none"));
        }
        qInfo("killed at %.0f ms: %s%s", double(at) / 1e6, qPrintable(state),
              ranOut    ? " (it had ended)"
              : writing ? " (inside its write transaction)"
              : locked  ? " (holding the function lock)"
                        : "");
        proof::removeCompany(file);
    }

    // An interrupt while the run holds SQLite's write lock in the middle of its
    // work: the run is stopped (SIGSTOP) until it is found holding the lock,
    // sent SIGINT and let go on (SIGCONT). It rolls back and says so; nothing
    // was changed and the function lock is free. The rows signal at different
    // points of the write: after the run was found writing once, or let go on
    // and found writing again a few more times. A signal that came as the
    // commit was under way may find the work done (and the run says so); most
    // must find it undone (interruptsLanded).
    void interruptedWhileWriting_data() {
        QTest::addColumn<int>("more");  // further times the run is found writing before the signal
        for (int more : {0, 1, 2, 3, 5, 8})
            QTest::newRow(qPrintable(QStringLiteral("found writing %1 more").arg(more))) << more;
    }
    void interruptedWhileWriting() {
        QFETCH(int, more);
        const QString file = proof::copyCompany(pristine_, path(QStringLiteral("interrupted%1.db").arg(more)));
        QProcess p;
        proof::prepare(p);
        p.start(proof::cliProgram(), unpostArgs(file));
        QVERIFY(p.waitForStarted(10000));
        p.closeWriteChannel();
        const qint64 pid = p.processId();
        for (int found = -1; found < more;) {
            QVERIFY2(heldlocks::stop(pid), "the run ended before it was found holding the write lock");
            if (heldlocks::sqliteWriting(pid, file)) ++found;
            if (found == more) break;
            ::kill(pid_t(pid), SIGCONT);
            QThread::usleep(500);  // the pace of the looks, not a wait for the run
        }
        QVERIFY(heldlocks::sqliteWriting(pid, file));  // stopped, holding the write lock
        ::kill(pid_t(pid), SIGINT);
        ::kill(pid_t(pid), SIGCONT);
        const proof::Result r = proof::finish(p, 60000);
        QVERIFY2(r.status == 128 + SIGINT, qPrintable(r.describe()));
        const QString state = checkCompany(file);
        QVERIFY2(state == QLatin1String("none") || state == QLatin1String("whole"), qPrintable(state));
        ++interrupts_;
        if (state == QLatin1String("none")) {
            ++rolledBack_;
            QCOMPARE(r.errText(), QStringLiteral("gltool-cli: interrupted by SIGINT: nothing was changed\n"));
        } else {
            QCOMPARE(r.errText(), QStringLiteral("gltool-cli: interrupted by SIGINT: the job was done before the "
                                                 "interrupt; its changes are committed\n"));
        }
        qInfo("interrupted while writing: %s", state == QLatin1String("none") ? "rolled back" : "already committed");
        {
            ledger::TaskLock lock(ledger::sqliteConnectionString(file));
            const int32_t h = lock.acquire(QStringLiteral("Gl0407"), QStringLiteral("NEXT"), 2026, 1);
            QVERIFY2(h > 0, "the interrupted run's function lock is still held");
            QVERIFY(lock.release(h));
        }
        proof::removeCompany(file);
    }

    // Interrupts inside the write transaction roll the run back: all but the
    // odd one that came as the commit was under way.
    void interruptsLanded() {
        qInfo("of %d interrupts while writing, %d rolled the run back", interrupts_, rolledBack_);
        QVERIFY(interrupts_ > 0);
        QVERIFY2(rolledBack_ >= interrupts_ - 1, "interrupts inside the write transaction let the run commit");
    }

    // The kills landed: some found the run inside its write transaction and
    // left nothing done, so the rollback of a run under way was seen.
    void killsLandedMidRun() {
        qInfo("%d left nothing done, %d the whole run (%d had ended before the kill); %d found the run under way",
              none_, all_, after_, underWay_);
        PROOF_VERIFY_KILLS_LANDED(kills_, kMidRun);
    }
};

QTEST_GUILESS_MAIN(TestProofCrash)
#include "tst_proof_crash.moc"
