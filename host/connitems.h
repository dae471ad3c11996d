#pragma once
// The items of a connection string: the one reader of them (key=value pairs
// split at ';', a value braced {...} or quoted "..." / '...'), and the lookups
// and edits that work on items. Nothing here raises: what a string opens is
// host/connstring.h.
//
// Keys match without regard to letter case or blanks: "Data Source",
// "data  source" and "DataSource" are one key.

#include <QList>
#include <QString>
#include <QStringList>

namespace host {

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
// Whether an item is named one of `keys`.
bool itemNamed(const ConnectionItem& item, const QStringList& keys);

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

// Removes every password item (Password=, PWD=) from a connection string, for
// messages that must name a connection.
QString redactConnectionString(const QString& connectionString);

// The password values of a connection string's items (for scrubbing a driver's texts).
QStringList passwordValues(const QList<ConnectionItem>& items);

}  // namespace host
