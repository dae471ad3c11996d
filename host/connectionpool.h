#pragma once
// Connections shared by connection string within one thread, as the data
// client of the original platform pools them: the opens of one job (the
// session, the ledger data, the voucher update) reach the database once.
//
// A pooled connection is handed out again to the same thread for the same
// connection string while it is usable: open, no statement of it in flight
// (running, or with rows not yet all read), not inside a transaction that
// someone began on it (but see SharedTransaction), and (SQLite) still the file
// that the path names. One that nobody holds and that was last handed out more
// than a minute ago is closed at the next open of the thread; the rest close
// when the thread ends. Code that needs a session of its own (a server lock
// owned by the session) opens it with Connection::open instead.

#include "host/database.h"

#include <memory>

namespace host {

// A connection for the connection string: a pooled one of this thread, or a
// new one that joins the pool. Raises what Connection::open raises.
ConnectionRef openShared(const QString& connectionString);

// Closes this thread's pooled connections that nobody else holds.
void closeIdleConnections();

// A transaction that the thread's own opens join (an ambient transaction of
// the thread): begun when it is made, on this thread's pooled connection for
// the connection string; while it is open, openShared on this thread for the
// same string hands out that connection, inside the transaction, so that work
// which opens its own connection (a component's statement) is part of it.
// Other threads never get the connection; a plain transaction (begun with
// Connection::beginTransaction or host::Transaction) is never lent. While a
// statement of the connection is in flight, an open gets a connection of its
// own, outside the transaction, as any open outside one does.
//
// Rolled back when the scope ends unless commit() ended it first, as
// host::Transaction is. Made, committed and ended on one thread; one at a time
// per thread and connection string (a second raises).
class SharedTransaction {
public:
    explicit SharedTransaction(const QString& connectionString, Connection::Access access = Connection::Access::Write);
    ~SharedTransaction();
    SharedTransaction(const SharedTransaction&) = delete;
    SharedTransaction& operator=(const SharedTransaction&) = delete;

    Connection& connection() const { return *connection_; }
    const ConnectionRef& connectionRef() const { return connection_; }
    // Commits; from then on the connection is pooled as any other.
    void commit();

private:
    void release();
    ConnectionRef connection_;
    std::unique_ptr<Transaction> transaction_;
};

}  // namespace host
