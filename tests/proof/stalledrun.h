#pragma once
// A gltool-cli run whose report nobody reads yet: its standard output is a
// named pipe that the test holds open for reading and leaves unread, so once
// the report outgrows the pipe's buffer the run waits in the middle of writing
// it: after its transaction, with the function lock still held. Reading the
// pipe lets it go on.

#include "tests/proof/proofkit.h"

#include <QByteArray>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

namespace proof {

class StalledRun {
public:
    StalledRun() = default;
    StalledRun(const StalledRun&) = delete;
    StalledRun& operator=(const StalledRun&) = delete;
    ~StalledRun() {
        if (p_.state() != QProcess::NotRunning) {
            p_.kill();
            p_.waitForFinished(10000);
        }
        if (fd_ >= 0) ::close(fd_);
        if (!fifo_.isEmpty()) QFile::remove(fifo_);
    }

    // Starts gltool-cli with `args`; `fifo` is a path for the named pipe.
    bool start(const QString& fifo, const QStringList& args, const QHash<QString, QString>& env = {}) {
        fifo_ = fifo;
        QFile::remove(fifo);
        if (::mkfifo(QFile::encodeName(fifo).constData(), 0600) != 0) return false;
        fd_ = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
        if (fd_ < 0) return false;
        prepare(p_, env);
        p_.setStandardOutputFile(fifo);
        p_.start(cliProgram(), args);
        if (!p_.waitForStarted(10000)) return false;
        p_.closeWriteChannel();
        return true;
    }

    QProcess& process() { return p_; }
    bool running() {
        p_.waitForFinished(0);
        return p_.state() != QProcess::NotRunning;
    }
    qint64 pid() const { return p_.processId(); }
    // Bytes written to the pipe and not read yet.
    int queuedBytes() const {
        int n = 0;
        return ::ioctl(fd_, FIONREAD, &n) == 0 ? n : 0;
    }

    // Reads what is there without waiting.
    void readAvailable() {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            out_.append(buf, n);
        }
    }

    // Reads the report until the run ends; its status (-1: killed or timed out).
    Result drain(int timeoutMs = 120000) {
        QElapsedTimer t;
        t.start();
        while (running() && t.elapsed() < timeoutMs) {
            pollfd pf{fd_, POLLIN, 0};
            ::poll(&pf, 1, 50);
            readAvailable();
        }
        return ended();
    }

    // The run after it ended (or was killed).
    Result ended() {
        if (running()) p_.waitForFinished(30000);
        readAvailable();
        Result r;
        r.status = p_.exitStatus() == QProcess::NormalExit && p_.state() == QProcess::NotRunning ? p_.exitCode() : -1;
        r.out = out_;
        r.err = p_.readAllStandardError();
        return r;
    }

private:
    QProcess p_;
    QString fifo_;
    int fd_ = -1;
    QByteArray out_;
};

// Waits until one of the runs has ended; its index, or -1 after `timeoutMs`.
inline int firstToEnd(StalledRun& a, StalledRun& b, int timeoutMs = 60000) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        if (!a.running()) return 0;
        if (!b.running()) return 1;
        QThread::msleep(20);
    }
    return -1;
}

// Waits until a run has begun writing its report (bytes wait in the pipe):
// it is past its transaction and holds the function lock until the report is
// read. False when it ended instead, or after `timeoutMs`.
inline bool waitUntilReporting(StalledRun& r, int timeoutMs = 60000) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        if (r.queuedBytes() > 0) return true;
        if (!r.running()) return false;
        QThread::msleep(10);
    }
    return false;
}

}  // namespace proof
