// The work in flight on every connection of the process, and its cancel.

#include "host/connection_impl.h"
#include "host/sidesession.h"

#include <sql.h>
#include <sqlext.h>
#include <sqlite3.h>

#include <thread>
#include <vector>

namespace host {

int Connection::Impl::progress(void* p) {
    auto* self = static_cast<Impl*>(p);
    if (self->armed && std::chrono::steady_clock::now() >= self->deadline) {
        self->fired = true;
        return 1;
    }
    return 0;
}

int Connection::Impl::busy(void* p, int count) {
    auto* self = static_cast<Impl*>(p);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) self->busySince = now;
    if (client::registry().cancel) return 0;
    if (now - self->busySince >= std::chrono::seconds(lockWaitSeconds())) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(count < 10 ? 2 : 10));
    return 1;
}

namespace client {

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

void enter(Connection::Impl& c) {
    Registry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        if (!r.cancel) {
            ++c.executing;
            return;
        }
    }
    interrupted();
}

void leave(Connection::Impl& c, bool wroteOutsideTransaction) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    --c.executing;
    c.statementInFlight = nullptr;
    if (wroteOutsideTransaction) ++r.committed;
}

void setInTransaction(Connection::Impl& c, bool open) {
    std::lock_guard lock(registry().mutex);
    c.inTransaction = open;
}

void enlist(Connection::Impl& c) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.live.insert(&c);
}

void unlist(Connection::Impl& c) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.live.erase(&c);
}

namespace {

// Asks the server to cancel (or end) the sessions `pids`, over a session of
// the canceller's own (kept for the next call).
void signalServer(const Dialect& dialect, const QString& odbc, const std::vector<int>& pids, bool terminate) {
    static std::mutex m;
    static SideSession* side = new SideSession;  // lives as long as the process
    static QString sideFor;
    std::lock_guard lock(m);
    if (!side->isOpen() || sideFor != odbc) {
        if (!side->open(odbc, 5)) return;
        sideFor = odbc;
    }
    QStringList l;
    for (int p : pids) l << QString::number(p);
    side->query(dialect.signalSessions(l.join(QLatin1Char(',')), terminate), nullptr, 5);
}

// Cancels the statements in flight of every connection with work in flight
// (none in a commit), or, `terminate`, ends their server sessions: an SQLite
// statement is interrupted and an ODBC statement cancelled on the spot; a
// server session is signalled by the server, over a session of its own.
void signalWorkInFlight(bool terminate) {
    std::vector<int> pids;
    QString odbc;
    const Dialect* dialect = nullptr;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        for (Connection::Impl* c : r.live) {
            if (!hasWork(*c) || c->committing) continue;
            if (c->lite) {
                if (!terminate) sqlite3_interrupt(c->lite);
            } else if (c->serverPid > 0 && !c->dead) {
                pids.push_back(c->serverPid);
                odbc = c->odbc;
                dialect = c->dialect;
            } else if (c->statementInFlight && !terminate) {
                odbcApi()->cancel(c->statementInFlight);  // the manager is loaded: the statement is its
            }
        }
    }
    if (!pids.empty()) signalServer(*dialect, odbc, pids, terminate);
}

}  // namespace
}  // namespace client

namespace inflight {

void cancelAll() {
    client::registry().cancel = true;
    client::signalWorkInFlight(false);
}

void terminateAll() { client::signalWorkInFlight(true); }

bool busy() {
    client::Registry& r = client::registry();
    std::lock_guard lock(r.mutex);
    for (Connection::Impl* c : r.live)
        if (client::hasWork(*c) && !c->dead) return true;
    return false;
}

bool committing() {
    client::Registry& r = client::registry();
    std::lock_guard lock(r.mutex);
    for (Connection::Impl* c : r.live)
        if (c->committing) return true;
    return false;
}

qint64 committedWrites() { return client::registry().committed; }

}  // namespace inflight
}  // namespace host
