#pragma once
// Connections shared by connection string within one thread, as the data
// client of the original platform pools them: the opens of one job (the
// session, the ledger data, the voucher update) reach the database once.
//
// A pooled connection is handed out again to the same thread for the same
// connection string while it is usable: open, not inside a transaction that
// someone began on it, and (SQLite) still the file that the path names. One
// that nobody holds and that was last handed out more than a minute ago is
// closed at the next open of the thread; the rest close when the thread ends.
// Code that needs a session of its own (a server lock owned by the session)
// opens it with Connection::open instead.

#include "host/database.h"

namespace host {

// A connection for the connection string: a pooled one of this thread, or a
// new one that joins the pool. Raises what Connection::open raises.
ConnectionRef openShared(const QString& connectionString);

// Closes this thread's pooled connections that nobody else holds.
void closeIdleConnections();

}  // namespace host
