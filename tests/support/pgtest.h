#pragma once
// The PostgreSQL server that ./test starts for the `server` tests.
//
// ./test exports GLTOOL_TEST_PG_ADMIN: an ODBC connection string (driver
// "PostgreSQL Unicode", never braced) for a role that may create databases.

#include <QString>

namespace pgtest {

// True when the server is there (GLTOOL_TEST_PG_ADMIN set).
bool available();
// Creates a new, empty database and returns an ODBC connection string for it
// (Driver=PostgreSQL Unicode;Server=..;Port=..;Database=..;UID=..;PWD=..).
// Tests call QSKIP when !available().
QString freshDatabase();
// The same string with a wrong password.
QString withWrongPassword(const QString& connectionString);

}  // namespace pgtest
