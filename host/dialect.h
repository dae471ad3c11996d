#pragma once
// What differs between the databases the client speaks to: one class per
// backend, overriding only what differs from the standard SQL of the base,
// and a single factory. A connection takes its dialect once, when it opens.

#include "host/conntarget.h"

#include <QDateTime>
#include <QString>
#include <QVariant>

class QSqlError;

namespace host {

// What a driver's failure means for the job, beyond its number and text.
enum class Trouble {
    None,
    LockWait,   // a wait for another session's lock ran past the lock bound
    Cancelled,  // the statement was cancelled
    LinkLost,   // the link to the server dropped or the server ended the session
};

// The text of a point in time (whole seconds) as SQLite's company files store it.
QString sqliteTimestampText(const QDateTime& t);

class Dialect {
public:
    virtual ~Dialect() = default;
    virtual Backend backend() const { return Backend::OtherOdbc; }
    // Whether an ODBC driver's name (Driver=), or the name the driver gives
    // its database (SQL_DBMS_NAME), both in lower case, are this database's.
    virtual bool servesDriver(const QString& /*driver*/) const { return false; }
    virtual bool servesDbms(const QString& /*dbms*/) const { return false; }

    // A database in a local file (SQLite), rather than a server's.
    virtual bool isFile() const { return false; }
    // Whether a company of `spec` lives on a server (a login asks for a user and password).
    virtual bool isServer(const ConnectionSpec& spec) const;

    // The items of the ODBC string a connection opens with: the link's own
    // options added (keepalives; the driver's logging off) where the driver
    // takes them and the string does not set them itself.
    virtual void addLinkOptions(QList<ConnectionItem>& /*odbcItems*/) const {}

    // What a failure of this database's driver means (the base knows ODBC's
    // own states); whether it is a statement that ran past its time-out.
    virtual Trouble troubleOf(const QSqlError& e) const;
    virtual bool isStatementTimeout(const QSqlError& e) const;

    // A server whose sessions can be ended from another session of the same
    // login: a statement that cancels the statements of the server processes
    // `pids` (or, `terminate`, ends their sessions); a statement whose one
    // value says whether the session of `pid` is alive: 'alive' while it
    // works on a statement, or changed state less than `quietSeconds` ago;
    // 'client' while it waits to send to its client; else 'idle'; a
    // statement that ends one session. Empty: the server has none.
    virtual QString signalSessions(const QString& /*pids*/, bool /*terminate*/) const { return QString(); }
    virtual QString probeSession(int /*pid*/, int /*quietSeconds*/) const { return QString(); }
    virtual QString endSession(int /*pid*/) const { return QString(); }

    // The session's bounds on the server, run right after the open: lock waits
    // end after `lockSeconds`; a transaction left idle for `idleSeconds` is
    // rolled back. Empty: nothing to run. When serverPidFromSetup(), its first
    // column is the session's server process.
    virtual QString sessionSetup(int /*lockSeconds*/, int /*idleSeconds*/) const { return QString(); }
    virtual bool serverPidFromSetup() const { return false; }
    // A statement that bounds the session's waits for a lock at `ms`
    // milliseconds (at least 1) from the next statement on. Empty: the server has none.
    virtual QString lockBound(qint64 /*ms*/) const { return QString(); }
    // A statement whose rows tell which of the server processes `pids` wait
    // for another session's lock now: one text a waiting process,
    // "pid,start,ms": the process, when its wait began (a number that names
    // the wait), how long it has waited in milliseconds. Empty: the server
    // cannot tell.
    virtual QString lockWaits(const QString& /*pids*/) const { return QString(); }
    // Run first on a session that the lock watch keeps for its questions: the
    // server ends such a session once it has been idle for a few seconds, so
    // that one left behind on a link that stalled does not stay. Empty: none.
    virtual QString asideSetup() const { return QString(); }

    // Transactions: an empty text means the driver's own begin, commit and rollback.
    virtual QString beginWrite() const { return QString(); }  // takes the write lock at once
    virtual QString beginRead() const { return QString(); }   // a read transaction
    virtual QString commitText() const { return QString(); }
    virtual QString rollbackText() const { return QString(); }
    // Run first inside a read transaction: one snapshot, read only. Empty: none.
    virtual QString readSnapshot() const { return QString(); }

    // The current local time to the second, as an SQL expression.
    virtual QString now() const { return QStringLiteral("LOCALTIMESTAMP(0)"); }
    // A point in time as a bound value of a timestamp column (whole seconds).
    virtual QVariant timestampValue(const QDateTime& t) const;
    // Whether dates and times are stored as ISO 8601 texts.
    virtual bool storesTimesAsText() const { return false; }

    // Column types and table options of the company schema.
    virtual QString timestampType() const { return QStringLiteral("TIMESTAMP"); }
    virtual QString dateType() const { return QStringLiteral("DATE"); }
    // After a table's definition, for a table kept in its primary key's order.
    virtual QString clusteredTable() const { return QString(); }
    // Run before a new company's tables are made (outside any transaction).
    virtual QStringList beforeSchema() const { return {}; }
    // Whether the tables of a new company may be made inside the data's transaction.
    virtual bool schemaInTransaction() const { return true; }
    // Counts the tables named in `quotedNames` (a list of quoted lower-case names).
    virtual QString countTables(const QString& quotedNames) const;
    // Whether TRUNCATE TABLE exists (elsewhere it is a DELETE).
    virtual bool hasTruncate() const { return true; }
    // The hint that makes a query search `index` (with a leading blank), or empty.
    virtual QString indexHint(const QString& /*index*/) const { return QString(); }
    // Finds an index by name (one bound value); used where indexHint() is not empty.
    virtual QString indexExists() const { return QString(); }

    // Scratch tables of one session.
    virtual QString createScratch() const { return QStringLiteral("CREATE TEMPORARY TABLE "); }
    virtual QString scratchName(const QString& bare) const { return bare; }
    // Drops a scratch table if a former run left it ("DROP TABLE IF EXISTS "), or empty.
    virtual QString dropScratchIfThere() const { return QString(); }

    // Row locks held until the transaction ends, as building blocks of a
    // SELECT. SQLite needs none: a transaction holds its one write lock.
    // After a table (and its alias) in FROM: a hint that locks the rows read
    // from it (with a leading blank), or empty.
    virtual QString rowLockHint() const { return QString(); }
    // After a SELECT's condition and ORDER BY: a clause that locks the rows
    // read (of the table `alias` only, where given), or empty.
    virtual QString forUpdate(const QString& /*alias*/ = QString()) const { return QString(); }
    // Whether the database takes row locks by either of them.
    bool locksRows() const { return !rowLockHint().isEmpty() || !forUpdate().isEmpty(); }
    // Holds `table` against other writers until the transaction ends; empty
    // when the transaction holds the whole database already.
    virtual QString holdAgainstWriters(const QString& /*table*/) const { return QString(); }

    // The server's own named lock, owned by the session: the statement that
    // takes the lock `key` without waiting and the one that releases it; where
    // serverLockByName(), each has one bound value, the lock's name, instead.
    // Empty: the server has none. serverLockResult() reads the one value the
    // taking statement gives: 1 granted, 0 another session holds it, a
    // negative number: the server refused. Run by host::tryServerLock().
    virtual QString takeServerLock(qint64 /*key*/) const { return QString(); }
    virtual QString releaseServerLock(qint64 /*key*/) const { return QString(); }
    virtual bool serverLockByName() const { return false; }
    virtual int serverLockResult(const QVariant& /*value*/) const { return -1; }
    bool hasServerLock() const { return !takeServerLock(0).isEmpty(); }

    // Whether a VARCHAR(n) counts bytes of UTF-8 rather than characters.
    virtual bool varcharCountsBytes() const { return true; }
};

// The factory: the one place that lists every dialect. The dialect of a
// backend; of an ODBC driver's name; of the database an ODBC driver reports.
// A name no dialect claims gets the base's (any other ODBC database).
const Dialect& dialectFor(Backend backend);
const Dialect& dialectOfDriver(const QString& driver);
const Dialect& dialectOfDbms(const QString& dbms);
// What a driver's failure means when its database is not known: the first
// dialect that recognises it.
Trouble troubleOfAny(const QSqlError& e);

}  // namespace host
