/*
 * Loads the ODBC driver manager at run time and runs short queries over a connection of its own.
 * The library is opened once per process and its calls are collected in a table, which is handed
 * out only when it is complete. A SideSession opens an environment and a connection through that
 * table, runs statements one at a time, and drops the connection after a failed statement. The
 * caller must then call open again before the next query.
 */
#include "host/sidesession.h"

#include "host/process.h"

#include <sql.h>
#include <sqlext.h>

#include <dlfcn.h>

#include <mutex>
#include <type_traits>

namespace host::client {

namespace {

struct Loaded {
    OdbcApi api{};
    bool ok = false;
    QString error;
};

const Loaded& loaded() {
    // A failed load is not tried again: the lambda returns normally, so call_once counts it as
    // done and later calls see the same error.
    static Loaded l;
    static std::once_flag once;
    std::call_once(once, [] {
        // unixODBC's library by its run-time name (what Qt's ODBC driver links), else the development link.
        void* lib = nullptr;
        QString why;
        for (const char* name : {"libodbc.so.2", "libodbc.so"}) {
            // The library is never closed, so the bound pointers stay valid until the process
            // ends. RTLD_GLOBAL lets libraries loaded later use its symbols.
            lib = dlopen(name, RTLD_NOW | RTLD_GLOBAL);
            if (lib) break;
            // The error for the first name is the one kept, even if the second fails too.
            if (why.isEmpty()) why = QString::fromLocal8Bit(dlerror());
        }
        if (!lib) {
            l.error = QStringLiteral("The ODBC driver manager (libodbc.so.2, unixODBC) cannot be loaded: %1").arg(why);
            return;
        }
        bool all = true;
        const auto bind = [&](auto& fn, const char* symbol) {
            // The cast takes its type from the field being filled, so the declaration in OdbcApi
            // must match the real call's signature.
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, symbol));
            if (!fn) all = false;
        };
        OdbcApi& a = l.api;
        bind(a.allocHandle, "SQLAllocHandle");
        bind(a.freeHandle, "SQLFreeHandle");
        bind(a.setEnvAttr, "SQLSetEnvAttr");
        bind(a.setConnectAttr, "SQLSetConnectAttr");
        bind(a.getConnectAttr, "SQLGetConnectAttr");
        bind(a.setStmtAttr, "SQLSetStmtAttr");
        bind(a.driverConnect, "SQLDriverConnect");
        bind(a.disconnect, "SQLDisconnect");
        bind(a.getInfo, "SQLGetInfo");
        bind(a.execDirect, "SQLExecDirect");
        bind(a.fetch, "SQLFetch");
        bind(a.getData, "SQLGetData");
        bind(a.cancel, "SQLCancel");
        if (!all) {
            l.error = QStringLiteral("The ODBC driver manager lacks a call this program needs: %1")
                          .arg(QString::fromLocal8Bit(dlerror()));
            return;
        }
        l.ok = true;
    });
    return l;
}

}  // namespace

const OdbcApi* odbcApi() {
    const Loaded& l = loaded();
    return l.ok ? &l.api : nullptr;
}

QString odbcLoadError() { return loaded().error; }

bool SideSession::open(const QString& odbc, int loginSeconds) {
    // Releases the handles of an earlier session before env_ and dbc_ are overwritten.
    close();
    const OdbcApi* api = odbcApi();
    if (!api) return false;
    if (!SQL_SUCCEEDED(api->allocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_))) return false;
    // ODBC requires the version before a connection handle is allocated. Integer attributes travel
    // in the pointer argument itself, not behind it.
    api->setEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (!SQL_SUCCEEDED(api->allocHandle(SQL_HANDLE_DBC, env_, &dbc_))) return false;
    // The login timeout acts on the connect call, so it has to be set before it.
    api->setConnectAttr(dbc_, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(SQLULEN(loginSeconds)), 0);
    QByteArray cs = odbc.toUtf8();
    if (!SQL_SUCCEEDED(api->driverConnect(dbc_, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()), SQLSMALLINT(cs.size()),
                                          nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT))) {
        // This copy may hold a password and is overwritten on both paths; the caller's `odbc` is
        // left alone.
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
    const OdbcApi* api = odbcApi();  // loaded: the session is open
    SQLHSTMT st = nullptr;
    if (!SQL_SUCCEEDED(api->allocHandle(SQL_HANDLE_STMT, dbc_, &st))) return false;
    api->setStmtAttr(st, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(SQLULEN(timeoutSeconds)), 0);
    QByteArray text = sql.toUtf8();
    bool ok = SQL_SUCCEEDED(api->execDirect(st, reinterpret_cast<SQLCHAR*>(text.data()), SQLINTEGER(text.size())));
    // With a null `rows` the statement is only executed. Otherwise texts are added behind what the
    // list holds, and those read before a failure remain.
    while (ok && rows) {
        const SQLRETURN r = api->fetch(st);
        if (r == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(r)) {
            ok = false;
            break;
        }
        // getData is called once per row, so at most 255 bytes of a value are kept. A value that
        // cannot be read gives an empty text, as NULL does.
        char buf[256] = {};
        SQLLEN len = 0;
        if (SQL_SUCCEEDED(api->getData(st, 1, SQL_C_CHAR, buf, sizeof buf, &len)) && len != SQL_NULL_DATA)
            rows->push_back(QString::fromUtf8(buf));
        else
            rows->push_back(QString());
    }
    // The statement is freed before close() can take away the connection it belongs to.
    api->freeHandle(SQL_HANDLE_STMT, st);
    if (!ok) close();  // a session that failed once is opened anew next time
    return ok;
}

void SideSession::close() {
    const OdbcApi* api = dbc_ || env_ ? odbcApi() : nullptr;  // handles come only from a loaded manager
    // ODBC wants this order: disconnect, free the connection, then its environment. Clearing the
    // members afterwards makes a repeated close harmless, which open and the destructor rely on.
    if (dbc_) {
        if (connected_) api->disconnect(dbc_);
        api->freeHandle(SQL_HANDLE_DBC, dbc_);
    }
    if (env_) api->freeHandle(SQL_HANDLE_ENV, env_);
    dbc_ = env_ = nullptr;
    connected_ = false;
}

}  // namespace host::client
