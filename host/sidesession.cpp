#include "host/sidesession.h"

#include "host/process.h"

#include <sql.h>
#include <sqlext.h>

namespace host::client {

bool SideSession::open(const QString& odbc, int loginSeconds) {
    close();
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_))) return false;
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_))) return false;
    SQLSetConnectAttr(dbc_, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(SQLULEN(loginSeconds)), 0);
    QByteArray cs = odbc.toUtf8();
    if (!SQL_SUCCEEDED(SQLDriverConnect(dbc_, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()), SQLSMALLINT(cs.size()),
                                        nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT))) {
        process::wipe(cs);
        close();
        return false;
    }
    process::wipe(cs);
    connected_ = true;
    return true;
}

bool SideSession::query(const QString& sql, QStringList* rows, int timeoutSeconds) {
    if (!connected_) return false;
    SQLHSTMT st = nullptr;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st))) return false;
    SQLSetStmtAttr(st, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(SQLULEN(timeoutSeconds)), 0);
    QByteArray text = sql.toUtf8();
    bool ok = SQL_SUCCEEDED(SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(text.data()), SQLINTEGER(text.size())));
    while (ok && rows) {
        const SQLRETURN r = SQLFetch(st);
        if (r == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(r)) {
            ok = false;
            break;
        }
        char buf[256] = {};
        SQLLEN len = 0;
        if (SQL_SUCCEEDED(SQLGetData(st, 1, SQL_C_CHAR, buf, sizeof buf, &len)) && len != SQL_NULL_DATA)
            rows->push_back(QString::fromUtf8(buf));
        else
            rows->push_back(QString());
    }
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    if (!ok) close();  // a session that failed once is opened anew next time
    return ok;
}

void SideSession::close() {
    if (dbc_) {
        if (connected_) SQLDisconnect(dbc_);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    }
    if (env_) SQLFreeHandle(SQL_HANDLE_ENV, env_);
    dbc_ = env_ = nullptr;
    connected_ = false;
}

}  // namespace host::client
