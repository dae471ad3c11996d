// The work in flight on every connection of the process, and its cancel; the
// lock waits of a job, added up, and the end of a wait that the job's budget
// cannot take.

#include "host/connection_impl.h"
#include "host/sidesession.h"

#include <sql.h>
#include <sqlext.h>
#include <sqlite3.h>

#include <QSqlQuery>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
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

// Each call charges the job's budget with the time since the wait's last
// call (its sleep and its try), so the waits of the job add up; the last try,
// the one that got the lock, is not charged.
int Connection::Impl::busy(void* p, int count) {
    using namespace std::chrono;
    auto* self = static_cast<Impl*>(p);
    const auto now = steady_clock::now();
    if (count > 0) self->budget->charge(duration_cast<nanoseconds>(now - self->busyLast).count());
    self->busyLast = now;
    if (client::registry().cancel) return 0;
    const qint64 left = self->budget->leftNs();
    if (left <= 0) return 0;
    std::this_thread::sleep_for(std::min<nanoseconds>(milliseconds(count < 10 ? 2 : 10), nanoseconds(left)));
    return 1;
}

qint64 LockBudget::leftNs() const { return std::max<qint64>(0, qint64(lockWaitSeconds()) * 1000000000 - spentNs); }

std::shared_ptr<LockBudget> jobLockBudget() {
    thread_local std::weak_ptr<LockBudget> current;
    std::shared_ptr<LockBudget> b = current.lock();
    if (!b) {
        b = std::make_shared<LockBudget>();
        current = b;
    }
    return b;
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
            if (c.executing++ == 0) c.statementSince = std::chrono::steady_clock::now();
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

// How often the lock watch looks at a session that waits, and how long a
// statement has been in flight before it is looked at (a statement that ends
// sooner has waited less than that).
constexpr std::chrono::milliseconds kLockLookEvery{50};
constexpr std::chrono::milliseconds kLockFirstLook{100};

// The watch of the server sessions' lock waits. A session whose statement has
// been in flight for a while is asked about, over a session of the watch's
// own, whether it waits for another session's lock. Each wait it finds is
// charged to the job's budget from the moment the server says it began; a wait
// that ended between two looks is charged up to the second. A wait that the
// budget cannot take is cancelled when the budget runs out, and the
// statement's failure is the lock bound's. The server's own lock bound of the
// statement (boundLockWait) ends a single wait as well; this ends the sum of
// several, such as a statement that meets one locked row after another.
void watchLockWaits() {
    using namespace std::chrono;
    struct Look {
        Connection::Impl* c;
        int pid;
    };
    struct Group {
        const Dialect* dialect = nullptr;
        std::vector<Look> looks;
    };
    std::map<QString, std::unique_ptr<SideSession>> sides;  // by connection string
    auto next = steady_clock::now();
    for (;;) {
        std::this_thread::sleep_until(next);
        const auto now = steady_clock::now();
        next = now + kLockLookEvery;
        std::map<QString, Group> groups;
        {
            Registry& r = registry();
            std::lock_guard lock(r.mutex);
            for (Connection::Impl* c : r.live) {
                if (c->serverPid <= 0 || !c->budget || c->dialect->lockWaits(QString()).isEmpty()) continue;
                if (c->dead || c->executing == 0 || c->committing) {
                    // The statement ended: the wait seen last ended before it.
                    if (c->waitSeen != 0) c->budget->charge(duration_cast<nanoseconds>(now - c->waitLooked).count());
                    c->waitSeen = 0;
                    continue;
                }
                if (now - c->statementSince < kLockFirstLook) continue;
                Group& g = groups[c->odbc];
                g.dialect = c->dialect;
                g.looks.push_back({c, c->serverPid});
            }
        }
        // A session of the watch's lives while it has a statement to look at:
        // none stays on a company's database between jobs.
        for (auto it = sides.begin(); it != sides.end();)
            it = groups.count(it->first) ? std::next(it) : sides.erase(it);
        for (auto& [odbc, g] : groups) {
            std::unique_ptr<SideSession>& side = sides[odbc];
            if (!side) side = std::make_unique<SideSession>();
            if (!side->isOpen()) {
                // The watch of links looks after a link that cannot be reached.
                if (!side->open(odbc, 5)) continue;
                if (const QString setup = g.dialect->asideSetup(); !setup.isEmpty() && !side->query(setup, nullptr, 5))
                    continue;
            }
            QStringList pids;
            for (const Look& l : g.looks) pids << QString::number(l.pid);
            QStringList rows;
            if (!side->query(g.dialect->lockWaits(pids.join(QLatin1Char(','))), &rows, 5)) continue;
            const auto looked = steady_clock::now();
            struct Wait {
                qint64 start;
                qint64 ms;
            };
            std::map<int, Wait> waits;
            for (const QString& row : rows) {
                const QStringList f = row.split(QLatin1Char(','));
                if (f.size() == 3) waits[f[0].toInt()] = {f[1].toLongLong(), std::max<qint64>(0, f[2].toLongLong())};
            }
            QStringList cancel;
            {
                Registry& r = registry();
                std::lock_guard lock(r.mutex);
                for (const Look& l : g.looks) {
                    if (!r.live.count(l.c) || l.c->serverPid != l.pid) continue;  // closed meanwhile
                    Connection::Impl& c = *l.c;
                    const auto w = waits.find(l.pid);
                    if (c.waitSeen != 0 && (w == waits.end() || w->second.start != c.waitSeen)) {
                        c.budget->charge(duration_cast<nanoseconds>(looked - c.waitLooked).count());
                        c.waitSeen = 0;
                    }
                    c.waitLooked = looked;
                    if (w == waits.end()) continue;
                    if (c.waitSeen != w->second.start) {
                        c.waitSeen = w->second.start;
                        c.waitChargedMs = 0;
                    }
                    if (w->second.ms > c.waitChargedMs) {
                        c.budget->charge((w->second.ms - c.waitChargedMs) * 1000000);
                        c.waitChargedMs = w->second.ms;
                    }
                    const qint64 left = c.budget->leftNs();
                    if (left > 0) {
                        next = std::min(next, looked + nanoseconds(left));
                    } else if (c.executing > 0 && !c.committing) {
                        c.budgetSpent = true;
                        cancel << QString::number(l.pid);
                    }
                }
            }
            if (!cancel.isEmpty())
                side->query(g.dialect->signalSessions(cancel.join(QLatin1Char(',')), false), nullptr, 5);
        }
    }
}

}  // namespace

void startLockWatch() {
    static std::once_flag started;
    std::call_once(started, [] { std::thread(watchLockWaits).detach(); });
}

void boundLockWait(Connection::Impl& c) {
    if (c.sessionLockMs <= 0 || !c.budget) return;
    const qint64 left = c.budget->leftNs() / 1000000;
    // Lowered by less than that, the bound stays as it is: no statement of its own for it.
    if (left >= c.sessionLockMs - 10) return;
    const QString sql = c.dialect->lockBound(left);
    if (sql.isEmpty()) return;
    QSqlQuery q(c.db);
    q.setForwardOnly(true);
    // A session that cannot take it (a transaction that failed already) fails
    // its statement anyway; the lock watch still ends its waits.
    if (q.exec(sql)) c.sessionLockMs = std::max<qint64>(left, 1);
}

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
