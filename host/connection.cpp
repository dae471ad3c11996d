// Connections: opening one from a connection string, its transactions and
// the transaction guard, its statements as record sets, the failures of its
// driver.

#include "host/connection_impl.h"
#include "host/sidesession.h"

#include <QAtomicInteger>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <QSqlDriver>
#include <QSqlDriverPlugin>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>

#include <sql.h>
#include <sqlext.h>
#include <sqlite3.h>

#include <algorithm>
#include <vector>

namespace host {

namespace {

const QString Source = QStringLiteral("Database");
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

}  // namespace

// Read once: the busy handler and the link watch ask for them again and again.
int lockWaitSeconds() {
    static const int seconds = secondsSetting("GLTOOL_LOCK_TIMEOUT", 20, 1, 3600);
    return seconds;
}
int linkSilenceSeconds() {
    static const int seconds = secondsSetting("GLTOOL_LINK_TIMEOUT", 60, 2, 3600);
    return seconds;
}

namespace client {

namespace {
// What a driver's failure means for the job: the dialect's reading of it; a
// dropped link after a cancel is the cancel's, unless the watch gave the link up.
Trouble troubleOf(const QSqlError& e, const Dialect* dialect) {
    const Trouble t = dialect ? dialect->troubleOf(e) : troubleOfAny(e);
    if (t != Trouble::LinkLost) return t;
    const Registry& r = registry();
    return r.linkLost ? Trouble::LinkLost : (r.cancel ? Trouble::Cancelled : Trouble::LinkLost);
}
}  // namespace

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
        // The watch gave a silent link up; else the driver saw the server end the link.
        f.description = registry().linkLost
                            ? QStringLiteral(
                                  "The link to the database server was lost or stayed silent (no answer "
                                  "for %1 s); the server rolls back what was not committed.")
                                  .arg(linkSilenceSeconds())
                            : QStringLiteral(
                                  "The link to the database server was lost: the server closed the connection; "
                                  "it rolls back what was not committed.");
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
Failure failureOf(const QSqlError& e, const Dialect* dialect, const QStringList& secrets) {
    const Trouble t = troubleOf(e, dialect);
    // After a cancel every failure but a lost link is the cancel's (a lock wait given up for it, too).
    if (registry().cancel && t != Trouble::LinkLost) return troubleFailure(Trouble::Cancelled);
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
[[noreturn]] void interrupted() { raise(troubleFailure(Trouble::Cancelled)); }

}  // namespace client

using namespace client;

void raiseSqlError(const QSqlError& error, const QString& source) { raiseSqlError(error, nullptr, source); }

void raiseSqlError(const QSqlError& error, const Dialect* dialect, const QString& source) {
    Failure f = failureOf(error, dialect);
    f.source = source;
    raise(f);
}

void raiseSqliteError(sqlite3* db, int rc, const QString& source) {
    const QSqlError e(QString(), QString::fromUtf8(sqlite3_errmsg(db)), QSqlError::StatementError,
                      QString::number(rc & 0xff));
    const Dialect& sqlite = dialectFor(Backend::SQLite);
    Failure f = failureOf(e, &sqlite);
    if (!registry().cancel && sqlite.troubleOf(e) == Trouble::None) f.number = fail::Database;
    f.source = source;
    raise(f);
}

Connection::Connection() : d_(std::make_unique<Impl>()) {}

Connection::~Connection() {
    unlist(*d_);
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
// Qt's SQLite driver, from its plugin file: Qt's own lookup by name reads the
// metadata of every plugin in the sqldrivers folders (the ODBC one too), and a
// plugin loader reads the file's metadata before it loads it. The library's
// own entry point gives the plugin at the one load. Null when no plugin file
// is found or it is no SQL driver plugin; the lookup by name is then the way.
QSqlDriverPlugin* sqlitePlugin() {
    static QSqlDriverPlugin* const plugin = [] {
        // Qt's plugin folders, in Qt's order (QT_PLUGIN_PATH, the program's folder, Qt's own).
        for (const QString& dir : QCoreApplication::libraryPaths()) {
            const QString file = dir + QStringLiteral("/sqldrivers/libqsqlite.so");
            if (!QFileInfo::exists(file)) continue;
            QLibrary library(file);  // stays loaded: the drivers it makes live as long as the process
            using Instance = QObject* (*)();
            const auto instance = reinterpret_cast<Instance>(library.resolve("qt_plugin_instance"));
            if (!instance) continue;
            if (auto* p = qobject_cast<QSqlDriverPlugin*>(instance())) return p;
        }
        return static_cast<QSqlDriverPlugin*>(nullptr);
    }();
    return plugin;
}

QSqlDatabase addSqliteDatabase(const QString& name) {
    if (QSqlDriverPlugin* plugin = sqlitePlugin())
        if (QSqlDriver* driver = plugin->create(QStringLiteral("QSQLITE")))
            return QSqlDatabase::addDatabase(driver, name);
    return QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
}

[[noreturn]] void openFailed(const QSqlError& e, const QStringList& secrets) { raise(failureOf(e, nullptr, secrets)); }

// The session's bounds on the server: lock waits end after the lock bound; a
// transaction left idle by a client that went away is rolled back by the server.
void boundSession(Connection::Impl& d) {
    const int idleSeconds = std::max(2 * linkSilenceSeconds(), 2 * lockWaitSeconds());
    const QString setup = d.dialect->sessionSetup(lockWaitSeconds(), idleSeconds);
    if (setup.isEmpty()) return;
    QSqlQuery q(d.db);
    q.setForwardOnly(true);
    if (!q.exec(setup)) raiseSqlError(q.lastError(), d.dialect, Source);
    if (!d.dialect->lockBound(0).isEmpty()) d.sessionLockMs = qint64(lockWaitSeconds()) * 1000;
    if (!d.dialect->serverPidFromSetup()) return;
    if (!q.next()) raiseSqlError(q.lastError(), d.dialect, Source);
    std::lock_guard lock(registry().mutex);
    d.serverPid = q.value(0).toInt();
}
}  // namespace

std::shared_ptr<Connection> Connection::open(const QString& connectionString, const QString& user,
                                             const QString& password) {
    if (registry().cancel) interrupted();
    ConnectionSpec spec = parseConnectionString(connectionString);
    std::shared_ptr<Connection> c(new Connection());
    Impl& d = *c->d_;
    d.name = QStringLiteral("gltool-db-%1").arg(++connectionCounter);
    d.budget = jobLockBudget();  // the lock waits of the job it serves

    QStringList secrets = spec.passwords;
    if (!password.isEmpty()) secrets << password;

    if (dialectFor(spec.backend).isFile()) {
        const QFileInfo fi(spec.sqlitePath);
        if (!fi.exists())
            raise(fail::Database, Source, QStringLiteral("The database file does not exist: %1").arg(spec.sqlitePath));
        if (!fi.isFile())
            raise(fail::Database, Source, QStringLiteral("The database path is not a file: %1").arg(spec.sqlitePath));
        d.db = addSqliteDatabase(d.name);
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
        // The driver manager is loaded with the first ODBC connection; without it none opens.
        if (!odbcApi()) raise(fail::Database, Source, odbcLoadError());
        QList<ConnectionItem> items = spec.odbcItems;
        if (!user.isEmpty()) items << odbcEntry(QStringLiteral("UID"), user);
        if (!password.isEmpty()) items << odbcEntry(QStringLiteral("PWD"), password);
        dialectFor(spec.backend).addLinkOptions(items);
        QStringList raw;
        for (const ConnectionItem& it : items) raw << it.raw;
        d.odbc = raw.join(QLatin1Char(';'));
        d.db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), d.name);
        d.db.setDatabaseName(forQtOdbc(items));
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
                if (SQL_SUCCEEDED(odbcApi()->getInfo(hdbc, SQL_DBMS_NAME, name, sizeof name, &len))) {
                    spec.backend = dialectOfDbms(QString::fromLatin1(reinterpret_cast<const char*>(name))).backend();
                }
            }
        }
    }
    d.spec = std::move(spec);
    d.dialect = &dialectFor(d.spec.backend);
    boundSession(d);
    enlist(d);
    if (d.serverPid > 0 && d.socket >= 0) startWatch();
    if (d.serverPid > 0 && !d.dialect->lockWaits(QString()).isEmpty()) startLockWatch();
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
        if (!q.exec(begin)) raiseSqlError(q.lastError(), &dialect, Source);
    } else if (!d_->db.transaction()) {
        raiseSqlError(d_->db.lastError(), &dialect, Source);
    } else if (const QString snapshot = access == Access::Read ? dialect.readSnapshot() : QString();
               !snapshot.isEmpty()) {
        QSqlQuery q(d_->db);
        if (!q.exec(snapshot)) {
            const QSqlError error = q.lastError();
            q.finish();
            d_->db.rollback();
            raiseSqlError(error, &dialect, Source);
        }
    }
    d_->sessionLockMsAtBegin = d_->sessionLockMs;
    setInTransaction(*d_, true);
}

void Connection::commit() {
    if (!d_->inTransaction) raise(fail::Database, Source, QStringLiteral("No transaction is open on this connection"));
    {
        // A cancel that came first keeps the transaction from committing.
        Registry& r = registry();
        std::unique_lock lock(r.mutex);
        if (r.cancel) {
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
    if (!ok) raiseSqlError(error, d_->dialect, Source);
}

bool Connection::inTransaction() const { return d_->inTransaction; }

bool Connection::statementInFlight() const {
    std::lock_guard lock(registry().mutex);
    return d_->executing > 0;
}

bool Connection::linkAlive() const {
    {
        std::lock_guard lock(registry().mutex);  // the watch sets it from its own thread
        if (d_->dead) return false;
    }
    SQLHANDLE hdbc = odbcHandle(d_->db.driver()->handle());
    if (!hdbc) return true;
    SQLUINTEGER dead = SQL_CD_FALSE;
    if (!SQL_SUCCEEDED(odbcApi()->getConnectAttr(hdbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr))) return true;
    return dead != SQL_CD_TRUE;
}

void Connection::rollback() {
    if (!d_->inTransaction) raise(fail::Database, Source, QStringLiteral("No transaction is open on this connection"));
    struct Closed {
        Impl& d;
        ~Closed() { setInTransaction(d, false); }
    } closed{*d_};
    // A lock bound set inside the transaction goes with it (on the server that keeps it so).
    d_->sessionLockMs = d_->sessionLockMsAtBegin;
    if (const QString text = d_->dialect->rollbackText(); !text.isEmpty()) {
        QSqlQuery q(d_->db);
        // SQLite may already have rolled back on its own (a full disk, a lost lock).
        if (!q.exec(text) && !(d_->lite && sqlite3_get_autocommit(d_->lite)))
            raiseSqlError(q.lastError(), d_->dialect, Source);
    } else if (!d_->db.rollback()) {
        raiseSqlError(d_->db.lastError(), d_->dialect, Source);
    }
}

InFlight::InFlight(Connection::Impl& c, int timeoutSeconds) : c_(c), timeout_(timeoutSeconds) {
    // The statement's lock waits may take what is left of the job's budget.
    if (!registry().cancel) boundLockWait(c_);
    enter(c_);
    if (c_.lite && timeout_ > 0) {
        c_.fired = false;
        c_.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_);
        c_.armed = true;
        sqlite3_progress_handler(c_.lite, 1000, &Connection::Impl::progress, &c_);
    }
}

InFlight::~InFlight() {
    if (c_.armed) {
        c_.armed = false;
        sqlite3_progress_handler(c_.lite, 0, nullptr, nullptr);
    }
    leave(c_, wrote_);
}

void InFlight::attach(void* handle) {
    if (!handle) return;
    if (timeout_ > 0)
        odbcApi()->setStmtAttr(handle, SQL_ATTR_QUERY_TIMEOUT,
                               reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(timeout_)), 0);
    std::lock_guard lock(registry().mutex);
    c_.statementInFlight = handle;
}

void InFlight::fail(const QSqlError& e, const QString& source) const {
    Failure f;
    bool budgetSpent = false;
    {
        std::lock_guard lock(registry().mutex);  // the lock watch sets it from its own thread
        budgetSpent = c_.budgetSpent;
    }
    if (c_.dead || registry().linkLost) {
        f = troubleFailure(Trouble::LinkLost);
    } else if (registry().cancel) {
        f = troubleFailure(Trouble::Cancelled);
    } else if (budgetSpent && c_.dialect->troubleOf(e) != Trouble::LinkLost) {
        // The lock watch cancelled a wait that the job's lock budget could not take.
        f = troubleFailure(Trouble::LockWait);
    } else if ((c_.lite && c_.fired) ||
               (c_.dialect->troubleOf(e) == Trouble::None && timeout_ > 0 && c_.dialect->isStatementTimeout(e))) {
        f.number = fail::QueryTimeout;
        f.description = QStringLiteral("Query timeout expired (%1 s)").arg(timeout_);
    } else {
        f = failureOf(e, c_.dialect);
    }
    f.source = source;
    raise(f);
}

// ---------------------------------------------------------------------------

Transaction::Transaction(Connection& connection, Connection::Access access) : connection_(connection) {
    connection_.beginTransaction(access);
    open_ = true;
}

Transaction::~Transaction() {
    if (!open_ || !connection_.inTransaction()) return;
    const FailureGuard keep;
    try {
        connection_.rollback();
    } catch (...) {
        // a link lost on the way: the server ends the transaction with the session
    }
}

void Transaction::commit() {
    connection_.commit();
    open_ = false;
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
