/*
 * Answers questions about the running process and its computer, overwrites text that must not
 * linger in memory, and tells a program whether another instance of it runs. The instance check
 * picks a folder that belongs to the user alone, builds a file name from the given name and takes
 * an exclusive lock on that file. The lock hangs on the open descriptor, so the SingleInstance
 * object must live as long as the claim.
 */
#include "host/process.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstring>

namespace host::process {

int32_t id() { return static_cast<int32_t>(::getpid()); }

QString computerName() {
    // The last byte is not offered to gethostname and stays zero, so the text ends even when a
    // name fills the rest.
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return QStringLiteral("NoName");
    const QString name = QString::fromLocal8Bit(buf).trimmed();
    return name.isEmpty() ? QStringLiteral("NoName") : name;
}

QString programFolder() {
    // applicationDirPath needs an application object; before one exists the kernel's link to the
    // executable answers.
    if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath();
    const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    if (!exe.isEmpty()) return QFileInfo(exe).absolutePath();
    return QDir::currentPath();
}

QString commandLineText(const QStringList& arguments) { return arguments.mid(1).join(QLatin1Char(' ')); }

void forbidCoreDumps() {
    const struct rlimit none { 0, 0 };
    ::setrlimit(RLIMIT_CORE, &none);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void wipe(QString& text) {
    // A shared buffer or a literal's read-only data must not be written. The compiler may not drop
    // explicit_bzero, as it may a memset just before release.
    if (text.isDetached() && !text.isEmpty())
        ::explicit_bzero(const_cast<QChar*>(text.constData()), std::size_t(text.size()) * sizeof(QChar));
    text = QString();
}

void wipe(QByteArray& bytes) {
    if (bytes.isDetached() && !bytes.isEmpty())
        ::explicit_bzero(const_cast<char*>(bytes.constData()), std::size_t(bytes.size()));
    bytes = QByteArray();
}

namespace {
// A folder of this user alone: the session's runtime folder when it is one,
// else /tmp/gltool-<uid>, made on first use. A folder someone else owns, or a
// link put in its place, is not used.
bool ownPrivateDir(const QByteArray& path) {
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 0077) == 0;
}

QByteArray lockFolder() {
    const QByteArray xdg = qgetenv("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty() && ownPrivateDir(xdg)) return xdg;
    const QByteArray tmp = "/tmp/gltool-" + QByteArray::number(static_cast<qulonglong>(::getuid()));
    // EEXIST is the usual result from the second run on; ownPrivateDir then judges the folder,
    // whoever made it.
    if (::mkdir(tmp.constData(), 0700) != 0 && errno != EEXIST) return QByteArray();
    return ownPrivateDir(tmp) ? tmp : QByteArray();
}

// Each byte outside the plain set becomes '_': "My App" gives "gltool-My_App.lock", and an empty
// name gives "gltool-gltool.lock".
QByteArray lockFileName(const QString& name) {
    QByteArray safe;
    for (const char c : name.toUtf8()) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.';
        safe += plain ? c : '_';
    }
    if (safe.isEmpty() || safe.startsWith('.')) safe.prepend("gltool");
    return "gltool-" + safe + ".lock";
}
}  // namespace

SingleInstance::SingleInstance(const QString& name) {
    const QByteArray folder = lockFolder();
    if (folder.isEmpty()) return;  // nowhere to keep a lock: behave as the only instance
    const QByteArray path = folder + '/' + lockFileName(name);
    path_ = QFile::decodeName(path);
    // O_CLOEXEC keeps the descriptor, and with it the lock, out of programs this one starts.
    fd_ = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    // The lock belongs to the open file: it goes with the process, however it ends.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        // errno is read before close can change it. A failure other than a held lock leaves other_
        // false.
        other_ = errno == EWOULDBLOCK;
        ::close(fd_);
        fd_ = -1;
    }
}

SingleInstance::~SingleInstance() {
    if (fd_ >= 0) ::close(fd_);
}

bool SingleInstance::anotherIsRunning() const { return other_; }

}  // namespace host::process
