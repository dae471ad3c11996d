#include "host/dialect.h"

#include "host/failure.h"

#include <QSqlError>

#include <algorithm>
#include <vector>

namespace host {

QString sqliteTimestampText(const QDateTime& t) { return t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")); }

namespace {

// A driver's failure as its texts read: the database's and the driver's text,
// and the first of its native codes.
struct FailureText {
    QString text;
    QString native;
    explicit FailureText(const QSqlError& e)
        : text(e.databaseText() + QLatin1Char(' ') + e.driverText()),
          native(e.nativeErrorCode().section(QLatin1Char(';'), 0, 0).trimmed()) {}
    bool has(const char* what) const { return text.contains(QLatin1String(what), Qt::CaseInsensitive); }
    template <typename... T>
    bool hasAny(T... what) const {
        return (has(what) || ...);
    }
};

}  // namespace

Trouble Dialect::troubleOf(const QSqlError& e) const {
    // ODBC's own states: a link failure (08S01) and a cancelled operation (HY008).
    const FailureText f(e);
    if (f.hasAny("Communication link failure", "08S01", "connection dead")) return Trouble::LinkLost;
    if (f.has("Operation canceled")) return Trouble::Cancelled;
    return Trouble::None;
}

bool Dialect::isStatementTimeout(const QSqlError& e) const {
    // ODBC reports a statement time-out as SQLSTATE HYT00.
    const QString all = e.nativeErrorCode() + QLatin1Char(' ') + e.databaseText();
    return all.contains(QLatin1String("HYT00")) || all.contains(QLatin1String("timeout expired"), Qt::CaseInsensitive);
}

bool Dialect::isServer(const ConnectionSpec& spec) const {
    // An ODBC data source may still be a file's (an SQLite ODBC driver).
    return !spec.driverName.contains(QStringLiteral("sqlite"), Qt::CaseInsensitive);
}

QVariant Dialect::timestampValue(const QDateTime& t) const {
    return QVariant(QDateTime(t.date(), QTime(t.time().hour(), t.time().minute(), t.time().second())));
}

QString Dialect::countTables(const QString& quotedNames) const {
    return QStringLiteral(
               "SELECT COUNT(*) FROM information_schema.tables WHERE LOWER(table_name) IN (%1) "
               "AND table_schema NOT IN ('pg_catalog', 'information_schema')")
        .arg(quotedNames);
}

namespace {

class SqliteDialect final : public Dialect {
public:
    Backend backend() const override { return Backend::SQLite; }
    bool isFile() const override { return true; }
    bool isServer(const ConnectionSpec&) const override { return false; }
    // Takes the write lock at once (waiting up to the lock bound), so a
    // transaction that reads before it writes cannot fail half-way for a lock.
    QString beginWrite() const override { return QStringLiteral("BEGIN IMMEDIATE"); }
    // A deferred transaction reads one snapshot and does not take the write lock.
    QString beginRead() const override { return QStringLiteral("BEGIN DEFERRED"); }
    QString commitText() const override { return QStringLiteral("COMMIT"); }
    QString rollbackText() const override { return QStringLiteral("ROLLBACK"); }
    QString now() const override { return QStringLiteral("strftime('%Y-%m-%dT%H:%M:%S','now','localtime')"); }
    QVariant timestampValue(const QDateTime& t) const override { return QVariant(sqliteTimestampText(t)); }
    bool storesTimesAsText() const override { return true; }
    QString timestampType() const override { return QStringLiteral("TEXT"); }
    QString dateType() const override { return QStringLiteral("TEXT"); }
    QString clusteredTable() const override { return QStringLiteral(" WITHOUT ROWID"); }
    QStringList beforeSchema() const override { return {QStringLiteral("PRAGMA journal_mode=WAL")}; }
    // Switching the file to WAL is not allowed inside a transaction.
    bool schemaInTransaction() const override { return false; }
    QString countTables(const QString& quotedNames) const override {
        return QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND LOWER(name) IN (%1)")
            .arg(quotedNames);
    }
    bool hasTruncate() const override { return false; }
    QString indexHint(const QString& index) const override { return QStringLiteral(" INDEXED BY ") + index; }
    QString indexExists() const override {
        return QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?");
    }
    QString createScratch() const override { return QStringLiteral("CREATE TEMP TABLE "); }
    QString scratchName(const QString& bare) const override { return QStringLiteral("temp.") + bare; }
    QString dropScratchIfThere() const override { return QStringLiteral("DROP TABLE IF EXISTS "); }
    bool varcharCountsBytes() const override { return false; }
    // SQLite's result codes: SQLITE_BUSY and SQLITE_LOCKED, SQLITE_INTERRUPT.
    Trouble troubleOf(const QSqlError& e) const override {
        const FailureText f(e);
        if ((f.native == QLatin1String("5") || f.native == QLatin1String("6")) && f.has("is locked"))
            return Trouble::LockWait;
        if (f.native == QLatin1String("9") && f.has("interrupted")) return Trouble::Cancelled;
        return Dialect::troubleOf(e);
    }
};

class PostgresDialect final : public Dialect {
public:
    Backend backend() const override { return Backend::PostgreSQL; }
    bool servesDriver(const QString& driver) const override {
        return driver.contains(QLatin1String("postgres")) || driver.contains(QLatin1String("psqlodbc"));
    }
    bool servesDbms(const QString& dbms) const override { return dbms.contains(QLatin1String("postgres")); }
    bool isServer(const ConnectionSpec&) const override { return true; }
    QString sessionSetup(int lockSeconds, int idleSeconds) const override {
        // The server's side of the link gets keepalives too, so a client that
        // vanishes is noticed by the server (its session and locks end) in about a minute.
        return QStringLiteral(
                   "SELECT pg_backend_pid(), set_config('lock_timeout', '%1s', false), "
                   "set_config('idle_in_transaction_session_timeout', '%2s', false), "
                   "set_config('tcp_keepalives_idle', '15', false), "
                   "set_config('tcp_keepalives_interval', '5', false), "
                   "set_config('tcp_keepalives_count', '4', false)")
            .arg(lockSeconds)
            .arg(idleSeconds);
    }
    bool serverPidFromSetup() const override { return true; }
    QString lockBound(qint64 ms) const override {
        return QStringLiteral("SET lock_timeout = %1").arg(std::max<qint64>(ms, 1));
    }
    // A process waits for one heavyweight lock at a time; its start is known
    // a moment after the wait began.
    QString lockWaits(const QString& pids) const override {
        return QStringLiteral(
                   "SELECT a.pid || ',' || CAST(EXTRACT(EPOCH FROM w.waitstart) * 1000000 AS bigint) || ',' || "
                   "CAST(EXTRACT(EPOCH FROM clock_timestamp() - w.waitstart) * 1000 AS bigint) "
                   "FROM pg_stat_activity a CROSS JOIN LATERAL (SELECT MIN(l.waitstart) AS waitstart FROM pg_locks l "
                   "WHERE l.pid = a.pid AND NOT l.granted) w "
                   "WHERE a.pid IN (%1) AND a.wait_event_type = 'Lock' AND w.waitstart IS NOT NULL")
            .arg(pids);
    }
    QString asideSetup() const override {
        return QStringLiteral("SELECT set_config('idle_session_timeout', '5s', false)");
    }
    void addLinkOptions(QList<ConnectionItem>& items) const override {
        bool linkSet = false;
        bool commLogSet = false;
        bool debugSet = false;
        for (const ConnectionItem& it : items) {
            const QString k = foldedKey(it.key);
            linkSet = linkSet || k == QLatin1String("pqopt") || k.startsWith(QLatin1String("keepalive"));
            // psqlODBC's own keys and their short forms
            commLogSet = commLogSet || k == QLatin1String("commlog") || k == QLatin1String("b2");
            debugSet = debugSet || k == QLatin1String("debug") || k == QLatin1String("b3");
        }
        // A peer that vanishes is noticed within about a minute even while nothing is sent.
        if (!linkSet)
            items << ConnectionItem{QStringLiteral("pqopt"),
                                    QStringLiteral("keepalives=1 keepalives_idle=15 keepalives_interval=5 "
                                                   "keepalives_count=4 tcp_user_timeout=45000"),
                                    QStringLiteral("pqopt={keepalives=1 keepalives_idle=15 keepalives_interval=5 "
                                                   "keepalives_count=4 tcp_user_timeout=45000}")};
        // The driver's logs (which a system's driver settings may switch on)
        // are files any local user can read, and the debug log holds the
        // password: the tool's connections keep them off unless the
        // connection string asks for them.
        if (!commLogSet)
            items << ConnectionItem{QStringLiteral("CommLog"), QStringLiteral("0"), QStringLiteral("CommLog=0")};
        if (!debugSet) items << ConnectionItem{QStringLiteral("Debug"), QStringLiteral("0"), QStringLiteral("Debug=0")};
    }
    Trouble troubleOf(const QSqlError& e) const override {
        const FailureText f(e);
        if (f.hasAny("due to lock timeout", "55P03")) return Trouble::LockWait;
        if (f.hasAny("server closed the connection", "could not receive data from server",
                     "could not send data to server", "no connection to the server", "connection to server was lost",
                     "terminating connection due to", "08006"))
            return Trouble::LinkLost;
        if (f.has("due to user request")) return Trouble::Cancelled;
        return Dialect::troubleOf(e);
    }
    // PostgreSQL's own statement_timeout: 57014 (query canceled).
    bool isStatementTimeout(const QSqlError& e) const override {
        const QString all = e.nativeErrorCode() + QLatin1Char(' ') + e.databaseText();
        return all.contains(QLatin1String("57014")) ||
               all.contains(QLatin1String("canceling statement due to statement timeout"), Qt::CaseInsensitive) ||
               Dialect::isStatementTimeout(e);
    }
    QString signalSessions(const QString& pids, bool terminate) const override {
        return QStringLiteral("SELECT %1(p) FROM unnest(ARRAY[%2]) AS p")
            .arg(terminate ? QStringLiteral("pg_terminate_backend") : QStringLiteral("pg_cancel_backend"), pids);
    }
    QString probeSession(int pid, int quietSeconds) const override {
        // A session waiting to write to its client works on nothing.
        return QStringLiteral(
                   "SELECT CASE WHEN state = 'active' AND wait_event = 'ClientWrite' THEN 'client' "
                   "WHEN state = 'active' OR EXTRACT(EPOCH FROM now() - state_change) < %1 "
                   "THEN 'alive' ELSE 'idle' END FROM pg_stat_activity WHERE pid = %2")
            .arg(quietSeconds)
            .arg(pid);
    }
    QString endSession(int pid) const override { return QStringLiteral("SELECT pg_terminate_backend(%1)").arg(pid); }
    QString readSnapshot() const override {
        return QStringLiteral("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY");
    }
    QString createScratch() const override { return QStringLiteral("CREATE TEMP TABLE "); }
    QString scratchName(const QString& bare) const override { return QStringLiteral("pg_temp.") + bare; }
    QString dropScratchIfThere() const override { return QStringLiteral("DROP TABLE IF EXISTS "); }
    QString forUpdate(const QString& alias) const override {
        return alias.isEmpty() ? QStringLiteral(" FOR UPDATE") : QStringLiteral(" FOR UPDATE OF ") + alias;
    }
    // Readers go on; writers, and another session holding it, wait for the commit.
    QString holdAgainstWriters(const QString& table) const override {
        return QStringLiteral("LOCK TABLE %1 IN SHARE ROW EXCLUSIVE MODE").arg(table);
    }
    QString takeServerLock(qint64 key) const override {
        return QStringLiteral("SELECT pg_try_advisory_lock(%1)").arg(key);
    }
    QString releaseServerLock(qint64 key) const override {
        return QStringLiteral("SELECT pg_advisory_unlock(%1)").arg(key);
    }
    int serverLockResult(const QVariant& v) const override {
        return v.toBool() || v.toString() == QLatin1String("1") ||
                       v.toString().compare(QLatin1String("t"), Qt::CaseInsensitive) == 0
                   ? 1
                   : 0;
    }
    bool varcharCountsBytes() const override { return false; }
};

class SqlServerDialect final : public Dialect {
public:
    Backend backend() const override { return Backend::SqlServer; }
    bool servesDriver(const QString& driver) const override {
        return driver.contains(QLatin1String("freetds")) || driver.contains(QLatin1String("tdsodbc")) ||
               driver.contains(QLatin1String("sql server"));
    }
    bool servesDbms(const QString& dbms) const override { return dbms.contains(QLatin1String("sql server")); }
    bool isServer(const ConnectionSpec&) const override { return true; }
    QString sessionSetup(int lockSeconds, int) const override {
        return QStringLiteral("SET LOCK_TIMEOUT %1").arg(qint64(lockSeconds) * 1000);
    }
    QString lockBound(qint64 ms) const override {
        return QStringLiteral("SET LOCK_TIMEOUT %1").arg(std::max<qint64>(ms, 1));
    }
    QString now() const override { return QStringLiteral("CONVERT(datetime2(0), GETDATE())"); }
    QString createScratch() const override { return QStringLiteral("CREATE TABLE "); }
    QString scratchName(const QString& bare) const override { return QStringLiteral("#") + bare; }
    QString rowLockHint() const override { return QStringLiteral(" WITH (UPDLOCK, HOLDLOCK, ROWLOCK)"); }
    QString holdAgainstWriters(const QString& table) const override {
        return QStringLiteral("SELECT COUNT(*) FROM %1 WITH (UPDLOCK, TABLOCK, HOLDLOCK)").arg(table);
    }
    QString takeServerLock(qint64) const override {
        return QStringLiteral(
            "SET NOCOUNT ON; DECLARE @r int; EXEC @r = sp_getapplock @Resource = ?, "
            "@LockMode = 'Exclusive', @LockOwner = 'Session', @LockTimeout = 0; SELECT @r");
    }
    QString releaseServerLock(qint64) const override {
        return QStringLiteral("EXEC sp_releaseapplock @Resource = ?, @LockOwner = 'Session'");
    }
    bool serverLockByName() const override { return true; }
    int serverLockResult(const QVariant& v) const override {
        const int r = v.toInt();
        if (r == -1) return 0;  // timed out: another session holds it
        return r < 0 ? r : 1;
    }
    // SQL Server's lock time-out (1222); FreeTDS's texts of a dropped link.
    Trouble troubleOf(const QSqlError& e) const override {
        const FailureText f(e);
        if (f.native == QLatin1String("1222") || f.has("Lock request time out")) return Trouble::LockWait;
        if (f.hasAny("Read from the server failed", "Write to the server failed")) return Trouble::LinkLost;
        return Dialect::troubleOf(e);
    }
};

// Any other ODBC database: the base's standard SQL. Its driver's failures
// are read by every dialect in turn, since a data source may reach any of them.
class OdbcDialect final : public Dialect {
public:
    Trouble troubleOf(const QSqlError& e) const override;
};

// Every dialect but the base's, in the order they are asked.
const std::vector<const Dialect*>& dialects() {
    static const SqliteDialect sqlite;
    static const PostgresDialect postgres;
    static const SqlServerDialect sqlServer;
    static const std::vector<const Dialect*> all{&sqlite, &postgres, &sqlServer};
    return all;
}

const Dialect& otherOdbc() {
    static const OdbcDialect odbc;
    return odbc;
}

}  // namespace

const Dialect& dialectFor(Backend backend) {
    for (const Dialect* d : dialects())
        if (d->backend() == backend) return *d;
    return otherOdbc();
}

const Dialect& dialectOfDriver(const QString& driver) {
    const QString l = driver.toLower();
    for (const Dialect* d : dialects())
        if (d->servesDriver(l)) return *d;
    return otherOdbc();
}

Trouble OdbcDialect::troubleOf(const QSqlError& e) const {
    for (const Dialect* d : dialects())
        if (const Trouble t = d->troubleOf(e); t != Trouble::None) return t;
    return Dialect::troubleOf(e);
}

Trouble troubleOfAny(const QSqlError& e) { return otherOdbc().troubleOf(e); }

const Dialect& dialectOfDbms(const QString& dbms) {
    const QString l = dbms.toLower();
    for (const Dialect* d : dialects())
        if (d->servesDbms(l)) return *d;
    return otherOdbc();
}

}  // namespace host
