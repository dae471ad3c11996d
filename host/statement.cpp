#include "host/statement.h"

#include "host/database.h"

#include <QSqlError>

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

}  // namespace host
