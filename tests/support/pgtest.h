#pragma once
// The PostgreSQL server that ./test starts for the `server` tests.
//
// ./test exports GLTOOL_TEST_PG_ADMIN: an ODBC connection string (driver
// "PostgreSQL Unicode", never braced) for a role that may create databases.

#include <QMap>
#include <QString>

namespace pgtest {

// True when the server is there (GLTOOL_TEST_PG_ADMIN set).
bool available();
// Creates a new, empty database and returns an ODBC connection string for it
// (Driver=PostgreSQL Unicode;Server=..;Port=..;Database=..;UID=..;PWD=..).
// Tests call QSKIP when !available().
QString freshDatabase();
// A new database made as a copy of the database `connectionString` names
// (which no session may be using then); its connection string.
QString copyOfDatabase(const QString& connectionString);

// A new database that `gltool-cli SESSION demo --vouchers N --seed S` filled
// with the demo company: the one loader of the server tests. `summary` gets
// what the loader printed (key to value). Fails the test run when it fails.
QString demoDatabase(int vouchers, int seed, QMap<QString, QString>* summary = nullptr);

// Drops the database of `connectionString`, ending its sessions.
void dropDatabase(const QString& connectionString);

// The property string of a session of administrator (user 1) on the database.
QString propsFor(const QString& connectionString);

// Writes that property string to a new file at `path`, readable by its owner
// only (as a user keeps it for --props-file), and returns the gltool-cli
// options that name it. Fails the test run when the file cannot be written.
QStringList propsFileSession(const QString& path, const QString& connectionString);

// The same string with a wrong password.
QString withWrongPassword(const QString& connectionString);

}  // namespace pgtest
