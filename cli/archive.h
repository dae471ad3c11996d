#pragma once
// gltool-cli's clearing of the operation log: one transaction on the company
// database that holds the log against other writers, reads the entries the
// log-clearing statement removes (counting them, and with an archive writing
// them, oldest first, to a new CSV file under its unfinished name, synced to
// disk), then sends the statement, writes the log's row of the clearing (who,
// the days, how many were removed) and commits; only then does the archive
// take its name. So the count and the archive are exactly the rows removed, a
// failure at any point before the commit removes nothing, and a file under
// the archive's name is always finished.

#include "logclear/ClearLog.h"

#include <QString>
#include <QVariant>
#include <cstdint>
#include <optional>

namespace cli {

// Failure numbers of the archive file.
inline constexpr int32_t ArchiveExists = 58;        // file already exists
inline constexpr int32_t ArchiveDiskFull = 61;      // no space left (or over the file-size limit)
inline constexpr int32_t ArchiveDenied = 70;        // permission denied, read-only file system
inline constexpr int32_t ArchivePathNotFound = 76;  // the folder does not exist
inline constexpr int32_t ArchiveAccess = 75;        // any other failure of the file

// The header line of an archive (without its line end).
inline constexpr char kArchiveHeader[] = "FDate,FUserID,FFunctionID,FDescription,FMachineName";

struct ClearOutcome {
    qint64 removed = 0;  // entries removed
    QString archive;     // the archive's absolute path; empty without one
};

// Why `path` cannot be an archive, or nothing: an existing file (a link too,
// even a dangling one) is never written over, and an unfinished archive an
// earlier clear-log left for it is named, with what it holds.
std::optional<QString> archiveRefusal(const QString& path);

// The name an archive is written under until the log's delete has committed:
// "<path>.unfinished". Only then does the file take `path`.
QString unfinishedArchiveName(const QString& path);

// When an earlier clear-log left its unfinished archive for `path` (it was
// stopped), the text that names that file and says what it holds (its whole
// entries, their first and last times); else nothing.
std::optional<QString> leftoverArchive(const QString& path);

// Clears the log of the session's company (Application::g_strConnString()) for
// `choice`; with a non-empty `archivePath` the removed entries go to that new
// file first (mode 0600). Raises the failure of the database or of the file;
// then nothing was removed and no archive is left (but for a failing commit,
// whose outcome the server may not have told: the archive is kept then).
ClearOutcome clearLog(const logclear::Choice& choice, const QString& archivePath);

// One field of a CSV record (RFC 4180): quoted when it holds a comma, a
// double quote, CR or LF, its double quotes doubled.
QString csvField(const QString& text);

// A time of the log as ISO 8601 text, YYYY-MM-DDTHH:MM:SS (with .mmm when it
// has milliseconds). A text that already carries a time zone, or that is no
// time, is kept as it is; null gives the empty text.
QString isoTime(const QVariant& value);

}  // namespace cli
