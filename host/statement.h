#pragma once
// A statement on an open connection: prepare, bind by position, execute and
// read its rows. Every failure raises the house failure with the driver's
// number and text and the statement's source.
//
//     host::Statement q(connection, kSource);
//     q.prepare(QStringLiteral("SELECT FName FROM t_User WHERE FUserID = ?"));
//     q.bind(id);
//     q.execute();
//     while (q.next()) names << q.value(0).toString();

#include <QByteArray>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <cstdint>

struct sqlite3;
struct sqlite3_stmt;

namespace host {

class Connection;

class Statement {
public:
    Statement(Connection& connection, QString source);
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void prepare(const QString& sql);
    // Binds the next placeholder (in order), or placeholder `index`.
    Statement& bind(const QVariant& value);
    Statement& bind(int index, const QVariant& value);
    // Runs the prepared statement with what is bound.
    void execute();
    // Runs `sql` as it stands.
    void execute(const QString& sql);
    // Runs `sql`; false when it failed (for work whose failure does not matter).
    bool tryExecute(const QString& sql);

    // The next row; false after the last. A failure while reading raises.
    bool next();
    QVariant value(int column) const;
    // The rows a statement changed, or -1 when the driver does not tell.
    int rowsAffected() const;
    // Frees the rows read so far; the statement can run again.
    void finish();

    // Raises the failure of the statement's last error.
    [[noreturn]] void fail() const;

private:
    QSqlQuery q_;
    QString source_;
};

// The same straight on an SQLite connection's handle (Connection::
// sqliteHandle()), for statements that run a great many times or return a
// great many rows: no value is boxed. Placeholders count from 0, as above.
class SqliteStatement {
public:
    SqliteStatement(sqlite3* db, const QString& sql, QString source);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    void bind(int index, int64_t value);
    // UTF-8 text; `copy` false when `text` outlives the next step().
    void bindText(int index, const char* text, int size, bool copy = true);
    // The next row; false once it is done, and then it can be bound and run
    // again. A failure raises.
    bool step();

    int intValue(int column) const;
    int64_t int64Value(int column) const;
    bool isNull(int column) const;
    // Whether the column's value is stored as an integer (no text, real,
    // blob or NULL); asked before the value is read.
    bool isInteger(int column) const;
    // The rows the last run changed.
    int rowsAffected() const;

private:
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
    QString source_;
};

}  // namespace host
