#pragma once
// Connection strings: what a string opens (its items read once, by
// host/connitems.h, into a ConnectionSpec), and the form Qt's ODBC driver is
// given.
//
// Connection-string forms:
//   Provider=SQLite;Data Source=<path>          an SQLite file (never created by opening)
//   Driver=<name or path>;... / DSN=<name>;...  ODBC, passed as it stands
//   Provider=SQLOLEDB|SQLNCLI*|MSOLEDBSQL*;Data Source=..;Initial Catalog=..;User ID=..;Password=..
//                                               SQL Server through the FreeTDS ODBC driver
#include "host/conntarget.h"

#include <QString>

namespace host {

// An ODBC item; a value with ';', braces or blanks at its ends goes in braces.
// Raises for a value that contains '}'.
QString odbcItem(const QString& key, const QString& value);
// The same as an item of a list.
ConnectionItem odbcEntry(const QString& key, const QString& value);

// Parses a connection string; raises a clear failure (unknown provider, no
// data source) that never contains the string itself.
ConnectionSpec parseConnectionString(const QString& connectionString);

// What Qt's ODBC driver is given for an ODBC connection string: it passes a
// string on unchanged only when it contains DRIVER= or SERVER=, so a DSN form
// goes with its DSN item first and that item's key left off. Raises for a
// string with ".dsn" (which it would take for a file data source).
QString forQtOdbc(const QList<ConnectionItem>& odbcItems);

}  // namespace host
