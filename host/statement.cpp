#include "host/statement.h"

#include "host/database.h"

#include <QSqlError>

#include <sqlite3.h>

namespace host {

Statement::Statement(Connection& connection, QString source) : q_(connection.database()), source_(std::move(source)) {
    q_.setForwardOnly(true);
}

void Statement::fail() const { raiseSqlError(q_.lastError(), source_); }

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
    if (!q_.exec()) fail();
}

void Statement::execute(const QString& sql) {
    if (!q_.exec(sql)) fail();
}

bool Statement::tryExecute(const QString& sql) { return q_.exec(sql); }

bool Statement::next() {
    if (q_.next()) return true;
    if (q_.lastError().isValid()) fail();
    return false;
}

QVariant Statement::value(int column) const { return q_.value(column); }

int Statement::rowsAffected() const { return q_.numRowsAffected(); }

void Statement::finish() { q_.finish(); }

SqliteStatement::SqliteStatement(sqlite3* db, const QString& sql, QString source)
    : db_(db), source_(std::move(source)) {
    const QByteArray text = sql.toUtf8();
    const int rc = sqlite3_prepare_v2(db, text.constData(), int(text.size()), &st_, nullptr);
    if (rc != SQLITE_OK) raiseSqliteError(db, rc, source_);
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(st_); }

void SqliteStatement::bind(int index, int64_t value) { sqlite3_bind_int64(st_, index + 1, value); }

void SqliteStatement::bindText(int index, const char* text, int size, bool copy) {
    sqlite3_bind_text(st_, index + 1, text, size, copy ? SQLITE_TRANSIENT : SQLITE_STATIC);
}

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

bool SqliteStatement::isInteger(int column) const { return sqlite3_column_type(st_, column) == SQLITE_INTEGER; }

int SqliteStatement::rowsAffected() const { return sqlite3_changes(db_); }

}  // namespace host
