/*
 * Runs SQL over Qt's query class and, for SQLite handles, straight over the sqlite3 C interface. A
 * run through Statement opens a work-in-flight object, executes, and drops that object when no
 * rows are due or reading reaches the end. Errors of the query pass to that object first, while
 * one exists, and are then raised with the statement's source. Connection::execute and the server
 * lock functions are built on Statement. SqliteStatement keeps its own prepared handle and has no
 * time-out or in-flight tracking.
 */
#include "host/statement.h"

#include "host/connection_impl.h"
#include "host/failure.h"
#include "host/values.h"

#include <QMetaType>
#include <QSqlError>
#include <QSqlField>
#include <QSqlResult>

#include <sqlite3.h>

#include <vector>

namespace host {

namespace {

// A command's time-out when the caller gives none, in seconds.
constexpr int DefaultTimeoutSeconds = 30;

// The ODBC statement handle of a query, or null (another driver).
void* odbcStatement(const QSqlQuery& q) { return q.result() ? client::odbcHandle(q.result()->handle()) : nullptr; }

}  // namespace

Statement::Statement(Connection& connection, QString source)
    : connection_(connection), q_(connection.database()), source_(std::move(source)) {
    // Rows are not cached, so they can be read once and in order. This has to be set before the
    // query runs.
    q_.setForwardOnly(true);
}

// Defined here because client::InFlight is complete here; the header only declares it, and
// unique_ptr cannot delete an incomplete type. inFlight_ is declared after q_, so it goes first.
Statement::~Statement() = default;

void Statement::setTimeout(int seconds) { timeout_ = seconds; }

void Statement::fail() const { fail(q_.lastError()); }

void Statement::fail(const QSqlError& e) const {
    // The in-flight object sees the error first. If it returns, or the run is already closed, the
    // next line raises the driver's error.
    if (inFlight_) inFlight_->fail(e, source_);
    raiseSqlError(e, &connection_.dialect(), source_);
}

void Statement::start() {
    // The old run must end before the new one begins: assignment alone would construct the second
    // object while the first still lived.
    inFlight_.reset();
    inFlight_ = std::make_unique<client::InFlight>(*connection_.d_, timeout_.value_or(0));
}

void Statement::done() {
    // A statement that gives rows is not reported as a write. q_ must still hold its result here,
    // since isSelect() decides.
    if (inFlight_ && !q_.isSelect()) inFlight_->wrote();
    inFlight_.reset();
}

void Statement::prepare(const QString& sql) {
    if (!q_.prepare(sql)) fail();
}

Statement& Statement::bind(const QVariant& value) {
    q_.addBindValue(value);
    return *this;
}

Statement& Statement::bind(int index, const QVariant& value) {
    q_.bindValue(index, value);
    return *this;
}

void Statement::execute() {
    start();
    // Attached after prepare(), when the driver's handle exists, and before exec(), which blocks
    // until the server answers.
    inFlight_->attach(odbcStatement(q_));
    if (!q_.exec()) fail();
    // With rows due, the run stays in flight until next() reaches the end or finish() is called.
    if (!q_.isSelect()) done();
}

void Statement::execute(const QString& sql) {
    start();
    bool ok = false;
    // A time-out of 0 still counts as set, so it takes the prepared route too.
    if (timeout_ && !connection_.sqliteHandle()) {
        // ODBC: prepared first, so the time-out is set on the statement and a
        // cancel finds it.
        ok = q_.prepare(sql);
        if (ok) {
            inFlight_->attach(odbcStatement(q_));
            ok = q_.exec();
        }
    } else {
        ok = q_.exec(sql);
    }
    if (!ok) fail();
    if (!q_.isSelect()) done();
}

// Errors of exec() become false without passing through fail(). start() can raise as well, so it
// has its own catch.
bool Statement::tryExecute(const QString& sql) {
    try {
        start();
    } catch (const Error&) {
        return false;
    }
    const bool ok = q_.exec(sql);
    done();
    return ok;
}

bool Statement::next() {
    if (q_.next()) return true;
    // QSqlQuery::next() gives false both at the end and on an error; only lastError() tells them
    // apart.
    if (q_.lastError().isValid()) fail();
    done();
    return false;
}

QVariant Statement::value(int column) const { return q_.value(column); }

int Statement::rowsAffected() const { return q_.numRowsAffected(); }

void Statement::finish() {
    q_.finish();
    // No wrote() is needed here: execute() has already called done() for a statement without rows.
    inFlight_.reset();
}

// Reads the whole result into memory before returning, so the record set does not depend on the
// local Statement.
std::shared_ptr<RecordSet> Connection::execute(const QString& sql, std::optional<int> timeoutSeconds) {
    static const QString source = QStringLiteral("Database");
    if (!d_->db.isOpen())
        raise(fail::ConnectionUnusable, source,
              QStringLiteral("The connection cannot be used to perform this operation. It is either closed or "
                             "invalid in this context."));
    const int timeout = timeoutSeconds.value_or(DefaultTimeoutSeconds);
    // Both checks come before the Statement exists, so a refused call never reaches the driver.
    if (timeout < 0) raise(fail::InvalidCall, source, QStringLiteral("A command time-out cannot be negative"));

    Statement q(*this, source);
    q.setTimeout(timeout);
    q.execute(sql);
    auto rs = std::make_shared<MemoryRecordSet>();
    // A statement without rows gives a record set with no columns, not a null pointer.
    if (!q.isSelect()) return rs;

    const QSqlRecord rec = q.record();
    const int n = rec.count();
    std::vector<int> fieldTypes(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const QSqlField f = rec.field(i);
        // The declared type is kept for fromSqlValue(), which needs it to tell a number sent as
        // text from real text.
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
    return rs;
}

// Gives -1 without asking the server when the dialect has no lock statement.
int tryServerLock(Connection& c, const QString& resource, qint64 key, const QString& source) {
    const Dialect& dialect = c.dialect();
    const QString take = dialect.takeServerLock(key);
    if (take.isEmpty()) return -1;
    Statement q(c, source);
    q.prepare(take);
    // A placeholder is bound only for locks taken by name; otherwise the key handed to the dialect
    // identifies the lock.
    if (dialect.serverLockByName()) q.bind(resource);
    q.execute();
    if (!q.next()) q.fail();
    return dialect.serverLockResult(q.value(0));
}

void releaseServerLock(Connection& c, const QString& resource, qint64 key) {
    const QString release = c.dialect().releaseServerLock(key);
    if (release.isEmpty()) return;
    // Declared outside the try block, so it outlives the Statement and the handling of any
    // exception.
    const FailureGuard keep;  // ending the session drops the lock in any case
    try {
        Statement q(c, QString());
        q.prepare(release);
        if (c.dialect().serverLockByName()) q.bind(resource);
        q.execute();
    } catch (...) {}
}

SqliteStatement::SqliteStatement(sqlite3* db, const QString& sql, QString source)
    : db_(db), source_(std::move(source)) {
    const QByteArray text = sql.toUtf8();
    // The size is in UTF-8 bytes, not characters. On an error SQLite leaves st_ null, so raising
    // from the constructor, which skips the destructor, leaks nothing.
    const int rc = sqlite3_prepare_v2(db, text.constData(), int(text.size()), &st_, nullptr);
    if (rc != SQLITE_OK) raiseSqliteError(db, rc, source_);
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(st_); }

// SQLite numbers placeholders from 1 but result columns from 0, so only the binds add one.
void SqliteStatement::bind(int index, int64_t value) { sqlite3_bind_int64(st_, index + 1, value); }

void SqliteStatement::bindText(int index, const char* text, int size, bool copy) {
    sqlite3_bind_text(st_, index + 1, text, size, copy ? SQLITE_TRANSIENT : SQLITE_STATIC);
}

// The reset at the end is what allows new binds; the old values stay bound until replaced. A loop
// left before step() gives false has not reset the statement.
bool SqliteStatement::step() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) raiseSqliteError(db_, rc, source_);
    sqlite3_reset(st_);
    return false;
}

int SqliteStatement::intValue(int column) const { return sqlite3_column_int(st_, column); }

int64_t SqliteStatement::int64Value(int column) const { return sqlite3_column_int64(st_, column); }

bool SqliteStatement::isNull(int column) const { return sqlite3_column_type(st_, column) == SQLITE_NULL; }

std::optional<int64_t> SqliteStatement::integer(int column) const {
    sqlite3_value* v = sqlite3_column_value(st_, column);
    if (sqlite3_value_type(v) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_value_int64(v);
}

// 3000000000 gives nothing here, where intValue() would cut it to its low 32 bits.
std::optional<int32_t> SqliteStatement::int32(int column) const {
    const std::optional<int64_t> v = integer(column);
    if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
    return int32_t(*v);
}

// SQLite keeps this count per connection, so read it before another statement on the same
// connection changes rows.
int SqliteStatement::rowsAffected() const { return sqlite3_changes(db_); }

}  // namespace host
