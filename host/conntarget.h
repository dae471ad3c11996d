#pragma once
// What a connection string opens, once it is parsed (host/connstring.h):
// the kind of database and the items that go to it.

#include "host/connitems.h"

#include <QList>
#include <QString>

namespace host {

enum class Backend { SQLite, PostgreSQL, SqlServer, OtherOdbc };

struct ConnectionSpec {
    Backend backend = Backend::SQLite;
    QString sqlitePath;  // SQLite: the file
    QString odbcString;  // ODBC forms: what goes to the driver manager
    QString driverName;  // ODBC: the Driver= value, when given
    // ODBC forms: the items of odbcString, read once.
    QList<ConnectionItem> odbcItems;
    // The password values the string carried (for scrubbing a driver's texts).
    QStringList passwords;
};

}  // namespace host
