#pragma once
// The database client: connections opened from a connection string (see
// host/connstring.h for its forms), each with the dialect of its database,
// plain SQL commands with a time-out, record sets, transactions owned by a
// scope (host::Transaction). Built on Qt SQL; statements with bound values
// are host/statement.h.
//
// Where the parts live: connection.cpp (connections, transactions, the
// failures of a driver), inflight.cpp (the work in flight and its cancel),
// linkwatch.cpp (the watch of server links), dialect.cpp (what differs
// between databases).
// Failures carry the driver's number and description, never a password or the
// whole connection string.

#include "host/connstring.h"
#include "host/dialect.h"
#include "host/recordset.h"

#include <QSqlDatabase>
#include <QString>
#include <memory>
#include <optional>

class QSqlError;
struct sqlite3;

namespace host {

namespace fail {
// A statement that ran past its command time-out, whatever the backend.
inline constexpr int32_t QueryTimeout = -2147217871;
// Another session held the data past the lock bound (SQL Server's own number for it).
inline constexpr int32_t LockTimeout = 1222;
// The work was cancelled: an interrupt of the process.
inline constexpr int32_t Interrupted = 3712;
// The link to the database server died or went silent.
inline constexpr int32_t LinkLost = 10054;
}  // namespace fail

// How long a job may wait for other sessions' locks, all its waits added up,
// in seconds: the variable GLTOOL_LOCK_TIMEOUT (1 to 3600), else 20. The
// connections a thread holds at once serve one job and draw on one budget of
// it (a thread that holds none starts a new job with its next open): SQLite's
// busy handler waits while the budget lasts; a server statement's lock bound
// (PostgreSQL lock_timeout, SQL Server LOCK_TIMEOUT) is what is left of it,
// and on PostgreSQL a watch ends a statement whose waits, one after another,
// use the budget up. A wait that ends there fails with fail::LockTimeout.
int lockWaitSeconds();
// How long a server connection may wait for an answer without a sign that the
// server works on it, in seconds: GLTOOL_LINK_TIMEOUT (2 to 3600), else 60.
int linkSilenceSeconds();

class Connection {
public:
    // Opens; a user name and password given here are added to what the string says.
    static std::shared_ptr<Connection> open(const QString& connectionString, const QString& user = QString(),
                                            const QString& password = QString());
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Backend backend() const;
    // What differs on this connection's database; chosen once, when it opened.
    const Dialect& dialect() const;
    const ConnectionSpec& spec() const;
    // The Qt SQL connection, for statements (host::Statement).
    QSqlDatabase database() const;
    // SQLite: the library's own handle of the connection, for work done
    // straight through the library; null on any other database.
    sqlite3* sqliteHandle() const;

    // A write transaction takes the database's write lock at once where the
    // database has one (SQLite); a read transaction reads one snapshot, read
    // only where the database can say so, and takes no write lock.
    enum class Access { Write, Read };
    void beginTransaction(Access access = Access::Write);
    void commit();
    void rollback();
    // Whether a transaction begun here is open.
    bool inTransaction() const;
    // Whether a statement of this connection is in flight: running, or with
    // rows not yet all read.
    bool statementInFlight() const;
    // Whether the link to a server is still there, as far as can be told
    // without a round trip: the driver has not seen it drop and the watch of
    // silent links has not given it up. A file database is always linked.
    bool linkAlive() const;

    // Runs one statement; a query gives its rows, any other statement an empty set.
    // timeoutSeconds: unset gives the client's default (30 s), 0 no limit.
    std::shared_ptr<RecordSet> execute(const QString& sql, std::optional<int> timeoutSeconds = std::nullopt);

    struct Impl;  // the client's own (host/connection_impl.h)

private:
    friend class Statement;  // runs as work in flight of the connection
    Connection();
    std::unique_ptr<Impl> d_;
};
using ConnectionRef = std::shared_ptr<Connection>;

// One transaction of a connection, owned by a scope: begun when it is made,
// rolled back when the scope ends unless commit() ended it first. A rollback
// on the way out never raises, and the failure that ended the scope stays the
// current failure (a rollback that fails leaves the transaction to the
// server, which drops it with the session).
//
//     host::Transaction tx(connection);
//     ... statements ...
//     tx.commit();
class Transaction {
public:
    explicit Transaction(Connection& connection, Connection::Access access = Connection::Access::Write);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Connection& connection_;
    bool open_ = false;
};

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

// The work in flight on every connection of the process, as one whole (thread-safe).
namespace inflight {
// From now on no connection opens, no statement starts and no transaction
// begins or commits in this process (each raises fail::Interrupted); every
// statement in flight on a connection with work in flight is cancelled
// (sqlite3_interrupt; pg_cancel_backend over a connection of its own; SQLCancel
// of a statement in flight elsewhere). A commit already in flight is left to end.
// Calling it again cancels again what has started since.
void cancelAll();
// Ends the server sessions of the connections with work in flight (PostgreSQL:
// pg_terminate_backend), so the server drops their transactions.
void terminateAll();
// True while a connection has a transaction open, a statement or a commit in flight.
bool busy();
// True while a commit is in flight.
bool committing();
// Transactions committed and writes outside a transaction that succeeded, in this process.
qint64 committedWrites();
}  // namespace inflight

// Raises the failure of a Qt SQL error: the driver's number (when it has one)
// and its description, with `source`.
// `dialect` reads what the failure means; without it every dialect is asked.
[[noreturn]] void raiseSqlError(const QSqlError& error, const QString& source);
[[noreturn]] void raiseSqlError(const QSqlError& error, const Dialect* dialect, const QString& source);
// The failure of a call of the SQLite connection `db` that returned `rc`:
// SQLite's text under the generic database failure, or a cancel or a lock
// wait given up as such.
[[noreturn]] void raiseSqliteError(sqlite3* db, int rc, const QString& source);

}  // namespace host
