#include "cli/archive.h"

#include "host/connectionpool.h"
#include "host/database.h"
#include "host/failure.h"
#include "host/statement.h"
#include "ledger/billinfo.h"
#include "ledger/schema.h"
#include "login/AdminTrail.h"
#include "login/Application.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace cli {

namespace {

const QString kSource = QStringLiteral("gltool-cli");

// The archive file: written whole and synced under its unfinished name, and
// given its own name only once the log's delete has committed, so a file
// under the archive's name always holds exactly the rows removed. A file
// left under the unfinished name (a kill, a crash) is never removed by a
// later run: it may hold the only copy of rows a committed delete removed.
class ArchiveFile {
public:
    explicit ArchiveFile(const QString& path)
        : path_(QFileInfo(path).absoluteFilePath()), work_(unfinishedArchiveName(path_)) {
        if (const auto left = leftoverArchive(path_))
            host::raise(ArchiveExists, kSource, *left + QStringLiteral("; nothing was removed from the log"));
        if (const QFileInfo final(path_); final.exists() || final.isSymLink())
            failed(EEXIST, QStringLiteral("cannot be created: %1 exists already").arg(path_));
        const QByteArray name = QFile::encodeName(work_);
        // O_EXCL: never an existing file, nor through a link.
        fd_ = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) failed(errno, QStringLiteral("cannot be created"));
        created_ = true;
        // The mode whatever the umask: a log can hold names.
        if (::fchmod(fd_, 0600) != 0) {
            const int error = errno;
            discard();  // no destructor runs for a constructor that raises
            failed(error, QStringLiteral("cannot be made private"));
        }
    }
    ~ArchiveFile() {
        if (!keep_)
            discard();
        else if (fd_ >= 0)
            ::close(fd_);
    }
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;

    const QString& path() const { return path_; }
    const QString& unfinishedPath() const { return work_; }

    void append(const QString& text) {
        buffer_ += text.toUtf8();
        if (buffer_.size() >= 1 << 16) flush();
    }
    // Everything on the disk: written, synced, closed, and its name synced in its folder.
    void finish() {
        flush();
        if (::fsync(fd_) != 0) failed(errno, QStringLiteral("cannot be synced"));
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) failed(errno, QStringLiteral("cannot be closed"));
        syncFolder();
    }
    // The archive stays, whatever happens next.
    void keep() { keep_ = true; }
    // After the commit: the finished file takes the archive's name (never
    // over a file that appeared there meanwhile). Raises, the file kept under
    // its unfinished name, when it cannot.
    void publish() {
        keep_ = true;
        const QByteArray from = QFile::encodeName(work_);
        const QByteArray to = QFile::encodeName(path_);
        if (::link(from.constData(), to.constData()) != 0) {
            const int error = errno;
            host::raise(error == EEXIST ? ArchiveExists : ArchiveAccess, kSource,
                        QStringLiteral("the log was cleared, but its archive could not be named %1 (%2); the "
                                       "removed entries are in %3")
                            .arg(path_, QString::fromLocal8Bit(std::strerror(error)), work_));
        }
        ::unlink(from.constData());
        syncFolder();
    }

private:
    void syncFolder() const {
        const QByteArray folder = QFile::encodeName(QFileInfo(path_).absolutePath());
        const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);  // some file systems cannot sync a folder; the file itself is synced
            ::close(dir);
        }
    }

    // Closes the file and removes what was written.
    void discard() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (created_) ::unlink(QFile::encodeName(work_).constData());
        created_ = false;
    }

    void flush() {
        const char* p = buffer_.constData();
        qsizetype left = buffer_.size();
        while (left > 0) {
            const ssize_t n = ::write(fd_, p, size_t(left));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) failed(n < 0 ? errno : ENOSPC, QStringLiteral("cannot be written"));
            p += n;
            left -= n;
        }
        buffer_.clear();
    }

    [[noreturn]] void failed(int error, const QString& what) const {
        int32_t number = ArchiveAccess;
        switch (error) {
        case EEXIST: number = ArchiveExists; break;
        case ENOSPC:
        case EDQUOT:
        case EFBIG: number = ArchiveDiskFull; break;
        case EACCES:
        case EPERM:
        case EROFS: number = ArchiveDenied; break;
        case ENOENT:
        case ENOTDIR: number = ArchivePathNotFound; break;
        case ELOOP: number = ArchiveExists; break;  // O_NOFOLLOW met a link
        default: break;
        }
        host::raise(number, kSource,
                    QStringLiteral("the archive %1 %2 (%3); nothing was removed from the log")
                        .arg(path_, what, QString::fromLocal8Bit(std::strerror(error))));
    }

    QString path_;
    QString work_;  // the unfinished name
    int fd_ = -1;
    bool created_ = false;
    bool keep_ = false;
    QByteArray buffer_;
};

// Holds the log against other writers until the transaction ends, so what is
// read below is what the statement removes. SQLite's write transaction holds
// the whole file already.
void holdLog(host::Connection& c) {
    const QString hold = c.dialect().holdAgainstWriters(QStringLiteral("t_log"));
    if (hold.isEmpty()) return;
    host::Statement q(c, kSource);
    q.execute(hold);
}

}  // namespace

QString unfinishedArchiveName(const QString& path) { return path + QStringLiteral(".unfinished"); }

std::optional<QString> leftoverArchive(const QString& path) {
    const QString work = unfinishedArchiveName(path);
    const QFileInfo info(work);
    if (!info.exists() && !info.isSymLink()) return std::nullopt;
    QFile f(work);
    qint64 rows = 0;
    QString first, last;
    if (!info.isSymLink() && info.isFile() && f.open(QIODevice::ReadOnly)) {
        f.readLine();  // the header
        while (!f.atEnd()) {
            const QByteArray line = f.readLine();
            if (!line.endsWith('\n')) break;  // a line cut by the end of the writing
            ++rows;
            const QString time = QString::fromUtf8(line.left(line.indexOf(',')));
            if (first.isEmpty()) first = time;
            last = time;
        }
    }
    QString what = rows == 0 ? QStringLiteral("no whole entry")
                             : QStringLiteral("%1 entries, from %2 to %3").arg(rows).arg(first, last);
    return QStringLiteral(
               "%1 is an unfinished archive of an earlier clear-log that was stopped (%2). It was written before "
               "that clear-log committed: if the log still holds these entries, nothing was removed and the file "
               "may be deleted; if not, it is their only copy, so keep it (rename it to %3). It is never removed "
               "for you; choose another --archive or move it away")
        .arg(work, what, path);
}

std::optional<QString> archiveRefusal(const QString& path) {
    const QFileInfo info(path);
    if (info.exists() || info.isSymLink())
        return QStringLiteral("--archive: %1 exists already; the archive is always a new file").arg(path);
    if (const auto left = leftoverArchive(QFileInfo(path).absoluteFilePath()))
        return QStringLiteral("--archive: ") + *left;
    return std::nullopt;
}

QString csvField(const QString& text) {
    bool quote = false;
    for (const QChar ch : text)
        if (ch == u',' || ch == u'"' || ch == u'\r' || ch == u'\n') {
            quote = true;
            break;
        }
    if (!quote) return text;
    QString out = text;
    out.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + out + QLatin1Char('"');
}

QString isoTime(const QVariant& value) {
    if (value.isNull()) return QString();
    QDateTime t;
    if (value.typeId() == QMetaType::QDateTime) {
        t = value.toDateTime();
    } else if (value.typeId() == QMetaType::QDate) {
        t = QDateTime(value.toDate(), QTime(0, 0));
    } else {
        const QString text = value.toString();
        QString s = text.trimmed();
        if (s.size() > 10 && s.at(10) == u' ') s[10] = u'T';  // the SQL form "YYYY-MM-DD HH:MM:SS"
        t = QDateTime::fromString(s, Qt::ISODateWithMs);
        if (!t.isValid() || t.timeSpec() != Qt::LocalTime) return text;
    }
    if (!t.isValid()) return value.toString();
    const QTime time = t.time();
    return t.date().toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char('T') +
           time.toString(time.msec() ? QStringLiteral("HH:mm:ss.zzz") : QStringLiteral("HH:mm:ss"));
}

// The condition of a DELETE FROM t_log, with its WHERE, as the ledger runs it;
// empty for a statement that removes every row.
QString deletedRows(const QString& statement) {
    static const QRegularExpression del(
        QStringLiteral("^\\s*delete\\s+from\\s+t_log\\b(.*?);?\\s*$"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch m = del.match(statement);
    return m.hasMatch() ? m.captured(1) : QString();
}

ClearOutcome clearLog(const logclear::Choice& choice, const QString& archivePath) {
    const host::ConnectionRef c = host::openShared(Application::g_strConnString());
    // The rows are read by the very condition the ledger deletes by (on SQLite
    // it compares points in time, whatever ISO form a row's text has).
    const QString statement = ledger::adaptStatement(c->backend(), logclear::buildStatement(choice));
    const QString where = deletedRows(statement);

    // The file first: a folder that cannot take it fails before the log is touched.
    std::unique_ptr<ArchiveFile> archive;
    if (!archivePath.isEmpty()) archive = std::make_unique<ArchiveFile>(archivePath);

    host::Transaction tx(*c);
    holdLog(*c);

    ClearOutcome outcome;
    host::Statement q(*c, kSource);
    if (archive) {
        archive->append(QString::fromLatin1(kArchiveHeader) + QStringLiteral("\r\n"));
        // Oldest first by time: where times are texts, by the point in time
        // each writes (a 'T' or a blank before the time, a day alone, a
        // fraction; a zone dropped, as the range reads it), not as text.
        const QString order =
            c->dialect().storesTimesAsText()
                ? QStringLiteral(
                      "julianday(CASE WHEN substr(FDate, -1) IN ('Z', 'z') THEN substr(FDate, 1, length(FDate) - 1) "
                      "WHEN substr(FDate, -6, 1) IN ('+', '-') AND substr(FDate, -3, 1) = ':' "
                      "THEN substr(FDate, 1, length(FDate) - 6) ELSE FDate END), FDate")
                : QStringLiteral("FDate");
        q.execute(QStringLiteral("SELECT FDate, FUserID, FFunctionID, FDescription, FMachineName FROM t_log%1 "
                                 "ORDER BY %2")
                      .arg(where, order));
        QString record;
        while (q.next()) {
            record.clear();
            record += csvField(isoTime(q.value(0)));
            for (int i = 1; i < 5; ++i) {
                record += QLatin1Char(',');
                const QVariant v = q.value(i);
                if (!v.isNull()) record += csvField(v.toString());
            }
            record += QStringLiteral("\r\n");
            archive->append(record);
            ++outcome.removed;
        }
        q.finish();
        archive->finish();
        outcome.archive = archive->path();
    } else {
        q.execute(QStringLiteral("SELECT COUNT(*) FROM t_log%1").arg(where));
        if (q.next()) outcome.removed = q.value(0).toLongLong();
        q.finish();
    }

    q.execute(statement);
    // The statement's own count where it gives one (a server's TRUNCATE does not).
    const int affected = q.rowsAffected();
    if ((!choice.allPeriods || !c->dialect().hasTruncate()) && affected >= 0 && affected != outcome.removed)
        host::raise(host::fail::Database, kSource,
                    QStringLiteral("the log changed while it was cleared (%1 entries read, %2 removed); nothing "
                                   "was removed")
                        .arg(outcome.removed)
                        .arg(affected));
    q.finish();

    // The operation log's row of this clearing, after the read: an archive
    // holds the removed entries, not this row.
    const trail::Actor who = trail::currentActor();
    trail::writeRow(*c, trail::kClearLogFunction,
                    trail::clearText(choice.allPeriods, choice.from, choice.to, outcome.removed, who), who);

    try {
        tx.commit();
    } catch (const host::Error& e) {
        // The server may have committed without saying so: an archive of
        // entries that may be gone is never thrown away.
        if (!archive) throw;
        archive->keep();
        host::Failure f = e.failure();
        f.description += QStringLiteral(" (the unfinished archive %1 was kept)").arg(archive->unfinishedPath());
        host::raise(f);
    }
    if (archive) archive->publish();
    return outcome;
}

}  // namespace cli
