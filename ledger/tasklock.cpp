#include "ledger/tasklock.h"

#include "host/database.h"
#include "host/failure.h"
#include "host/statement.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QVariant>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>

namespace ledger {

namespace {

const QString kSource = QStringLiteral("ledger.TaskLock");
constexpr int32_t kLockFailure = -2147220970;

[[noreturn]] void lockFailure(const QString& text) { host::raise(kLockFailure, kSource, text); }

// A task id as a file name: letters, digits, '-' and '_' stay, anything else
// is written as %XX of its UTF-8 bytes; never empty, never a path.
QString fileNameFor(const QString& taskId) {
    QString out;
    for (const char ch : taskId.toUtf8()) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_')
            out += QLatin1Char(static_cast<char>(c));
        else
            out += QStringLiteral("%%1").arg(c, 2, 16, QLatin1Char('0'));
    }
    return out.isEmpty() ? QStringLiteral("%00") : out.left(200);
}

// The folder of an SQLite company's lock files, `<company>.locks`, made when
// missing (mode 0700) and opened without following a link: a link planted in
// its place would put the lock files wherever it points. A folder of another
// user, or one that others may write to, is refused. The descriptor, for openat().
int openLockFolder(const QString& dir) {
    const QByteArray native = QFile::encodeName(dir);
    const auto failure = [&](const QString& why) {
        lockFailure(QStringLiteral("The lock folder %1 %2; it is not used.").arg(dir, why));
    };
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        lockFailure(
            QStringLiteral("Cannot make the lock folder: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        struct stat st {};
        if (::lstat(native.constData(), &st) == 0 && S_ISLNK(st.st_mode)) failure(QStringLiteral("is a symbolic link"));
        if (err == ENOTDIR) failure(QStringLiteral("is not a folder"));
        lockFailure(QStringLiteral("Cannot open the lock folder: %1").arg(QString::fromLocal8Bit(std::strerror(err))));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        lockFailure(QStringLiteral("Cannot open the lock folder: %1").arg(QString::fromLocal8Bit(std::strerror(err))));
    }
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        failure(QStringLiteral("belongs to another user"));
    }
    if (st.st_mode & S_IWOTH) {
        ::close(fd);
        failure(QStringLiteral("may be written by other users"));
    }
    return fd;
}

// A stable 64-bit key of a task id for the server's advisory locks.
qint64 advisoryKey(const QString& taskId) {
    const QByteArray h =
        QCryptographicHash::hash(QByteArrayLiteral("gltool.task:") + taskId.toUtf8(), QCryptographicHash::Sha256);
    quint64 k = 0;
    for (int i = 0; i < 8; ++i) k = (k << 8) | static_cast<unsigned char>(h[i]);
    return static_cast<qint64>(k);
}

// The name of a task's lock where the server's locks are named.
QString resourceOf(const QString& taskId) { return QStringLiteral("gltool.task:") + taskId; }

struct Held {
    int fd = -1;                 // SQLite: the locked file
    host::ConnectionRef server;  // PostgreSQL, SQL Server: the session owning the lock
    QString taskId;
};

}  // namespace

struct TaskLock::Impl {
    QString connectionString;
    host::ConnectionSpec spec;
    std::map<int32_t, Held> held;
    int32_t next = 1;

    void drop(Held& h) {
        if (h.fd >= 0) {
            ::close(h.fd);  // closing the descriptor drops the lock
            h.fd = -1;
        }
        if (h.server) {
            try {
                host::releaseServerLock(*h.server, resourceOf(h.taskId), advisoryKey(h.taskId));
            } catch (...) {}
            h.server.reset();  // ending the session drops the lock in any case
        }
    }
};

TaskLock::TaskLock(const QString& connectionString) : d_(std::make_unique<Impl>()) {
    d_->connectionString = connectionString;
    d_->spec = host::parseConnectionString(connectionString);
}

TaskLock::~TaskLock() {
    for (auto& [handle, h] : d_->held) d_->drop(h);
}

int32_t TaskLock::acquire(const QString& taskId, const QString& machine, int32_t year, int32_t period) {
    Held h;
    h.taskId = taskId;
    const host::Dialect* dialect = &host::dialectFor(d_->spec.backend);
    if (!dialect->isFile()) {
        // The server's own lock, owned by a session that lives as long as the lock.
        h.server = host::Connection::open(d_->connectionString);
        dialect = &h.server->dialect();
    }
    if (dialect->isFile()) {
        const QFileInfo company(d_->spec.sqlitePath);
        const QString base = company.exists() ? company.canonicalFilePath() : company.absoluteFilePath();
        const int folder = openLockFolder(base + QStringLiteral(".locks"));
        const QByteArray name = QFile::encodeName(fileNameFor(taskId));
        const int fd = ::openat(folder, name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        const int openError = errno;
        ::close(folder);
        if (fd < 0)
            lockFailure(
                QStringLiteral("Cannot open the lock file: %1").arg(QString::fromLocal8Bit(std::strerror(openError))));
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK) return 0;
            lockFailure(QStringLiteral("Cannot lock: %1").arg(QString::fromLocal8Bit(std::strerror(err))));
        }
        // Who holds it, for whoever looks.
        const QByteArray who =
            QStringLiteral("%1 %2 %3.%4\n").arg(machine).arg(::getpid()).arg(year).arg(period).toUtf8();
        if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, who.constData(), std::size_t(who.size()), 0) < 0) {
            // the note is only informative
        }
        h.fd = fd;
    } else if (dialect->hasServerLock()) {
        const int r = host::tryServerLock(*h.server, resourceOf(taskId), advisoryKey(taskId), kSource);
        if (r == 0) return 0;
        if (r < 0) lockFailure(QStringLiteral("The server refused the application lock (%1).").arg(r));
    } else {
        lockFailure(QStringLiteral("The function lock is not available on this kind of database."));
    }
    while (d_->next < 1 || d_->held.count(d_->next))
        d_->next = d_->next >= INT32_MAX || d_->next < 1 ? 1 : d_->next + 1;
    const int32_t handle = d_->next;
    d_->next = handle == INT32_MAX ? 1 : handle + 1;
    d_->held.emplace(handle, std::move(h));
    return handle;
}

bool TaskLock::release(int32_t handle) {
    const auto it = d_->held.find(handle);
    if (it == d_->held.end()) return false;
    d_->drop(it->second);
    d_->held.erase(it);
    return true;
}

}  // namespace ledger
