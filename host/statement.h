#pragma once
// A statement on an open connection: prepare, bind by position, execute and
// read its rows: the one way the client runs a statement (Connection::execute
// is a statement read into a record set). From its start until its rows are
// read it is work in flight, which a cancel of the process stops. Every
// failure raises the house failure with the driver's number and text and the
// statement's source.
//
//     host::Statement q(connection, kSource);
//     q.prepare(QStringLiteral("SELECT FName FROM t_User WHERE FUserID = ?"));
//     q.bind(id);
//     q.execute();
//     while (q.next()) names << q.value(0).toString();

#include <QByteArray>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <memory>
#include <optional>

struct sqlite3;
struct sqlite3_stmt;

namespace host {

class Connection;

namespace client {
class InFlight;
}

class Statement {
public:
    Statement(Connection& connection, QString source);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // A bound on each run, in seconds (0: none, as without one): the
    // statement ends with fail::QueryTimeout when it runs longer. On ODBC a
    // statement with a bound is prepared first, so a cancel finds it too.
    void setTimeout(int seconds);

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

    // Whether the statement gave rows; the columns it gave.
    bool isSelect() const { return q_.isSelect(); }
    QSqlRecord record() const { return q_.record(); }

    // Raises the failure of the statement's last error.
    [[noreturn]] void fail() const;

private:
    void start();
    void done();
    [[noreturn]] void fail(const QSqlError& e) const;

    Connection& connection_;
    QSqlQuery q_;
    QString source_;
    std::optional<int> timeout_;
    std::unique_ptr<client::InFlight> inFlight_;  // from the start of a run until its rows are read
};

// The server's own named lock (see Dialect::takeServerLock), owned by the
// connection's session: taking it without waiting (1 granted, 0 another
// session holds it, a negative number: the server refused) and releasing it
// (failures ignored; the current failure is kept).
int tryServerLock(Connection& c, const QString& resource, qint64 key, const QString& source);
void releaseServerLock(Connection& c, const QString& resource, qint64 key);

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
    // The column's value when it is stored as an integer (no text, real,
    // blob or NULL), in one look (for rows read by the hundred thousand);
    // nothing otherwise.
    std::optional<int64_t> integer(int column) const;
    // The same when the integer also fits in 32 bits; nothing otherwise.
    std::optional<int32_t> int32(int column) const;
    // The rows the last run changed.
    int rowsAffected() const;

private:
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
    QString source_;
};

}  // namespace host
