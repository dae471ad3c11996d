#pragma once
// Inside the database client: the ODBC driver manager, loaded when the
// first ODBC connection needs it (a run on an SQLite file never loads it), and
// a short ODBC session of its own (the driver manager's API, usable on any
// thread), for cancelling and watching the sessions of the process's
// connections.

#include <QString>
#include <QStringList>

#include <sql.h>

namespace host::client {

// The driver manager's calls the client makes itself.
struct OdbcApi {
    SQLRETURN (*allocHandle)(SQLSMALLINT, SQLHANDLE, SQLHANDLE*);
    SQLRETURN (*freeHandle)(SQLSMALLINT, SQLHANDLE);
    SQLRETURN (*setEnvAttr)(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER);
    SQLRETURN (*setConnectAttr)(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER);
    SQLRETURN (*getConnectAttr)(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER, SQLINTEGER*);
    SQLRETURN (*setStmtAttr)(SQLHSTMT, SQLINTEGER, SQLPOINTER, SQLINTEGER);
    SQLRETURN(*driverConnect)
    (SQLHDBC, SQLHWND, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLSMALLINT*, SQLUSMALLINT);
    SQLRETURN (*disconnect)(SQLHDBC);
    SQLRETURN (*getInfo)(SQLHDBC, SQLUSMALLINT, SQLPOINTER, SQLSMALLINT, SQLSMALLINT*);
    SQLRETURN (*execDirect)(SQLHSTMT, SQLCHAR*, SQLINTEGER);
    SQLRETURN (*fetch)(SQLHSTMT);
    SQLRETURN (*getData)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*);
    SQLRETURN (*cancel)(SQLHSTMT);
};

// The driver manager, loaded at the first call (thread-safe); null when it
// cannot be loaded, and then `odbcLoadError()` says why.
const OdbcApi* odbcApi();
QString odbcLoadError();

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
