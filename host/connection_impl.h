#pragma once
// Inside the database client (not for use outside host/): what a connection
// holds, the process-wide registry of connections with their work in flight,
// and the failures of the work. Shared by the connections (connection.cpp),
// the work in flight and its cancel (inflight.cpp) and the watch of links
// (linkwatch.cpp).

#include "host/database.h"
#include "host/failure.h"

#include <QSqlDatabase>
#include <QString>
#include <QVariant>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>

class QSqlError;
struct sqlite3;

namespace host {

// The lock waits of one job, added up: the job's connections draw on it, and
// a wait ends once what the job has waited in all reaches the lock bound. A
// connection joins the budget of the thread that opens it while the thread
// holds another connection of that budget; a thread that holds none starts a
// new one with its next open (one job: a command of gltool-cli, a job of the
// tools window on its worker thread).
struct LockBudget {
    std::atomic<qint64> spentNs{0};
    qint64 leftNs() const;
    void charge(qint64 ns) { spentNs += ns > 0 ? ns : 0; }
};
// The budget of the calling thread's job (a new one when the thread holds none).
std::shared_ptr<LockBudget> jobLockBudget();

// The state of one connection. The registry's mutex guards its busy state, so
// a cancel from another thread sees a connection either before its statement
// starts (and refuses it) or while it runs (and cancels it), and never after
// the connection has closed.
struct Connection::Impl {
    ConnectionSpec spec;
    const Dialect* dialect = &dialectFor(Backend::SQLite);
    QString name;  // the Qt SQL connection name
    QSqlDatabase db;
    QString odbc;  // ODBC: what the driver manager got, for connections of the cancel and the watch

    // Guarded by the registry's mutex.
    bool inTransaction = false;
    int executing = 0;
    bool committing = false;
    void* statementInFlight = nullptr;  // ODBC: the statement handle that execute() runs
    int serverPid = 0;                  // a server's process of the session, where the dialect can signal it
    int socket = -1;                    // ODBC over TCP: the connection's socket, when known
    bool dead = false;                  // the watch found the link dead
    std::chrono::steady_clock::time_point probed;

    // The job's lock waits: its budget; the lock bound the server session
    // has now, in ms (0: none set); when the statement in flight started.
    std::shared_ptr<LockBudget> budget;
    qint64 sessionLockMs = 0;
    qint64 sessionLockMsAtBegin = 0;  // as it was when the open transaction began
    std::chrono::steady_clock::time_point statementSince;
    // Guarded by the registry's mutex: the server's wait the lock watch saw
    // last (its start, as the server gives it; 0: none), how much of it is
    // charged, when it looked; whether it cancelled a wait the budget could
    // not take (the failure that follows is the lock bound's).
    qint64 waitSeen = 0;
    qint64 waitChargedMs = 0;
    std::chrono::steady_clock::time_point waitLooked;
    bool budgetSpent = false;

    // SQLite statement time-out, checked by the progress handler.
    sqlite3* lite = nullptr;
    bool armed = false;
    bool fired = false;
    std::chrono::steady_clock::time_point deadline;
    std::chrono::steady_clock::time_point busyLast;  // SQLite: the busy handler's last call of a wait

    // SQLite's progress handler: ends a statement at its deadline.
    static int progress(void* p);
    // SQLite's busy handler: waits for another connection's lock in short
    // sleeps, while the job's lock budget lasts, and gives up at once on a cancel.
    static int busy(void* p, int count);
};

namespace client {

struct Registry {
    std::mutex mutex;
    std::set<Connection::Impl*> live;
    std::atomic<qint64> committed{0};
    std::mutex openMutex;  // one ODBC open at a time, so its new socket is known
    std::once_flag watchStarted;
    // Set once the work of the process was cancelled.
    std::atomic<bool> cancel{false};
    // Set once a connection of the process was found dead or silent; the
    // failures that follow on it say so.
    std::atomic<bool> linkLost{false};
};
// Never destroyed: threads of the cancel and the watch may use it while the process ends.
Registry& registry();

inline bool hasWork(const Connection::Impl& c) { return c.inTransaction || c.executing > 0 || c.committing; }

// Marks a statement of `c` in flight, unless the work was cancelled (then raises).
void enter(Connection::Impl& c);
void leave(Connection::Impl& c, bool wroteOutsideTransaction);
void setInTransaction(Connection::Impl& c, bool open);
// Makes `c` known to the cancel and the watch, and forgets it.
void enlist(Connection::Impl& c);
void unlist(Connection::Impl& c);

// The ODBC handle inside what Qt's ODBC driver and result hand out (a
// SQLHANDLE, which Qt's type system names void*); null when there is none.
inline void* odbcHandle(const QVariant& h) {
    if (!h.isValid()) return nullptr;
    if (qstrcmp(h.typeName(), "SQLHANDLE") != 0 && qstrcmp(h.typeName(), "void*") != 0) return nullptr;
    return *static_cast<void* const*>(h.constData());
}

// Starts the watch of the server links (once per process).
void startWatch();
// Starts the watch of the server sessions' lock waits (once per process).
void startLockWatch();
// Before a statement of a server connection: the session's lock bound
// lowered to what is left of the job's budget, where the dialect can set it.
void boundLockWait(Connection::Impl& c);
// The socket descriptors of the process; whether one is a TCP stream.
std::set<int> socketDescriptors();
bool isTcp(int fd);

// One statement in flight on a connection, from its start until its rows are
// read: a cancel from another thread finds it (and it does not start after a
// cancel); with a time-out, the statement ends at it (SQLite's progress
// handler, the ODBC statement's query time-out); a write outside a
// transaction counts as committed work when the scope ends.
class InFlight {
public:
    InFlight(Connection::Impl& c, int timeoutSeconds);
    ~InFlight();
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    // ODBC: the statement prepared on `handle` (an SQLHSTMT) is the one a cancel stops.
    void attach(void* handle);
    void wrote() { wrote_ = !c_.inTransaction; }
    // Raises the failure of `e`: a link the watch gave up, a cancel, a
    // time-out before the driver's own text.
    [[noreturn]] void fail(const QSqlError& e, const QString& source) const;

private:
    Connection::Impl& c_;
    int timeout_;
    bool wrote_ = false;
};

// The failure of a kind of trouble.
Failure troubleFailure(Trouble t);
// The failure of a Qt SQL error of a connection of `dialect` (null: not known).
Failure failureOf(const QSqlError& e, const Dialect* dialect, const QStringList& secrets = {});
[[noreturn]] void interrupted();

}  // namespace client
}  // namespace host
