#pragma once
// The function lock as whole de-posting runs meet it, on any backend (the
// rows of tst_proof_lock): two gltool-cli runs at once on one company, and a
// run killed while it holds the lock.

#include "ledger/tasklock.h"
#include "tests/proof/stalledrun.h"

namespace runlockchecks {

// Where the runs go: gltool-cli's session arguments and environment, the
// company's connection string (for the lock and the checks).
struct Company {
    QStringList session;
    QHash<QString, QString> env;
    QString connection;
    QString folder;  // for the pipes
};

inline QStringList unpostArgs(const Company& co) {
    return co.session + QStringList{QStringLiteral("unpost"), QStringLiteral("--yes")};
}

// The lock is free: a holder takes it within `withinMs` (0: at the first try).
inline bool lockFreeWithin(const QString& connection, int withinMs, qint64* tookMs = nullptr) {
    ledger::TaskLock lock(connection);
    QElapsedTimer t;
    t.start();
    for (;;) {
        const int32_t h = lock.acquire(QStringLiteral("Gl0407"), QStringLiteral("NEXT"), 2026, 1);
        if (h > 0) {
            if (tookMs) *tookMs = t.elapsed();
            return lock.release(h);
        }
        if (t.elapsed() >= withinMs) return false;
        QThread::msleep(50);
    }
}

inline bool lockHeld(const QString& connection) {
    ledger::TaskLock lock(connection);
    const int32_t h = lock.acquire(QStringLiteral("Gl0407"), QStringLiteral("PROBE"), 2026, 1);
    if (h > 0) lock.release(h);
    return h == 0;
}

// Two runs started together: exactly one proceeds, the other is refused with
// the lock's text (exit 3, nothing on standard output), and the company ends
// with the one run's work done once.
inline void twoRunsTogether(const Company& co, const QString& language, const QString& refusal) {
    QHash<QString, QString> env = co.env;
    env[QStringLiteral("LEDGER_LANGUAGE")] = language;
    auto c = host::Connection::open(co.connection);
    const proof::Counts before = proof::counts(*c);

    proof::StalledRun runs[2];
    QVERIFY(runs[0].start(co.folder + QStringLiteral("/a.fifo"), unpostArgs(co), env));
    QVERIFY(runs[1].start(co.folder + QStringLiteral("/b.fifo"), unpostArgs(co), env));
    const int loser = proof::firstToEnd(runs[0], runs[1]);
    QVERIFY2(loser >= 0, "neither run ended");
    proof::StalledRun& winner = runs[1 - loser];

    const proof::Result refused = runs[loser].ended();
    QVERIFY2(refused.status == 3, qPrintable(refused.describe()));
    QCOMPARE(refused.errText(), QStringLiteral("error 16390: ") + refusal + u'\n');
    QVERIFY(refused.out.isEmpty());

    // The other holds the lock while its report waits to be read.
    QVERIFY(proof::waitUntilReporting(winner));
    QVERIFY(lockHeld(co.connection));
    const proof::Result done = winner.drain();
    QVERIFY2(done.status == 0, qPrintable(done.describe()));
    // The premise: the report outgrew the pipe, so the winner did wait with the lock.
    QVERIFY2(done.out.size() > 65536, qPrintable(QStringLiteral("a report of %1 bytes").arg(done.out.size())));

    const proof::Counts after = proof::counts(*c);
    QCOMPARE(after.postable, 0);
    QCOMPARE(after.posted, before.posted - before.postable);
    QCOMPARE(after.runLog, before.runLog + 1);
    QVERIFY(ledger::checkInvariant(*c).isEmpty());
    QVERIFY(lockFreeWithin(co.connection, 0));
}

// A run killed while it holds the lock: a run meanwhile is refused; once it is
// killed the lock is free (at once on one machine's file; a server within
// `freeWithinMs`), and the next run proceeds.
inline void killedHolderFreesLock(const Company& co, int freeWithinMs) {
    auto c = host::Connection::open(co.connection);
    const proof::Counts before = proof::counts(*c);

    proof::StalledRun holder;
    QVERIFY(holder.start(co.folder + QStringLiteral("/holder.fifo"), unpostArgs(co), co.env));
    QVERIFY(proof::waitUntilReporting(holder));
    const proof::Result meanwhile = proof::runCli(unpostArgs(co), co.env);
    QVERIFY2(meanwhile.status == 3, qPrintable(meanwhile.describe()));
    QVERIFY(meanwhile.errText().startsWith(QStringLiteral("error 16390: ")));

    ::kill(pid_t(holder.pid()), SIGKILL);
    QCOMPARE(holder.ended().status, -1);
    qint64 took = 0;
    QVERIFY2(lockFreeWithin(co.connection, freeWithinMs, &took), "the killed holder's lock stays taken");
    qInfo("the killed holder's lock was free after %lld ms", took);

    // The killed run had committed before it reported; the next run finds only
    // the written-off vouchers, reports them and de-posts nothing more.
    const proof::Result next = proof::runCli(unpostArgs(co), co.env);
    QVERIFY2(next.status == 0, qPrintable(next.describe()));
    const proof::Counts after = proof::counts(*c);
    QCOMPARE(after.postable, 0);
    QCOMPARE(after.posted, before.posted - before.postable);
    QCOMPARE(after.runLog, before.runLog + 2);
    QVERIFY(ledger::checkInvariant(*c).isEmpty());
}

}  // namespace runlockchecks
