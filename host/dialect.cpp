#include "host/dialect.h"

#include "host/failure.h"
#include "host/statement.h"

#include <vector>

namespace host {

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

int Dialect::tryServerLock(Connection&, const QString&, qint64, const QString&) const { return -1; }
void Dialect::releaseServerLock(Connection&, const QString&, qint64) const {}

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
    QVariant timestampValue(const QDateTime& t) const override {
        return QVariant(t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")));
    }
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
    // A peer that vanishes is noticed within about a minute even while nothing is sent.
    QString withLinkOptions(const QString& odbc) const override { return host::withLinkOptions(odbc); }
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
    bool hasServerLock() const override { return true; }
    int tryServerLock(Connection& c, const QString&, qint64 key, const QString& source) const override {
        Statement q(c, source);
        q.execute(QStringLiteral("SELECT pg_try_advisory_lock(%1)").arg(key));
        if (!q.next()) q.fail();
        const QVariant v = q.value(0);
        return v.toBool() || v.toString() == QLatin1String("1") ||
                       v.toString().compare(QLatin1String("t"), Qt::CaseInsensitive) == 0
                   ? 1
                   : 0;
    }
    void releaseServerLock(Connection& c, const QString&, qint64 key) const override {
        Statement q(c, QString());
        q.tryExecute(QStringLiteral("SELECT pg_advisory_unlock(%1)").arg(key));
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
    QString now() const override { return QStringLiteral("CONVERT(datetime2(0), GETDATE())"); }
    QString createScratch() const override { return QStringLiteral("CREATE TABLE "); }
    QString scratchName(const QString& bare) const override { return QStringLiteral("#") + bare; }
    QString rowLockHint() const override { return QStringLiteral(" WITH (UPDLOCK, HOLDLOCK, ROWLOCK)"); }
    QString holdAgainstWriters(const QString& table) const override {
        return QStringLiteral("SELECT COUNT(*) FROM %1 WITH (UPDLOCK, TABLOCK, HOLDLOCK)").arg(table);
    }
    bool hasServerLock() const override { return true; }
    int tryServerLock(Connection& c, const QString& resource, qint64, const QString& source) const override {
        Statement q(c, source);
        q.prepare(
            QStringLiteral("SET NOCOUNT ON; DECLARE @r int; EXEC @r = sp_getapplock @Resource = ?, "
                           "@LockMode = 'Exclusive', @LockOwner = 'Session', @LockTimeout = 0; SELECT @r"));
        q.bind(resource);
        q.execute();
        if (!q.next()) q.fail();
        const int r = q.value(0).toInt();
        if (r == -1) return 0;  // timed out: another session holds it
        return r < 0 ? r : 1;
    }
    void releaseServerLock(Connection& c, const QString& resource, qint64) const override {
        const Failure before = currentFailure();
        try {
            Statement q(c, QString());
            q.prepare(QStringLiteral("EXEC sp_releaseapplock @Resource = ?, @LockOwner = 'Session'"));
            q.bind(resource);
            q.execute();
        } catch (...) {
            setCurrentFailure(before);  // ending the session drops the lock in any case
        }
    }
};

// Any other ODBC database: the base's standard SQL.
class OdbcDialect final : public Dialect {};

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

const Dialect& dialectOfDbms(const QString& dbms) {
    const QString l = dbms.toLower();
    for (const Dialect* d : dialects())
        if (d->servesDbms(l)) return *d;
    return otherOdbc();
}

}  // namespace host
