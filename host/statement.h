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

#include <QSqlQuery>
#include <QString>
#include <QVariant>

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

}  // namespace host
