#include "host/connectionpool.h"

#include "host/failure.h"

#include <QFile>
#include <QSqlDriver>

#include <sql.h>
#include <sqlext.h>
#include <sys/stat.h>

#include <chrono>
#include <vector>

namespace host {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto IdleLimit = std::chrono::seconds(60);

// The file an SQLite path names now; {0, 0} when there is none.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};

FileId fileIdOf(const QString& path) {
    struct stat st {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0) return {};
    return {st.st_dev, st.st_ino};
}

struct Entry {
    QString connectionString;
    ConnectionRef connection;
    FileId file;  // SQLite: the file it opened
    Clock::time_point lastUse;
    bool ambient = false;  // the thread's SharedTransaction is open on it
};

bool usable(const Entry& e) {
    Connection& c = *e.connection;
    if (!c.database().isOpen()) return false;
    if (c.dialect().isFile() && fileIdOf(c.spec().sqlitePath) != e.file) return false;
    return c.linkAlive();
}

// One pool per thread: a connection is used only by the thread that opened it.
struct Pool {
    std::vector<Entry> entries;
    ~Pool() {
        // Newest first, so a connection closes before the ones opened ahead of it.
        while (!entries.empty()) entries.pop_back();
    }
};

Pool& pool() {
    thread_local Pool p;
    return p;
}

}  // namespace

ConnectionRef openShared(const QString& connectionString) {
    std::vector<Entry>& entries = pool().entries;
    const Clock::time_point now = Clock::now();
    // The thread's own ambient transaction on this string comes first.
    for (Entry& e : entries) {
        if (e.ambient && e.connectionString == connectionString && e.connection->inTransaction() &&
            !e.connection->statementInFlight()) {
            e.lastUse = now;
            return e.connection;
        }
    }
    ConnectionRef found;
    for (auto it = entries.begin(); it != entries.end();) {
        const bool unheld = it->connection.use_count() == 1;
        const bool ok = usable(*it);
        if (unheld && (now - it->lastUse > IdleLimit || !ok)) {
            it = entries.erase(it);
            continue;
        }
        if (!found && ok && it->connectionString == connectionString && !it->connection->inTransaction() &&
            !it->connection->statementInFlight()) {
            it->lastUse = now;
            found = it->connection;
        }
        ++it;
    }
    if (found) return found;

    Entry e;
    e.connectionString = connectionString;
    e.connection = Connection::open(connectionString);
    if (e.connection->dialect().isFile()) e.file = fileIdOf(e.connection->spec().sqlitePath);
    e.lastUse = now;
    entries.push_back(e);
    return e.connection;
}

void closeIdleConnections() {
    std::vector<Entry>& entries = pool().entries;
    for (auto it = entries.begin(); it != entries.end();)
        it = it->connection.use_count() == 1 ? entries.erase(it) : it + 1;
}

SharedTransaction::SharedTransaction(const QString& connectionString, Connection::Access access) {
    for (const Entry& e : pool().entries)
        if (e.ambient && e.connectionString == connectionString)
            raise(fail::InvalidCall, QStringLiteral("SharedTransaction"),
                  QStringLiteral("A shared transaction is open on this thread for the connection already"));
    connection_ = openShared(connectionString);  // neither in a transaction nor reading
    transaction_ = std::make_unique<Transaction>(*connection_, access);
    for (Entry& e : pool().entries)
        if (e.connection == connection_) e.ambient = true;
}

SharedTransaction::~SharedTransaction() {
    release();
    transaction_.reset();  // rolls back unless committed
}

void SharedTransaction::commit() {
    transaction_->commit();
    release();
}

void SharedTransaction::release() {
    for (Entry& e : pool().entries)
        if (e.connection == connection_) e.ambient = false;
}

}  // namespace host
