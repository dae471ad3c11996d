#pragma once
// Checks of the ledger's function-lock component (ledger::TaskLock) across
// real processes (ledger_lock_helper holds the lock) and within one process,
// on any backend.

#include "ledger/tasklock.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

#include <csignal>

namespace tasklockchecks {

inline QString helperPath() {
    return QDir(qEnvironmentVariable("GLTOOL_BIN_DIR")).filePath(QStringLiteral("ledger_lock_helper"));
}

// Starts a holder process and returns its first line.
inline QString startHolder(QProcess& p, const QString& connection, const QString& task) {
    p.start(helperPath(), {connection, task});
    if (!p.waitForStarted(10000)) return QStringLiteral("not started");
    if (!p.waitForReadyRead(20000)) return QStringLiteral("no answer");
    return QString::fromUtf8(p.readLine()).trimmed();
}

inline void killHolder(QProcess& p) {
    ::kill(pid_t(p.processId()), SIGKILL);
    p.waitForFinished(10000);
}

// Tries until `deadlineMs` for the lock a killed holder left; the server may
// take a moment to notice a dead session.
inline int32_t acquireSoon(ledger::TaskLock& lock, const QString& task, int deadlineMs) {
    QElapsedTimer t;
    t.start();
    for (;;) {
        const int32_t h = lock.acquire(task, QStringLiteral("TEST"), 2026, 1);
        if (h > 0 || t.elapsed() > deadlineMs) return h;
        QTest::qWait(100);
    }
}

inline void acrossProcesses(const QString& connection, int freeWithinMs) {
    const QString task = QStringLiteral("Gl0407");
    QProcess a;
    QCOMPARE(startHolder(a, connection, task), QStringLiteral("granted 1"));

    ledger::TaskLock here(connection);
    QCOMPARE(here.acquire(task, QStringLiteral("TEST"), 2026, 1), 0);
    QProcess b;
    QCOMPARE(startHolder(b, connection, task), QStringLiteral("refused"));
    b.closeWriteChannel();
    b.waitForFinished(10000);
    // Another task is free meanwhile.
    const int32_t other = here.acquire(QStringLiteral("Gl0101"), QStringLiteral("TEST"), 2026, 1);
    QVERIFY(other >= 1);

    // A holder killed outright leaves the lock free for the next.
    killHolder(a);
    const int32_t h = acquireSoon(here, task, freeWithinMs);
    QVERIFY(h >= 1);
    QProcess c;
    QCOMPARE(startHolder(c, connection, task), QStringLiteral("refused"));
    c.closeWriteChannel();
    c.waitForFinished(10000);
    QVERIFY(here.release(h));
    QVERIFY(!here.release(h));
    QVERIFY(here.release(other));

    // A holder that releases on request frees it at once.
    QProcess d;
    QCOMPARE(startHolder(d, connection, task), QStringLiteral("granted 1"));
    QCOMPARE(here.acquire(task, QStringLiteral("TEST"), 2026, 1), 0);
    d.write("release\n");
    QVERIFY(d.waitForReadyRead(10000));
    QCOMPARE(QString::fromUtf8(d.readLine()).trimmed(), QStringLiteral("released 1"));
    const int32_t again = here.acquire(task, QStringLiteral("TEST"), 2026, 1);
    QVERIFY(again >= 1);
    QVERIFY(here.release(again));
    d.closeWriteChannel();
    d.waitForFinished(10000);
}

inline void withinOneProcess(const QString& connection) {
    ledger::TaskLock one(connection), two(connection);
    const int32_t h = one.acquire(QStringLiteral("Gl0407"), QStringLiteral("M"), 2026, 1);
    QVERIFY(h >= 1);
    QCOMPARE(two.acquire(QStringLiteral("Gl0407"), QStringLiteral("M"), 2026, 1), 0);
    QCOMPARE(one.acquire(QStringLiteral("Gl0407"), QStringLiteral("M"), 2026, 1), 0);  // no second grant
    QVERIFY(!two.release(h));                                                          // not held there
    QVERIFY(!one.release(0));
    QVERIFY(one.release(h));
    const int32_t h2 = two.acquire(QStringLiteral("Gl0407"), QStringLiteral("M"), 2026, 1);
    QVERIFY(h2 >= 1);
    // Destroying the holder releases what it still holds.
    {
        ledger::TaskLock three(connection);
        QVERIFY(three.acquire(QStringLiteral("a/../../b"), QStringLiteral("M"), 2026, 1) >= 1);
    }
    QVERIFY(one.acquire(QStringLiteral("a/../../b"), QStringLiteral("M"), 2026, 1) >= 1);
}

}  // namespace tasklockchecks
