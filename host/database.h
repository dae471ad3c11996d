#pragma once
// The database client: connections opened from a connection string, plain SQL
// commands with a time-out, record sets, explicit transactions for code that
// needs them. Built on Qt SQL.
//
// Connection-string forms:
//   Provider=SQLite;Data Source=<path>          an SQLite file (never created by opening)
//   Driver=<name or path>;... / DSN=<name>;...  ODBC, passed as it stands
//   Provider=SQLOLEDB|SQLNCLI*|MSOLEDBSQL*;Data Source=..;Initial Catalog=..;User ID=..;Password=..
//                                               SQL Server through the FreeTDS ODBC driver
// Failures carry the driver's number and description, never a password or the
// whole connection string.

#include "host/recordset.h"

#include <QSqlDatabase>
#include <QString>
#include <memory>
#include <optional>

class QSqlError;

namespace host {

namespace fail {
// A statement that ran past its command time-out, whatever the backend.
inline constexpr int32_t QueryTimeout = -2147217871;
}  // namespace fail

enum class Backend { SQLite, PostgreSQL, SqlServer, OtherOdbc };

struct ConnectionSpec {
    Backend backend = Backend::SQLite;
    QString sqlitePath;   // SQLite: the file
    QString odbcString;   // ODBC forms: what goes to the driver manager
    QString driverName;   // ODBC: the Driver= value, when given
};

// Parses a connection string; raises a clear failure (unknown provider, no
// data source) that never contains the string itself.
ConnectionSpec parseConnectionString(const QString& connectionString);

// Removes every password item (Password=, PWD=) from a connection string, for
// messages that must name a connection.
QString redactConnectionString(const QString& connectionString);

class Connection {
public:
    // Opens; a user name and password given here are added to what the string says.
    static std::shared_ptr<Connection> open(const QString& connectionString, const QString& user = QString(),
                                            const QString& password = QString());
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Backend backend() const;
    const ConnectionSpec& spec() const;
    // The Qt SQL connection, for code that prepares and binds its own statements.
    QSqlDatabase database() const;

    void beginTransaction();
    void commit();
    void rollback();
    // Whether a transaction begun here is open.
    bool inTransaction() const;

    // Runs one statement; a query gives its rows, any other statement an empty set.
    // timeoutSeconds: unset gives the client's default (30 s), 0 no limit.
    std::shared_ptr<RecordSet> execute(const QString& sql, std::optional<int> timeoutSeconds = std::nullopt);

private:
    Connection();
    struct Impl;
    std::unique_ptr<Impl> d_;
};
using ConnectionRef = std::shared_ptr<Connection>;

// A command bound to one open connection; the connection stays open while the command lives.
class Command {
public:
    explicit Command(ConnectionRef connection);
    QString commandText;
    std::optional<int> commandTimeout;  // seconds; 0 means no limit
    std::shared_ptr<RecordSet> execute();
    const ConnectionRef& connection() const { return connection_; }

private:
    ConnectionRef connection_;
};

// Raises the failure of a Qt SQL error: the driver's number (when it has one)
// and its description, with `source`.
[[noreturn]] void raiseSqlError(const QSqlError& error, const QString& source);

}  // namespace host
