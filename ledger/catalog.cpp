#include "ledger/catalog.h"

#include "host/database.h"
#include "host/failure.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace ledger::catalog {

namespace {

const QString kSource = QStringLiteral("ledger.catalog");
const QString kLedgerGroup = QStringLiteral("ledger");

[[noreturn]] void refuse(const QString& why) { host::raise(BadAccount, kSource, why); }

bool validId(const QString& id) {
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$"));
    return re.match(id).hasMatch() && id.compare(kLedgerGroup, Qt::CaseInsensitive) != 0 &&
           id.compare(QStringLiteral("General"), Qt::CaseInsensitive) != 0;
}

// The catalog file: [group] lines, key=value lines (the value is the rest of
// the line, blanks around it dropped; no quoting), comments (# or ;) and blank
// lines. A rewrite writes every line it does not change with the bytes it had,
// its line end included (bytes that are not UTF-8, a Windows line end, a
// last line without one), and only the lines it changes anew.
struct Line {
    QString key;  // empty: a comment, blank or other line, kept as it was
    QString value;
    QByteArray raw;  // the bytes read, without the line end; empty for a new line
    QByteArray end;  // "\n", "\r\n", or empty for a last line without a line end
    bool changed = false;
};
struct Group {
    QString name;       // empty: the lines before the first group
    QByteArray header;  // the [group] line as read, with its line end; empty for a new group
    QList<Line> lines;
    QString value(const QString& key, const QString& fallback = QString()) const {
        for (const Line& l : lines)
            if (!l.key.isEmpty() && l.key.compare(key, Qt::CaseInsensitive) == 0) return l.value;
        return fallback;
    }
    void set(const QString& key, const QString& value) {
        for (Line& l : lines)
            if (!l.key.isEmpty() && l.key.compare(key, Qt::CaseInsensitive) == 0) {
                if (l.value != value) {
                    l.value = value;
                    l.changed = true;
                }
                return;
            }
        // New keys go after the last key line, before trailing blank lines.
        qsizetype at = lines.size();
        while (at > 0 && lines[at - 1].key.isEmpty() && lines[at - 1].raw.trimmed().isEmpty()) --at;
        Line l;
        l.key = key;
        l.value = value;
        l.changed = true;
        lines.insert(at, l);
    }
};
struct File {
    QByteArray lineEnd = "\n";  // for new lines: the file's first line end
    QList<Group> groups{Group{}};
};

[[noreturn]] void fileFailure(const QString& what, const QString& file, int err) {
    refuse(QStringLiteral("The account catalog %1 %2: %3; it is left as it was.")
               .arg(file, what, QString::fromLocal8Bit(std::strerror(err))));
}

[[noreturn]] void notRegular(const QString& file, mode_t mode) {
    const QString kind = S_ISDIR(mode)                    ? QStringLiteral("a folder")
                         : S_ISFIFO(mode)                 ? QStringLiteral("a FIFO")
                         : S_ISSOCK(mode)                 ? QStringLiteral("a socket")
                         : S_ISCHR(mode) || S_ISBLK(mode) ? QStringLiteral("a device")
                                                          : QStringLiteral("not a file");
    refuse(QStringLiteral("The account catalog %1 cannot be read: it is %2, not a regular file; it is left as it "
                          "was. Name a regular file (LEDGER_ACCOUNTS).")
               .arg(file, kind));
}

// The file the catalog's path names, its links followed: a link's target even
// when it is not there yet (a rewrite writes it, so the link stays).
QString targetFile() {
    QString file = QFileInfo(path()).absoluteFilePath();
    for (int depth = 0; depth < 40; ++depth) {
        const QByteArray native = QFile::encodeName(file);
        struct stat st {};
        if (::lstat(native.constData(), &st) != 0 || !S_ISLNK(st.st_mode)) return file;
        QByteArray target(qsizetype(PATH_MAX) + 1, Qt::Uninitialized);
        const ssize_t n = ::readlink(native.constData(), target.data(), std::size_t(target.size()));
        if (n < 0 || n >= target.size())
            fileFailure(QStringLiteral("cannot be followed"), file, n < 0 ? errno : ENAMETOOLONG);
        target.truncate(n);
        file = QDir::cleanPath(QFileInfo(file).absoluteDir().absoluteFilePath(QFile::decodeName(target)));
    }
    fileFailure(QStringLiteral("cannot be followed"), file, ELOOP);
}

// Writers of the catalog take turns: each holds an exclusive lock (flock) of
// the folder of the catalog's file from its read to the replace, so a change
// made by another process between the two is never written over. The folder
// rather than a lock file beside the catalog: nothing is left beside it, and
// the folder is there for as long as the catalog is. Readers need no lock: the
// file is replaced whole.
class WriteLock {
public:
    WriteLock() {
        const QString file = targetFile();
        const QString folder = QFileInfo(file).absolutePath();
        QDir().mkpath(folder);
        const QByteArray native = QFile::encodeName(folder);
        fd_ = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) fileFailure(QStringLiteral("cannot be written (its folder cannot be opened)"), file, errno);
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd_);
            fileFailure(QStringLiteral("cannot be locked"), file, err);
        }
        // The folder must take the new file that replaces the catalog.
        if (::access(native.constData(), W_OK) != 0) {
            const int err = errno;
            ::close(fd_);
            fileFailure(QStringLiteral("cannot be written"), file, err);
        }
    }
    ~WriteLock() { ::close(fd_); }  // the lock ends with its descriptor
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

private:
    int fd_ = -1;
};

// The whole file, or a failure: a catalog that is there but cannot be read in
// full is never taken for an empty one. A missing file is an empty catalog.
File readFile() {
    File out;
    const QString file = path();
    const QByteArray native = QFile::encodeName(file);
    // Without waiting: a FIFO or a device opened for reading could hold the
    // program for ever; it is refused below.
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return out;
        fileFailure(QStringLiteral("cannot be read"), file, errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        fileFailure(QStringLiteral("cannot be read"), file, err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        notRegular(file, st.st_mode);
    }
    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            fileFailure(QStringLiteral("cannot be read"), file, err);
        }
        bytes.append(buffer, n);
    }
    ::close(fd);

    qsizetype at = 0;
    bool first = true;
    while (at < bytes.size()) {
        const qsizetype nl = bytes.indexOf('\n', at);
        Line l;
        if (nl < 0) {
            l.raw = bytes.mid(at);
            at = bytes.size();
        } else {
            l.raw = bytes.mid(at, nl - at);
            l.end = "\n";
            at = nl + 1;
            if (l.raw.endsWith('\r')) {
                l.raw.chop(1);
                l.end = "\r\n";
            }
        }
        if (first && !l.end.isEmpty()) out.lineEnd = l.end;
        first = false;
        const QString t = QString::fromUtf8(l.raw).trimmed();
        if (t.startsWith(QLatin1Char('[')) && t.endsWith(QLatin1Char(']'))) {
            Group g;
            g.name = t.mid(1, t.size() - 2).trimmed();
            g.header = l.raw + l.end;
            out.groups.append(g);
        } else {
            if (!t.isEmpty() && !t.startsWith(QLatin1Char('#')) && !t.startsWith(QLatin1Char(';')) &&
                t.contains(QLatin1Char('='))) {
                const qsizetype eq = t.indexOf(QLatin1Char('='));
                QString value = t.mid(eq + 1).trimmed();
                if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
                    value = value.mid(1, value.size() - 2);
                l.key = t.left(eq).trimmed();
                l.value = value;
            }
            out.groups.last().lines.append(l);
        }
    }
    return out;
}

// Replaces the file at once: the new text goes to a file beside it, is synced
// and renamed over it, with the old file's mode (and owner, where allowed). A
// failure on the way leaves the old file as it was.
void writeFile(const File& in) {
    QByteArray out;
    bool open = false;  // the last line written has no line end
    const auto put = [&](const QByteArray& line, const QByteArray& end) {
        if (open) out += in.lineEnd;
        out += line;
        out += end;
        open = end.isEmpty();
    };
    for (const Group& g : in.groups) {
        if (!g.header.isEmpty()) {
            put(g.header, QByteArray());
            open = !g.header.endsWith('\n');
        } else if (!g.name.isEmpty()) {
            if (open) put(QByteArray(), in.lineEnd);
            if (!out.isEmpty() && !out.endsWith("\n\n") && !out.endsWith("\r\n\r\n")) out += in.lineEnd;
            put('[' + g.name.toUtf8() + ']', in.lineEnd);
        }
        for (const Line& l : g.lines) {
            if (!l.changed) {
                put(l.raw, l.end);
                continue;
            }
            const QByteArray text = (l.key + QLatin1Char('=') + l.value).toUtf8();
            put(text, l.raw.isEmpty() && l.end.isEmpty() ? in.lineEnd : l.end);
        }
    }

    const QString file = targetFile();  // through a link, even a dangling one: the link stays
    const QString folder = QFileInfo(file).absolutePath();
    QDir().mkpath(folder);
    const QByteArray native = QFile::encodeName(file);
    struct stat old {};
    const bool hadFile = ::stat(native.constData(), &old) == 0;

    static std::atomic<unsigned> seq{0};
    QByteArray temp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temp = native + ".new-" + QByteArray::number(::getpid()) + '-' + QByteArray::number(seq++);
        fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) fileFailure(QStringLiteral("cannot be written (no new file beside it)"), file, errno);
    const auto fail = [&](int err) {
        ::close(fd);
        ::unlink(temp.constData());
        fileFailure(QStringLiteral("cannot be written"), file, err);
    };
    if (hadFile) {
        if (::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM) fail(errno);
        if (::fchmod(fd, old.st_mode & 07777) != 0) fail(errno);
    }
    for (qsizetype done = 0; done < out.size();) {
        const ssize_t n = ::write(fd, out.constData() + done, std::size_t(out.size() - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        done += n;
    }
    if (::fsync(fd) != 0) fail(errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.constData());
        fileFailure(QStringLiteral("cannot be written"), file, err);
    }
    if (::rename(temp.constData(), native.constData()) != 0) {
        const int err = errno;
        ::unlink(temp.constData());
        fileFailure(QStringLiteral("cannot be replaced"), file, err);
    }
    const int dir = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);  // the rename itself on disk
        ::close(dir);
    }
}

Group* findGroup(QList<Group>& groups, const QString& name) {
    for (Group& g : groups)
        if (!g.name.isEmpty() && g.name == name) return &g;
    return nullptr;
}

}  // namespace

bool Account::isServer() const {
    const host::ConnectionSpec spec = host::parseConnectionString(connectionString);
    return host::dialectFor(spec.backend).isServer(spec);
}

QString Account::server() const {
    if (!isServer()) return QString();
    // A server company in the provider's form (SQL Server) names its server by Data Source.
    if (!itemValue(connectionString, {QStringLiteral("Provider")}).isEmpty())
        return itemValue(connectionString, {QStringLiteral("Data Source"), QStringLiteral("Server")});
    return itemValue(connectionString, {QStringLiteral("Server"), QStringLiteral("Servername")});
}

QString path() {
    const QString over = qEnvironmentVariable("LEDGER_ACCOUNTS");
    if (!over.isEmpty()) return over;
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/ledger/accounts.ini");
}

void checkWritable() {
    const WriteLock turn;
    readFile();
}

QList<Account> accounts() {
    QList<Account> out;
    QStringList seen;
    for (const Group& g : readFile().groups) {
        if (!validId(g.name) || seen.contains(g.name)) continue;
        seen.append(g.name);
        Account a;
        a.id = g.name;
        a.name = g.value(QStringLiteral("name"));
        a.connectionString = removeItems(g.value(QStringLiteral("connection")), host::passwordKeys());
        a.setupType = g.value(QStringLiteral("setuptype"), a.setupType);
        const QString closed = g.value(QStringLiteral("closed")).trimmed();
        a.closed = closed == QLatin1String("1") || closed.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
        if (a.connectionString.isEmpty()) continue;
        if (a.name.isEmpty()) a.name = a.id;
        out.append(a);
    }
    return out;
}

std::optional<Account> find(const QString& id) {
    for (const Account& a : accounts())
        if (a.id == id) return a;
    return std::nullopt;
}

void addAccount(const Account& account) {
    if (!validId(account.id))
        refuse(
            QStringLiteral("An account id is 1 to 64 letters, digits, '.', '_' or '-', beginning with a "
                           "letter or digit (and neither \"ledger\" nor \"General\")."));
    if (account.name.trimmed().isEmpty()) refuse(QStringLiteral("The account %1 needs a name.").arg(account.id));
    if (account.name.contains(QLatin1Char(';')) || account.name.contains(QLatin1Char('{')) ||
        account.name.contains(QLatin1Char('}')))
        refuse(QStringLiteral("The name of account %1 may not contain ';', '{' or '}'.").arg(account.id));
    for (const QString& v : {account.name, account.connectionString, account.setupType})
        if (v.contains(QLatin1Char('\n')) || v.contains(QLatin1Char('\r')))
            refuse(QStringLiteral("The entry of account %1 may not contain line breaks.").arg(account.id));
    if (account.setupType.contains(QLatin1Char(';')) || account.setupType.contains(QLatin1Char('{')) ||
        account.setupType.contains(QLatin1Char('}')))
        refuse(QStringLiteral("The setup type of account %1 may not contain ';', '{' or '}'.").arg(account.id));
    Account a = account;
    a.connectionString = removeItems(account.connectionString, host::passwordKeys()).trimmed();
    if (a.connectionString.isEmpty())
        refuse(QStringLiteral("The account %1 needs a connection string.").arg(account.id));
    if (a.connectionString.contains(QLatin1Char('}')) || a.connectionString.contains(QLatin1Char('{')))
        refuse(QStringLiteral("The connection string of account %1 contains a brace; a property string cannot "
                              "carry it. Name an ODBC driver without braces.")
                   .arg(account.id));
    host::parseConnectionString(a.connectionString);  // an unknown form fails here, clearly
    const WriteLock turn;
    File file = readFile();
    Group* g = findGroup(file.groups, a.id);
    if (!g) {
        file.groups.append(Group{a.id, {}, {}});
        g = &file.groups.last();
    }
    g->set(QStringLiteral("name"), a.name);
    g->set(QStringLiteral("connection"), a.connectionString);
    g->set(QStringLiteral("setuptype"), a.setupType);
    g->set(QStringLiteral("closed"), a.closed ? QStringLiteral("1") : QStringLiteral("0"));
    writeFile(file);
}

void addAccount(const QString& id, const QString& name, const QString& connectionString) {
    Account a;
    a.id = id;
    a.name = name;
    a.connectionString = connectionString;
    addAccount(a);
}

bool removeAccount(const QString& id) {
    if (!validId(id)) return false;
    const WriteLock turn;
    File file = readFile();
    const qsizetype before = file.groups.size();
    file.groups.removeIf([&](const Group& g) { return !g.name.isEmpty() && g.name == id; });
    if (file.groups.size() == before) return false;
    writeFile(file);
    return true;
}

QVariant setting(const QString& key, const QVariant& defaultValue) {
    for (const Group& g : readFile().groups) {
        if (g.name != kLedgerGroup) continue;
        for (const Line& l : g.lines)
            if (!l.key.isEmpty() && l.key.compare(key, Qt::CaseInsensitive) == 0) return l.value;
    }
    return defaultValue;
}

void setSetting(const QString& key, const QVariant& value) {
    const WriteLock turn;
    File file = readFile();
    Group* g = findGroup(file.groups, kLedgerGroup);
    if (!g) {
        file.groups.append(Group{kLedgerGroup, {}, {}});
        g = &file.groups.last();
    }
    const QString text = value.toString();
    if (text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r')))
        refuse(QStringLiteral("A setting of the ledger may not contain line breaks."));
    g->set(key, text);
    writeFile(file);
}

QString removeItems(const QString& connectionString, const QStringList& keys) {
    return host::withoutItems(connectionString, keys);
}

QString itemValue(const QString& connectionString, const QStringList& keys) {
    return host::itemValue(connectionString, keys);
}

QString setItem(const QString& connectionString, const QStringList& keys, const QString& value) {
    return host::withItem(connectionString, keys, value);
}

}  // namespace ledger::catalog
