#include "host/database.h"

#include "host/failure.h"
#include "host/process.h"
#include "host/values.h"

#include <QAtomicInteger>
#include <QDir>
#include <QFileInfo>
#include <QMetaType>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlResult>
#include <QUrl>

#include <sql.h>
#include <sqlext.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace host {

namespace {

const QString Source = QStringLiteral("Database");
constexpr int DefaultTimeoutSeconds = 30;
constexpr int LoginTimeoutSeconds = 15;

int secondsSetting(const char* name, int fallback, int low, int high) {
    bool ok = false;
    const int v = qEnvironmentVariable(name).trimmed().toInt(&ok);
    return ok && v >= low && v <= high ? v : fallback;
}

// Removes the given secret values (a password passed on its own) from a
// driver's text; raising hides the password items of connection strings.
QString scrub(QString text, const QStringList& secrets = {}) {
    for (const QString& s : secrets)
        if (s.size() >= 4) text.replace(s, QStringLiteral("***"));
    return text;
}

QAtomicInteger<quint64> connectionCounter;

// The ODBC handle inside what Qt's ODBC driver and result hand out (a SQLHANDLE,
// which Qt's type system names void*); null when there is none.
SQLHANDLE odbcHandle(const QVariant& h) {
    if (!h.isValid()) return nullptr;
    if (qstrcmp(h.typeName(), "SQLHANDLE") != 0 && qstrcmp(h.typeName(), "void*") != 0) return nullptr;
    return *static_cast<const SQLHANDLE*>(h.constData());
}

}  // namespace

// ---------------------------------------------------------------------------

// Read once: the busy handler and the link watch ask for them again and again.
int lockWaitSeconds() {
    static const int seconds = secondsSetting("GLTOOL_LOCK_TIMEOUT", 20, 1, 3600);
    return seconds;
}
int linkSilenceSeconds() {
    static const int seconds = secondsSetting("GLTOOL_LINK_TIMEOUT", 60, 2, 3600);
    return seconds;
}

namespace {

// Set once a connection of the process was found dead or silent; the failures
// that follow on it say so.
std::atomic<bool> g_linkLost{false};
std::atomic<bool> g_cancel{false};

enum class Trouble { None, LockWait, Cancelled, LinkLost };

// What a driver's failure means for the job, whatever the backend says it with.
Trouble troubleOf(const QSqlError& e) {
    const QString text = e.databaseText() + QLatin1Char(' ') + e.driverText();
    const QString native = e.nativeErrorCode().section(QLatin1Char(';'), 0, 0).trimmed();
    auto has = [&](const char* what) { return text.contains(QLatin1String(what), Qt::CaseInsensitive); };
    // PostgreSQL 55P03; SQL Server 1222; SQLite SQLITE_BUSY / SQLITE_LOCKED.
    if (has("due to lock timeout") || has("55P03") || native == QLatin1String("1222") || has("Lock request time out") ||
        ((native == QLatin1String("5") || native == QLatin1String("6")) && has("is locked")))
        return Trouble::LockWait;
    if (has("server closed the connection") || has("could not receive data from server") ||
        has("could not send data to server") || has("no connection to the server") ||
        has("connection to server was lost") || has("connection dead") || has("Communication link failure") ||
        has("08S01") || has("Read from the server failed") || has("Write to the server failed") ||
        has("terminating connection due to") || has("08006"))
        return g_linkLost ? Trouble::LinkLost : (g_cancel ? Trouble::Cancelled : Trouble::LinkLost);
    if (has("due to user request") || (native == QLatin1String("9") && has("interrupted")) || has("Operation canceled"))
        return Trouble::Cancelled;
    return Trouble::None;
}

Failure troubleFailure(Trouble t) {
    Failure f;
    f.source = Source;
    switch (t) {
    case Trouble::LockWait:
        f.number = fail::LockTimeout;
        f.description = QStringLiteral(
                            "Another session has locked the data this job needs and did not release it "
                            "within %1 s; the job's open work was rolled back. Try again when the other "
                            "session is done.")
                            .arg(lockWaitSeconds());
        break;
    case Trouble::Cancelled:
        f.number = fail::Interrupted;
        f.description = QStringLiteral("The job was interrupted; its open work was rolled back.");
        break;
    case Trouble::LinkLost:
        f.number = fail::LinkLost;
        f.description = QStringLiteral(
                            "The link to the database server was lost or stayed silent (no answer "
                            "for %1 s); the server rolls back what was not committed.")
                            .arg(linkSilenceSeconds());
        break;
    case Trouble::None: break;
    }
    return f;
}

// The failure of a Qt SQL error: the driver's first native code when it is a
// number, else the general database number; the database's own text, or Qt's
// when the database has none (SQLite says "not an error" for a misuse that Qt
// found, such as several statements in one text). A lock wait that ran out, a
// cancel and a lost link get a number and a text of their own.
Failure failureOf(const QSqlError& e, const QStringList& secrets) {
    const Trouble t = troubleOf(e);
    // After a cancel every failure but a lost link is the cancel's (a lock wait given up for it, too).
    if (g_cancel && t != Trouble::LinkLost) return troubleFailure(Trouble::Cancelled);
    if (t != Trouble::None) return troubleFailure(t);
    Failure f;
    bool ok = false;
    const int n = e.nativeErrorCode().section(QLatin1Char(';'), 0, 0).trimmed().toInt(&ok);
    f.number = ok && n != 0 ? n : fail::Database;
    QString text = e.databaseText().trimmed();
    if (text.isEmpty() || text.compare(QLatin1String("not an error"), Qt::CaseInsensitive) == 0)
        text = e.driverText().trimmed();
    if (text.isEmpty()) text = QStringLiteral("Database failure");
    f.description = scrub(text, secrets);
    f.source = Source;
    return f;
}
}  // namespace

void raiseSqlError(const QSqlError& error, const QString& source) {
    Failure f = failureOf(error, {});
    f.source = source;
    raise(f);
}

void raiseSqliteError(sqlite3* db, int rc, const QString& source) {
    const QSqlError e(QString(), QString::fromUtf8(sqlite3_errmsg(db)), QSqlError::StatementError,
                      QString::number(rc & 0xff));
    Failure f = failureOf(e, {});
    if (!g_cancel && troubleOf(e) == Trouble::None) f.number = fail::Database;
    f.source = source;
    raise(f);
}

// ---------------------------------------------------------------------------
// Connections with their work in flight, process-wide. The registry's mutex
// guards each connection's busy state, so a cancel from another thread sees a
// connection either before its statement starts (and refuses it) or while it
// runs (and cancels it), and never after the connection has closed.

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
    SQLHANDLE statementInFlight = nullptr;  // ODBC: the statement that execute() runs
    int serverPid = 0;                      // PostgreSQL: the session's backend process
    int socket = -1;                        // ODBC over TCP: the connection's socket, when known
    bool dead = false;                      // the watch found the link dead
    std::chrono::steady_clock::time_point probed;

    // SQLite statement time-out, checked by the progress handler.
    sqlite3* lite = nullptr;
    bool armed = false;
    bool fired = false;
    std::chrono::steady_clock::time_point deadline;
    std::chrono::steady_clock::time_point busySince;  // SQLite: the start of a wait for the lock

    static int progress(void* p) {
        auto* self = static_cast<Impl*>(p);
        if (self->armed && std::chrono::steady_clock::now() >= self->deadline) {
            self->fired = true;
            return 1;
        }
        return 0;
    }

    // SQLite's busy handler: waits for another connection's lock in short
    // sleeps, up to the lock bound, and gives up at once on a cancel.
    static int busy(void* p, int count) {
        auto* self = static_cast<Impl*>(p);
        const auto now = std::chrono::steady_clock::now();
        if (count == 0) self->busySince = now;
        if (g_cancel) return 0;
        if (now - self->busySince >= std::chrono::seconds(lockWaitSeconds())) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(count < 10 ? 2 : 10));
        return 1;
    }
};

namespace {

struct Registry {
    std::mutex mutex;
    std::set<Connection::Impl*> live;
    std::atomic<qint64> committed{0};
    std::mutex openMutex;  // one ODBC open at a time, so its new socket is known
    std::once_flag watchStarted;
};
// Never destroyed: threads of the cancel and the watch may use it while the process ends.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

bool hasWork(const Connection::Impl& c) { return c.inTransaction || c.executing > 0 || c.committing; }

[[noreturn]] void interrupted() { raise(troubleFailure(Trouble::Cancelled)); }

// A short ODBC session of its own (the driver manager's API, usable on any
// thread), for cancelling and watching the sessions of the process's connections.
class SideSession {
public:
    SideSession() = default;
    ~SideSession() { close(); }
    SideSession(const SideSession&) = delete;
    SideSession& operator=(const SideSession&) = delete;

    bool open(const QString& odbc, int loginSeconds) {
        close();
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_))) return false;
        SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_))) return false;
        SQLSetConnectAttr(dbc_, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(SQLULEN(loginSeconds)), 0);
        QByteArray cs = odbc.toUtf8();
        if (!SQL_SUCCEEDED(SQLDriverConnect(dbc_, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()),
                                            SQLSMALLINT(cs.size()), nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT))) {
            process::wipe(cs);
            close();
            return false;
        }
        process::wipe(cs);
        connected_ = true;
        return true;
    }
    bool isOpen() const { return connected_; }

    // Runs `sql`; the first column of each row as text (empty for NULL). False on a failure.
    bool query(const QString& sql, QStringList* rows, int timeoutSeconds) {
        if (!connected_) return false;
        SQLHSTMT st = nullptr;
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st))) return false;
        SQLSetStmtAttr(st, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(SQLULEN(timeoutSeconds)), 0);
        QByteArray text = sql.toUtf8();
        bool ok = SQL_SUCCEEDED(SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(text.data()), SQLINTEGER(text.size())));
        while (ok && rows) {
            const SQLRETURN r = SQLFetch(st);
            if (r == SQL_NO_DATA) break;
            if (!SQL_SUCCEEDED(r)) {
                ok = false;
                break;
            }
            char buf[256] = {};
            SQLLEN len = 0;
            if (SQL_SUCCEEDED(SQLGetData(st, 1, SQL_C_CHAR, buf, sizeof buf, &len)) && len != SQL_NULL_DATA)
                rows->push_back(QString::fromUtf8(buf));
            else
                rows->push_back(QString());
        }
        SQLFreeHandle(SQL_HANDLE_STMT, st);
        if (!ok) close();  // a session that failed once is opened anew next time
        return ok;
    }

    void close() {
        if (dbc_) {
            if (connected_) SQLDisconnect(dbc_);
            SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
        }
        if (env_) SQLFreeHandle(SQL_HANDLE_ENV, env_);
        dbc_ = env_ = nullptr;
        connected_ = false;
    }

private:
    SQLHENV env_ = nullptr;
    SQLHDBC dbc_ = nullptr;
    bool connected_ = false;
};

QString pidList(const std::vector<int>& pids) {
    QStringList l;
    for (int p : pids) l << QString::number(p);
    return l.join(QLatin1Char(','));
}

// Asks the server to cancel (or end) the sessions `pids`, over a session of
// the canceller's own (kept for the next call).
void signalServer(const QString& odbc, const std::vector<int>& pids, bool terminate) {
    static std::mutex m;
    static SideSession* side = new SideSession;  // lives as long as the process
    static QString sideFor;
    std::lock_guard lock(m);
    if (!side->isOpen() || sideFor != odbc) {
        if (!side->open(odbc, 5)) return;
        sideFor = odbc;
    }
    side->query(QStringLiteral("SELECT %1(p) FROM unnest(ARRAY[%2]) AS p")
                    .arg(terminate ? QStringLiteral("pg_terminate_backend") : QStringLiteral("pg_cancel_backend"),
                         pidList(pids)),
                nullptr, 5);
}

// The socket descriptors of the process.
std::set<int> socketDescriptors() {
    std::set<int> out;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            char* end = nullptr;
            const long fd = std::strtol(e->d_name, &end, 10);
            if (end == e->d_name || *end != '\0') continue;
            char target[64] = {};
            const QByteArray path = QByteArray("/proc/self/fd/") + e->d_name;
            const ssize_t n = ::readlink(path.constData(), target, sizeof target - 1);
            if (n > 0 && std::strncmp(target, "socket:", 7) == 0) out.insert(int(fd));
        }
        ::closedir(d);
    }
    return out;
}

bool isTcp(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
    int type = 0;
    socklen_t tl = sizeof type;
    return (a.ss_family == AF_INET || a.ss_family == AF_INET6) &&
           ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) == 0 && type == SOCK_STREAM;
}

// How long a TCP connection has received nothing, in milliseconds, and
// whether it sent something after it last received; false when unknown.
bool quietFor(int fd, qint64* quietMs, bool* askedSince) {
    tcp_info ti{};
    socklen_t len = sizeof ti;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return false;
    *quietMs = qint64(ti.tcpi_last_data_recv);
    *askedSince = ti.tcpi_last_data_sent < ti.tcpi_last_data_recv;
    return true;
}

// A link the watch looks at: nothing received for `halfMs`, while the
// connection has work in flight or has asked something since.
bool overdue(const Connection::Impl& c, qint64 halfMs) {
    qint64 quiet = 0;
    bool asked = false;
    return quietFor(c.socket, &quiet, &asked) && quiet >= halfMs && (asked || hasWork(c));
}

// The watch of the server links. A PostgreSQL connection that has heard
// nothing from the server for half the silence bound while it has work in
// flight, or has asked something, is looked at over a session of the watch's own: when the server works on its
// statement (state 'active'), it waits on; when the server cannot be reached, or has been idle for that long (its
// answer was lost on the way), or the session is gone, the link is dead: the server ends the session (its transaction
// rolls back) when it can be reached, and the connection's socket is shut, so the waiting call fails at once instead of
// waiting for ever.
void watchLinks() {
    using namespace std::chrono;
    SideSession side;
    QString sideFor;
    for (;;) {
        std::this_thread::sleep_for(milliseconds(500));
        const int silence = linkSilenceSeconds();
        const qint64 halfMs = qint64(silence) * 500;
        struct Look {
            Connection::Impl* c;
            int pid;
            int fd;
            QString odbc;
        };
        std::vector<Look> looks;
        const auto now = steady_clock::now();
        {
            Registry& r = registry();
            std::lock_guard lock(r.mutex);
            for (Connection::Impl* c : r.live) {
                if (c->dead || c->socket < 0 || c->serverPid <= 0) continue;
                if (now - c->probed < milliseconds(halfMs / 2)) continue;
                if (!overdue(*c, halfMs)) continue;
                c->probed = now;
                looks.push_back({c, c->serverPid, c->socket, c->odbc});
            }
        }
        for (const Look& l : looks) {
            bool alive = false;
            bool reached = false;
            if (side.isOpen() && sideFor != l.odbc) side.close();
            if (side.isOpen() || side.open(l.odbc, std::clamp(silence / 4, 1, 15))) {
                sideFor = l.odbc;
                QStringList rows;
                if (side.query(QStringLiteral("SELECT CASE WHEN state = 'active' OR EXTRACT(EPOCH FROM now() - "
                                              "state_change) < %1 THEN 'alive' ELSE 'idle' END FROM "
                                              "pg_stat_activity WHERE pid = %2")
                                   .arg(silence / 2)
                                   .arg(l.pid),
                               &rows, std::clamp(silence / 4, 1, 15))) {
                    reached = true;
                    alive = !rows.isEmpty() && rows.first() == QLatin1String("alive");
                }
            }
            if (alive) continue;
            if (reached) side.query(QStringLiteral("SELECT pg_terminate_backend(%1)").arg(l.pid), nullptr, 5);
            Registry& r = registry();
            std::lock_guard lock(r.mutex);
            if (!r.live.count(l.c) || l.c->socket != l.fd) continue;  // closed meanwhile
            if (!overdue(*l.c, halfMs)) continue;                     // the answer came after all
            l.c->dead = true;
            g_linkLost = true;
            ::shutdown(l.fd, SHUT_RDWR);
        }
    }
}

void startWatch() {
    std::call_once(registry().watchStarted, [] { std::thread(watchLinks).detach(); });
}

// Marks a statement of `c` in flight, unless the work was cancelled.
void enter(Connection::Impl& c) {
    Registry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        if (!g_cancel) {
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

}  // namespace

namespace inflight {

void cancelAll() {
    g_cancel = true;
    std::vector<int> pids;
    QString odbc;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        for (Connection::Impl* c : r.live) {
            if (!hasWork(*c) || c->committing) continue;
            if (c->lite) {
                sqlite3_interrupt(c->lite);
            } else if (c->serverPid > 0 && !c->dead) {
                pids.push_back(c->serverPid);
                odbc = c->odbc;
            } else if (c->statementInFlight) {
                SQLCancel(c->statementInFlight);
            }
        }
    }
    if (!pids.empty()) signalServer(odbc, pids, false);
}

void terminateAll() {
    std::vector<int> pids;
    QString odbc;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        for (Connection::Impl* c : r.live)
            if (hasWork(*c) && !c->committing && c->serverPid > 0 && !c->dead) {
                pids.push_back(c->serverPid);
                odbc = c->odbc;
            }
    }
    if (!pids.empty()) signalServer(odbc, pids, true);
}

bool busy() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (Connection::Impl* c : r.live)
        if (hasWork(*c) && !c->dead) return true;
    return false;
}

bool committing() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (Connection::Impl* c : r.live)
        if (c->committing) return true;
    return false;
}

qint64 committedWrites() { return registry().committed; }

}  // namespace inflight

Connection::Connection() : d_(std::make_unique<Impl>()) {}

Connection::~Connection() {
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.live.erase(d_.get());
    }
    if (d_->db.isValid()) {
        if (d_->inTransaction && d_->db.isOpen()) d_->db.rollback();
        if (d_->lite) {
            sqlite3_progress_handler(d_->lite, 0, nullptr, nullptr);
            sqlite3_busy_handler(d_->lite, nullptr, nullptr);
        }
        d_->db.close();
    }
    d_->db = QSqlDatabase();
    QSqlDatabase::removeDatabase(d_->name);
}

namespace {
[[noreturn]] void openFailed(const QSqlError& e, const QStringList& secrets) { raise(failureOf(e, secrets)); }

// The session's bounds on the server: lock waits end after the lock bound; a
// transaction left idle by a client that went away is rolled back by the server.
void boundSession(Connection::Impl& d) {
    const int idleSeconds = std::max(2 * linkSilenceSeconds(), 2 * lockWaitSeconds());
    const QString setup = d.dialect->sessionSetup(lockWaitSeconds(), idleSeconds);
    if (setup.isEmpty()) return;
    QSqlQuery q(d.db);
    q.setForwardOnly(true);
    if (!q.exec(setup)) raiseSqlError(q.lastError(), Source);
    if (!d.dialect->serverPidFromSetup()) return;
    if (!q.next()) raiseSqlError(q.lastError(), Source);
    std::lock_guard lock(registry().mutex);
    d.serverPid = q.value(0).toInt();
}
}  // namespace

std::shared_ptr<Connection> Connection::open(const QString& connectionString, const QString& user,
                                             const QString& password) {
    if (g_cancel) interrupted();
    ConnectionSpec spec = parseConnectionString(connectionString);
    std::shared_ptr<Connection> c(new Connection());
    Impl& d = *c->d_;
    d.name = QStringLiteral("gltool-db-%1").arg(++connectionCounter);

    QStringList secrets = passwordValues(connectionString);
    if (!password.isEmpty()) secrets << password;

    if (dialectFor(spec.backend).isFile()) {
        const QFileInfo fi(spec.sqlitePath);
        if (!fi.exists())
            raise(fail::Database, Source, QStringLiteral("The database file does not exist: %1").arg(spec.sqlitePath));
        if (!fi.isFile())
            raise(fail::Database, Source, QStringLiteral("The database path is not a file: %1").arg(spec.sqlitePath));
        d.db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), d.name);
        // mode=rw: SQLite opens the file for reading and writing and never creates it.
        QUrl url = QUrl::fromLocalFile(fi.absoluteFilePath());
        url.setQuery(QStringLiteral("mode=rw"));
        d.db.setDatabaseName(QString::fromUtf8(url.toEncoded()));
        d.db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI"));
        if (!d.db.open()) openFailed(d.db.lastError(), secrets);
        const QVariant h = d.db.driver()->handle();
        if (h.isValid() && qstrcmp(h.typeName(), "sqlite3*") == 0)
            d.lite = *static_cast<sqlite3* const*>(h.constData());
        // Waits for another connection's lock end at the lock bound, or at once on a cancel.
        if (d.lite) sqlite3_busy_handler(d.lite, &Impl::busy, &d);
        // SQLite reads the file only at the first statement: a file that is no
        // database fails here, not later.
        QSqlQuery probe(d.db);
        if (!probe.exec(QStringLiteral("SELECT count(*) FROM sqlite_master"))) {
            const QSqlError e = probe.lastError();
            probe = QSqlQuery();
            openFailed(e, secrets);
        }
    } else {
        QString odbc = spec.odbcString;
        if (!user.isEmpty()) odbc += QLatin1Char(';') + odbcItem(QStringLiteral("UID"), user);
        if (!password.isEmpty()) odbc += QLatin1Char(';') + odbcItem(QStringLiteral("PWD"), password);
        odbc = dialectFor(spec.backend).withLinkOptions(odbc);
        d.odbc = odbc;
        d.db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), d.name);
        d.db.setDatabaseName(forQtOdbc(odbc));
        d.db.setConnectOptions(QStringLiteral("SQL_ATTR_LOGIN_TIMEOUT=%1").arg(LoginTimeoutSeconds));
        {
            // The one new TCP socket of this open is the connection's, for the watch of the link.
            std::lock_guard openLock(registry().openMutex);
            const std::set<int> before = socketDescriptors();
            if (!d.db.open()) openFailed(d.db.lastError(), secrets);
            std::vector<int> added;
            for (int fd : socketDescriptors())
                if (!before.count(fd) && isTcp(fd)) added.push_back(fd);
            if (added.size() == 1) d.socket = added.front();
        }
        if (spec.backend == Backend::OtherOdbc) {
            // A DSN does not tell which server it reaches; the driver does.
            if (SQLHANDLE hdbc = odbcHandle(d.db.driver()->handle())) {
                SQLCHAR name[128] = {};
                SQLSMALLINT len = 0;
                if (SQL_SUCCEEDED(SQLGetInfo(hdbc, SQL_DBMS_NAME, name, sizeof name, &len))) {
                    spec.backend = dialectOfDbms(QString::fromLatin1(reinterpret_cast<const char*>(name))).backend();
                }
            }
        }
    }
    d.spec = std::move(spec);
    d.dialect = &dialectFor(d.spec.backend);
    boundSession(d);
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.live.insert(&d);
    }
    if (d.serverPid > 0 && d.socket >= 0) startWatch();
    return c;
}

Backend Connection::backend() const { return d_->spec.backend; }
const Dialect& Connection::dialect() const { return *d_->dialect; }
sqlite3* Connection::sqliteHandle() const { return d_->lite; }
const ConnectionSpec& Connection::spec() const { return d_->spec; }
QSqlDatabase Connection::database() const { return d_->db; }

void Connection::beginTransaction(Access access) {
    if (d_->inTransaction)
        raise(fail::Database, Source, QStringLiteral("A transaction is already open on this connection"));
    enter(*d_);
    struct Leave {
        Impl& d;
        ~Leave() { leave(d, false); }
    } left{*d_};
    const Dialect& dialect = *d_->dialect;
    if (const QString begin = access == Access::Read ? dialect.beginRead() : dialect.beginWrite(); !begin.isEmpty()) {
        QSqlQuery q(d_->db);
        if (!q.exec(begin)) raiseSqlError(q.lastError(), Source);
    } else if (!d_->db.transaction()) {
        raiseSqlError(d_->db.lastError(), Source);
    } else if (const QString snapshot = access == Access::Read ? dialect.readSnapshot() : QString();
               !snapshot.isEmpty()) {
        QSqlQuery q(d_->db);
        if (!q.exec(snapshot)) {
            const QSqlError error = q.lastError();
            q.finish();
            d_->db.rollback();
            raiseSqlError(error, Source);
        }
    }
    setInTransaction(*d_, true);
}

void Connection::commit() {
    if (!d_->inTransaction) raise(fail::Database, Source, QStringLiteral("No transaction is open on this connection"));
    {
        // A cancel that came first keeps the transaction from committing.
        Registry& r = registry();
        std::unique_lock lock(r.mutex);
        if (g_cancel) {
            lock.unlock();
            try {
                rollback();
            } catch (const Error&) {}
            interrupted();
        }
        d_->committing = true;
    }
    bool ok = false;
    QSqlError error;
    if (const QString text = d_->dialect->commitText(); !text.isEmpty()) {
        QSqlQuery q(d_->db);
        ok = q.exec(text);
        if (!ok) error = q.lastError();
    } else {
        ok = d_->db.commit();
        if (!ok) error = d_->db.lastError();
    }
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        d_->committing = false;
        if (ok) {
            d_->inTransaction = false;
            ++r.committed;
        }
    }
    if (!ok) raiseSqlError(error, Source);
}

bool Connection::inTransaction() const { return d_->inTransaction; }

bool Connection::linkAlive() const {
    {
        std::lock_guard lock(registry().mutex);  // the watch sets it from its own thread
        if (d_->dead) return false;
    }
    SQLHANDLE hdbc = odbcHandle(d_->db.driver()->handle());
    if (!hdbc) return true;
    SQLUINTEGER dead = SQL_CD_FALSE;
    if (!SQL_SUCCEEDED(SQLGetConnectAttr(hdbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr))) return true;
    return dead != SQL_CD_TRUE;
}

void Connection::rollback() {
    if (!d_->inTransaction) raise(fail::Database, Source, QStringLiteral("No transaction is open on this connection"));
    struct Closed {
        Impl& d;
        ~Closed() { setInTransaction(d, false); }
    } closed{*d_};
    if (const QString text = d_->dialect->rollbackText(); !text.isEmpty()) {
        QSqlQuery q(d_->db);
        // SQLite may already have rolled back on its own (a full disk, a lost lock).
        if (!q.exec(text) && !(d_->lite && sqlite3_get_autocommit(d_->lite))) raiseSqlError(q.lastError(), Source);
    } else if (!d_->db.rollback()) {
        raiseSqlError(d_->db.lastError(), Source);
    }
}

namespace {
[[noreturn]] void timedOut(int seconds) {
    raise(fail::QueryTimeout, Source, QStringLiteral("Query timeout expired (%1 s)").arg(seconds));
}

bool isTimeoutState(const QSqlError& e) {
    // ODBC reports a statement time-out as SQLSTATE HYT00; PostgreSQL's own
    // statement_timeout as 57014 (query canceled).
    const QString all = e.nativeErrorCode() + QLatin1Char(' ') + e.databaseText();
    return all.contains(QLatin1String("HYT00")) || all.contains(QLatin1String("57014")) ||
           all.contains(QLatin1String("timeout expired"), Qt::CaseInsensitive) ||
           all.contains(QLatin1String("canceling statement due to statement timeout"), Qt::CaseInsensitive);
}
}  // namespace

std::shared_ptr<RecordSet> Connection::execute(const QString& sql, std::optional<int> timeoutSeconds) {
    Impl& d = *d_;
    if (!d.db.isOpen())
        raise(fail::ConnectionUnusable, Source,
              QStringLiteral("The connection cannot be used to perform this operation. It is either closed or "
                             "invalid in this context."));
    int timeout = timeoutSeconds.value_or(DefaultTimeoutSeconds);
    if (timeout < 0) raise(fail::InvalidCall, Source, QStringLiteral("A command time-out cannot be negative"));

    QSqlQuery q(d.db);
    q.setForwardOnly(true);
    bool ok = false;
    bool wrote = false;
    // In flight from here to the end of the call, for a cancel from another thread.
    enter(d);
    struct Disarm {
        Impl& d;
        bool& wrote;
        ~Disarm() {
            d.armed = false;
            if (d.lite) sqlite3_progress_handler(d.lite, 0, nullptr, nullptr);
            leave(d, wrote);
        }
    } disarm{d, wrote};

    if (d.lite) {
        if (timeout > 0) {
            d.fired = false;
            d.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
            d.armed = true;
            sqlite3_progress_handler(d.lite, 1000, &Impl::progress, &d);
        }
        ok = q.exec(sql);
    } else {
        ok = q.prepare(sql);
        if (ok) {
            if (SQLHANDLE hstmt = odbcHandle(q.result()->handle())) {
                SQLSetStmtAttr(hstmt, SQL_ATTR_QUERY_TIMEOUT,
                               reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(timeout)), 0);
                std::lock_guard lock(registry().mutex);
                d.statementInFlight = hstmt;
            }
            ok = q.exec();
        }
    }
    auto failWith = [&](const QSqlError& e) {
        if (d.dead || g_linkLost) raise(troubleFailure(Trouble::LinkLost));
        if (g_cancel) interrupted();
        if ((d.lite && d.fired) || (troubleOf(e) == Trouble::None && timeout > 0 && isTimeoutState(e)))
            timedOut(timeout);
        raiseSqlError(e, Source);
    };
    if (!ok) failWith(q.lastError());

    auto rs = std::make_shared<MemoryRecordSet>();
    if (!q.isSelect()) {
        wrote = !d.inTransaction;
        return rs;
    }

    const QSqlRecord rec = q.record();
    const int n = rec.count();
    std::vector<int> fieldTypes(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const QSqlField f = rec.field(i);
        fieldTypes[static_cast<std::size_t>(i)] = f.metaType().id();
        rs->addColumn(f.name(), isIntegralType(f.metaType().id()) ? MemoryRecordSet::ColumnType::Int32
                                                                  : MemoryRecordSet::ColumnType::Variant);
    }
    std::vector<Variant> row(static_cast<std::size_t>(n));
    while (q.next()) {
        for (int i = 0; i < n; ++i) {
            const std::size_t k = static_cast<std::size_t>(i);
            row[k] = fromSqlValue(q.value(i), fieldTypes[k]);
            // SQLite keeps any value in any column: a column that promised
            // integers but holds something else is kept as variants.
            if (!row[k].isNull() && row[k].type() != Variant::Type::Int32 &&
                rs->columnType(i) == MemoryRecordSet::ColumnType::Int32)
                rs->setColumnType(i, MemoryRecordSet::ColumnType::Variant);
        }
        rs->appendRow(row);
    }
    if (q.lastError().isValid()) failWith(q.lastError());
    return rs;
}

// ---------------------------------------------------------------------------

Command::Command(ConnectionRef connection) : connection_(std::move(connection)) {}

std::shared_ptr<RecordSet> Command::execute() {
    if (!connection_)
        raise(fail::ConnectionUnusable, QStringLiteral("Command"),
              QStringLiteral("The connection cannot be used to perform this operation. It is either closed or "
                             "invalid in this context."));
    return connection_->execute(commandText, commandTimeout);
}

}  // namespace host
