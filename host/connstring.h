#pragma once
// Connection strings: the one parser of their items (key=value pairs split at
// ';', a value braced {...} or quoted "..." / '...'), the lookups and edits
// that work on items, and the translation of a string into what the client
// opens.
//
// Connection-string forms:
//   Provider=SQLite;Data Source=<path>          an SQLite file (never created by opening)
//   Driver=<name or path>;... / DSN=<name>;...  ODBC, passed as it stands
//   Provider=SQLOLEDB|SQLNCLI*|MSOLEDBSQL*;Data Source=..;Initial Catalog=..;User ID=..;Password=..
//                                               SQL Server through the FreeTDS ODBC driver
// Keys match without regard to letter case or blanks: "Data Source",
// "data  source" and "DataSource" are one key.

#include <QList>
#include <QString>
#include <QStringList>

namespace host {

enum class Backend { SQLite, PostgreSQL, SqlServer, OtherOdbc };

struct ConnectionItem {
    QString key;    // trimmed, as written
    QString value;  // trimmed, braces or quotes removed
    QString raw;    // the item as written, without its ';'
};

// The items of a connection string, in order; empty items are left out.
QList<ConnectionItem> connectionItems(const QString& connectionString);
// A key as it is matched: lower case, without blanks.
QString foldedKey(const QString& key);
// Whether `key` names a password item (PWD, Password).
bool isPasswordKey(const QString& key);
// The keys of password items, as a connection string writes them.
const QStringList& passwordKeys();

// The value of the first item named one of `keys`, or empty.
QString itemValue(const QString& connectionString, const QStringList& keys);
// The string with the value of the first item named one of `keys` replaced
// (its key kept as written), or with `keys.first()=value` appended.
QString withItem(const QString& connectionString, const QStringList& keys, const QString& value);
// The string without the items named `keys`; the other items as written.
QString withoutItems(const QString& connectionString, const QStringList& keys);

// Where the value that begins at `start` of `text` ends: after its closing
// brace or quote (a doubled quote inside is part of it; an unclosed one runs
// to the end), or, for a plain value, at the next ';' (and, in free text that
// quotes a string, at a '}' too).
qsizetype itemValueEnd(const QString& text, qsizetype start, bool inFreeText = false);

// An ODBC item; a value with ';', braces or blanks at its ends goes in braces.
// Raises for a value that contains '}'.
QString odbcItem(const QString& key, const QString& value);

struct ConnectionSpec {
    Backend backend = Backend::SQLite;
    QString sqlitePath;  // SQLite: the file
    QString odbcString;  // ODBC forms: what goes to the driver manager
    QString driverName;  // ODBC: the Driver= value, when given
};

// Parses a connection string; raises a clear failure (unknown provider, no
// data source) that never contains the string itself.
ConnectionSpec parseConnectionString(const QString& connectionString);

// Removes every password item (Password=, PWD=) from a connection string, for
// messages that must name a connection.
QString redactConnectionString(const QString& connectionString);

// The password values a connection string carries (for scrubbing a driver's texts).
QStringList passwordValues(const QString& connectionString);

// What Qt's ODBC driver is given for an ODBC connection string: it passes a
// string on unchanged only when it contains DRIVER= or SERVER=, so a DSN form
// goes with its DSN item first and that item's key left off. Raises for a
// string with ".dsn" (which it would take for a file data source).
QString forQtOdbc(const QString& odbc);

// Keepalive and a user time-out for a PostgreSQL link, through the libpq
// options that psqlODBC passes on, unless the string sets libpq options itself.
QString withLinkOptions(const QString& odbc);

}  // namespace host
