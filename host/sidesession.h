#pragma once
// Inside the database client: a short ODBC session of its own (the driver
// manager's API, usable on any thread), for cancelling and watching the
// sessions of the process's connections.

#include <QString>
#include <QStringList>

namespace host::client {

class SideSession {
public:
    SideSession() = default;
    ~SideSession() { close(); }
    SideSession(const SideSession&) = delete;
    SideSession& operator=(const SideSession&) = delete;

    bool open(const QString& odbc, int loginSeconds);
    bool isOpen() const { return connected_; }
    // Runs `sql`; the first column of each row as text (empty for NULL). False
    // on a failure, and the session is opened anew next time.
    bool query(const QString& sql, QStringList* rows, int timeoutSeconds);
    void close();

private:
    void* env_ = nullptr;
    void* dbc_ = nullptr;
    bool connected_ = false;
};

}  // namespace host::client
