#pragma once
// Which file locks another process holds, read from /proc/locks without
// taking any: for tests that must know that a process got as far as taking a
// lock (its single-instance lock, the function lock, SQLite's write lock) at
// the moment they look. Taking the lock to find out would race the process.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>

#include <QElapsedTimer>
#include <QThread>

#include <sys/stat.h>
#include <csignal>

namespace heldlocks {

enum class Kind { Flock, Posix };

// True when process `pid` holds a write (exclusive) lock of `kind` on the file
// at `path`; a POSIX lock must begin at byte `start`.
inline bool holds(qint64 pid, const QString& path, Kind kind, qint64 start = 0) {
    struct stat st {};
    if (pid <= 0 || ::stat(QFile::encodeName(path).constData(), &st) != 0) return false;
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly)) return false;
    // "1: POSIX  ADVISORY  WRITE 16252 fe:00:10952947 120 120"; a waiter reads "1: -> POSIX ...".
    for (const QByteArray& line : locks.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() < 8 || f[1] == "->") continue;
        if (f[1] != (kind == Kind::Flock ? "FLOCK" : "POSIX") || f[3] != "WRITE") continue;
        if (f[4].toLongLong() != pid) continue;
        const QList<QByteArray> device = f[5].split(':');
        if (device.size() != 3 || device[2].toULongLong() != qulonglong(st.st_ino)) continue;
        if (kind == Kind::Posix && f[6].toLongLong() != start) continue;
        return true;
    }
    return false;
}

// True when process `pid` is inside a write transaction of the SQLite
// database at `path` (WAL mode): it holds the write lock, the first lock byte
// (120) of the database's -shm file.
inline bool sqliteWriting(qint64 pid, const QString& path) {
    return holds(pid, path + QStringLiteral("-shm"), Kind::Posix, 120);
}

// The state letter of process `pid` in /proc (R running, S sleeping, T
// stopped, Z ended but not yet reaped, ...); 0 when there is no such process.
inline char state(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return 0;
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');  // the program's name may hold blanks
    return close > 0 && text.size() > close + 2 ? text[close + 2] : char(0);
}

// Stops process `pid` (SIGSTOP) and waits, at most `withinMs`, until it has
// stopped, so that what it holds can be looked at before it is killed. False
// when it did not stop (it had ended).
inline bool stop(qint64 pid, int withinMs = 10000) {
    if (pid <= 0 || ::kill(pid_t(pid), SIGSTOP) != 0) return false;
    QElapsedTimer t;
    t.start();
    for (char now = state(pid); now != 'T' && now != 't'; now = state(pid)) {
        if (now == 0 || now == 'Z' || now == 'X' || t.elapsed() > withinMs) return false;
        QThread::usleep(200);
    }
    return true;
}

// Whether process `pid` has the file at `path` open.
inline bool hasOpen(qint64 pid, const QString& path) {
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    const QString target = QFileInfo(path).canonicalFilePath();
    for (const QFileInfo& fd : fds.entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
        if (fd.symLinkTarget() == target) return true;
    return false;
}

// Whether a thread of process `pid` sleeps in the kernel's timed sleep: how a
// connection's busy handler waits out another connection's SQLite lock.
inline bool sleepsTimed(qint64 pid) {
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile wchan(tasks.filePath(tid + QStringLiteral("/wchan")));
        if (wchan.open(QIODevice::ReadOnly) && wchan.readAll().contains("nanosleep")) return true;
    }
    return false;
}

// Waits, at most `withinMs`, until process `pid` waits for a lock of the
// SQLite database at `path`: it has the file open and sleeps between its
// tries for the lock. False when it ended or never got there.
inline bool waitsForSqliteLock(qint64 pid, const QString& path, int withinMs) {
    QElapsedTimer t;
    t.start();
    while (!(hasOpen(pid, path) && sleepsTimed(pid))) {
        const char now = state(pid);
        if (now == 0 || now == 'Z' || now == 'X' || t.elapsed() > withinMs) return false;
        QThread::usleep(500);
    }
    return true;
}

}  // namespace heldlocks
