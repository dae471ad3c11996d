#pragma once
// Small fixtures of the ledger session tests: a private account catalog and a
// tiny SQLite company with two users.

#include "host/database.h"
#include "ledger/catalog.h"
#include "ledger/login.h"
#include "ledger/schema.h"

#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

namespace fixture {

// Points LEDGER_ACCOUNTS at a fresh file in `dir`.
inline QString useCatalog(const QTemporaryDir& dir) {
    const QString path = dir.filePath(QStringLiteral("accounts.ini"));
    QFile::remove(path);
    qputenv("LEDGER_ACCOUNTS", path.toUtf8());
    return path;
}

inline void exec(host::Connection& c, const QString& sql) {
    QSqlQuery q(c.database());
    if (!q.exec(sql)) QFAIL(qPrintable(q.lastError().text() + QStringLiteral(" in ") + sql));
}

// Users of every fixture company: "boss" (administrator, id 1) and "clerk" (id 2).
inline void addUsers(host::Connection& c, const QString& adminName = QStringLiteral("boss"),
                     const QString& clerkName = QStringLiteral("clerk")) {
    exec(c, QStringLiteral("INSERT INTO t_User (FUserID, FName, FAdministrator) VALUES (1, '%1', 1)").arg(adminName));
    exec(c, QStringLiteral("INSERT INTO t_User (FUserID, FName, FAdministrator) VALUES (2, '%1', 0)").arg(clerkName));
}

// A new SQLite company file with the schema and the two users; its connection string.
inline QString sqliteCompany(const QString& path) {
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) qFatal("cannot create %s", qPrintable(path));
    }
    const QString cs = ledger::sqliteConnectionString(path);
    host::ConnectionRef c = host::Connection::open(cs);
    ledger::createSchema(*c);
    addUsers(*c);
    return cs;
}

inline int count(const QString& cs, const QString& sql) {
    host::ConnectionRef c = host::Connection::open(cs);
    QSqlQuery q(c->database());
    if (!q.exec(sql) || !q.next()) qFatal("%s", qPrintable(q.lastError().text()));
    return q.value(0).toInt();
}

// A prompt that plays a list of attempts and records what it was shown.
class ScriptedPrompt : public ledger::LoginPrompt {
public:
    struct Shared {
        QList<ledger::LoginAttempt> attempts;  // played in order; when they run out the prompt cancels
        QList<ledger::LoginContext> seen;
        QList<ledger::LoginAttempt> offered;  // what each ask() received
    };
    explicit ScriptedPrompt(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    bool ask(const ledger::LoginContext& context, ledger::LoginAttempt& attempt) override {
        s_->seen.append(context);
        s_->offered.append(attempt);
        if (s_->attempts.isEmpty()) return false;
        attempt = s_->attempts.takeFirst();
        return true;
    }

private:
    std::shared_ptr<Shared> s_;
};

inline ledger::LoginPromptFactory scripted(const std::shared_ptr<ScriptedPrompt::Shared>& s) {
    return [s] { return std::make_unique<ScriptedPrompt>(s); };
}

inline ledger::LoginAttempt attempt(const QString& account, const QString& user, const QString& password = QString(),
                                    const QString& server = QString()) {
    ledger::LoginAttempt a;
    a.accountId = account;
    a.userName = user;
    a.password = password;
    a.server = server;
    return a;
}

}  // namespace fixture
