#include "host/database.h"

#include "host/failure.h"

#include <QAtomicInteger>
#include <QDir>
#include <QFileInfo>
#include <QMetaType>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlResult>
#include <QUrl>

#include <sql.h>
#include <sqlext.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace host {

namespace {

const QString Source = QStringLiteral("Database");
constexpr int DefaultTimeoutSeconds = 30;
constexpr int SqliteBusyMilliseconds = 10000;
constexpr int LoginTimeoutSeconds = 15;

// ---------------------------------------------------------------------------
// Connection-string items: key=value pairs split at ';'. A value may be
// braced ({...}, ODBC) or quoted ("..." or '...', doubled quote inside).

struct Item {
    QString key;    // trimmed, as written
    QString value;  // trimmed, braces or quotes removed
    QString raw;    // the item as written, without its ';'
};

QList<Item> splitItems(const QString& cs) {
    QList<Item> items;
    const qsizetype n = cs.size();
    qsizetype i = 0;
    while (i < n) {
        const qsizetype start = i;
        while (i < n && cs[i] != QLatin1Char('=') && cs[i] != QLatin1Char(';')) ++i;
        Item it;
        it.key = cs.mid(start, i - start).trimmed();
        if (i < n && cs[i] == QLatin1Char('=')) {
            ++i;
            while (i < n && cs[i].isSpace()) ++i;
            if (i < n && cs[i] == QLatin1Char('{')) {
                const qsizetype close = cs.indexOf(QLatin1Char('}'), i + 1);
                const qsizetype end = close < 0 ? n : close;
                it.value = cs.mid(i + 1, end - i - 1);
                i = close < 0 ? n : close + 1;
                while (i < n && cs[i] != QLatin1Char(';')) ++i;
            } else if (i < n && (cs[i] == QLatin1Char('"') || cs[i] == QLatin1Char('\''))) {
                const QChar q = cs[i++];
                QString v;
                while (i < n) {
                    if (cs[i] == q) {
                        if (i + 1 < n && cs[i + 1] == q) {
                            v += q;
                            i += 2;
                            continue;
                        }
                        ++i;
                        break;
                    }
                    v += cs[i++];
                }
                it.value = v;
                while (i < n && cs[i] != QLatin1Char(';')) ++i;
            } else {
                const qsizetype vs = i;
                while (i < n && cs[i] != QLatin1Char(';')) ++i;
                it.value = cs.mid(vs, i - vs).trimmed();
            }
        }
        it.raw = cs.mid(start, i - start);
        if (!it.key.isEmpty() || !it.raw.trimmed().isEmpty()) items.push_back(it);
        if (i < n) ++i;  // the ';'
    }
    return items;
}

QString keyOf(const Item& it) {
    // "Data Source", "data  source" and "DataSource" are one key.
    QString k = it.key.toLower();
    k.remove(QLatin1Char(' '));
    return k;
}

const Item* find(const QList<Item>& items, std::initializer_list<const char*> keys) {
    for (const Item& it : items) {
        const QString k = keyOf(it);
        for (const char* want : keys)
            if (k == QLatin1String(want)) return &it;
    }
    return nullptr;
}

bool isPasswordKey(const QString& k) { return k == QLatin1String("pwd") || k == QLatin1String("password"); }

// A failure of the connection string. What it quotes of the string (a
// provider's name, a port) may be a quoted value that swallowed the rest of
// the string; raising hides its password items.
[[noreturn]] void badString(const QString& why, int32_t number = fail::Database) { raise(number, Source, why); }

// An ODBC item; a value with ';', braces or blanks at its ends goes in braces.
QString odbcItem(const QString& key, const QString& value) {
    if (value.contains(QLatin1Char('}')))
        badString(QStringLiteral("The value of %1 contains '}', which a connection string cannot carry").arg(key));
    const bool brace = value.contains(QLatin1Char(';')) || value.startsWith(QLatin1Char('{')) ||
                       value != value.trimmed();
    return key + QLatin1Char('=') + (brace ? QLatin1Char('{') + value + QLatin1Char('}') : value);
}

bool isSqlServerProvider(const QString& p) {
    const QString l = p.toLower();
    return l == QLatin1String("sqloledb") || l.startsWith(QLatin1String("sqloledb.")) ||
           l.startsWith(QLatin1String("sqlncli")) || l.startsWith(QLatin1String("msoledbsql"));
}

Backend backendOfDriver(const QString& driver) {
    const QString l = driver.toLower();
    if (l.contains(QLatin1String("postgres")) || l.contains(QLatin1String("psqlodbc"))) return Backend::PostgreSQL;
    if (l.contains(QLatin1String("freetds")) || l.contains(QLatin1String("tdsodbc")) ||
        l.contains(QLatin1String("sql server")))
        return Backend::SqlServer;
    return Backend::OtherOdbc;
}

// Removes the given secret values (a password passed on its own) from a
// driver's text; raising hides the password items of connection strings.
QString scrub(QString text, const QStringList& secrets = {}) {
    for (const QString& s : secrets)
        if (s.size() >= 4) text.replace(s, QStringLiteral("***"));
    return text;
}

// ---------------------------------------------------------------------------
// Values: integers as Int32 when they fit, else Double; texts; null.

bool isIntegral(int typeId) {
    switch (typeId) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar: return true;
    default: return false;
    }
}

Variant fromInteger(qlonglong v) {
    if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max())
        return Variant(static_cast<int32_t>(v));
    return Variant(static_cast<double>(v));
}

Variant toVariant(const QVariant& v, int fieldType) {
    if (v.isNull() || !v.isValid()) return Variant::null();
    const int t = v.typeId();
    if (t == QMetaType::ULongLong) {
        const qulonglong u = v.toULongLong();
        return u <= static_cast<qulonglong>(std::numeric_limits<int32_t>::max()) ? Variant(static_cast<int32_t>(u))
                                                                                 : Variant(static_cast<double>(u));
    }
    if (isIntegral(t)) return fromInteger(v.toLongLong());
    switch (t) {
    case QMetaType::Bool: return Variant(v.toBool());
    case QMetaType::Double:
    case QMetaType::Float: return Variant(v.toDouble());
    case QMetaType::QDateTime: return Variant(v.toDateTime());
    case QMetaType::QDate: return Variant(QDateTime(v.toDate(), QTime(0, 0)));
    case QMetaType::QTime: return Variant(QDateTime(QDate(1899, 12, 30), v.toTime()));
    case QMetaType::QByteArray: return Variant(QString::fromUtf8(v.toByteArray()));
    case QMetaType::QString: {
        // An exact numeric (decimal) column arrives as its text.
        const QString s = v.toString();
        if (fieldType == QMetaType::Double || isIntegral(fieldType)) {
            bool ok = false;
            const qlonglong i = s.toLongLong(&ok);
            if (ok) return fromInteger(i);
            const double d = s.toDouble(&ok);
            if (ok && std::isfinite(d)) return Variant(d);
        }
        return Variant(s);
    }
    default: return Variant(v.toString());
    }
}

QAtomicInteger<quint64> connectionCounter;

// Qt's ODBC driver passes a connection string on unchanged only when it
// contains DRIVER= or SERVER=; anything else it takes for a data source name
// and puts DSN= before it. A DSN form therefore goes to it with its DSN item
// first and that item's key left off, so the driver manager gets DSN=<name>;...
// A string with ".dsn" anywhere it would take for a file data source.
QString forQtOdbc(const QString& odbc) {
    // Keys written with blanks around them ("Driver = x") are written plainly first.
    QString dsnValue;
    QStringList items;
    bool hasDsn = false;
    for (const Item& it : splitItems(odbc)) {
        const qsizetype eq = it.raw.indexOf(QLatin1Char('='));
        const QString value = eq < 0 ? QString() : it.raw.mid(eq + 1).trimmed();
        if (!hasDsn && keyOf(it) == QLatin1String("dsn")) {
            hasDsn = true;
            dsnValue = value;
        } else {
            items << (eq < 0 ? it.raw.trimmed() : it.key + QLatin1Char('=') + value);
        }
    }
    const QString plain = (hasDsn ? QStringList{QStringLiteral("DSN=") + dsnValue} + items : items)
                              .join(QLatin1Char(';'));
    if (plain.contains(QLatin1String(".dsn"), Qt::CaseInsensitive))
        badString(QStringLiteral("An ODBC connection string cannot contain the text \".dsn\" here; "
                                 "name the driver or the data source without it"));
    if (plain.contains(QLatin1String("DRIVER="), Qt::CaseInsensitive) ||
        plain.contains(QLatin1String("SERVER="), Qt::CaseInsensitive) || !hasDsn)
        return plain;
    items.prepend(dsnValue);
    return items.join(QLatin1Char(';'));
}

// The ODBC handle inside what Qt's ODBC driver and result hand out (a SQLHANDLE,
// which Qt's type system names void*); null when there is none.
SQLHANDLE odbcHandle(const QVariant& h) {
    if (!h.isValid()) return nullptr;
    if (qstrcmp(h.typeName(), "SQLHANDLE") != 0 && qstrcmp(h.typeName(), "void*") != 0) return nullptr;
    return *static_cast<const SQLHANDLE*>(h.constData());
}

}  // namespace

// ---------------------------------------------------------------------------

ConnectionSpec parseConnectionString(const QString& connectionString) {
    const QList<Item> items = splitItems(connectionString);
    ConnectionSpec spec;
    const Item* provider = find(items, {"provider"});
    const Item* driver = find(items, {"driver"});
    const Item* dsn = find(items, {"dsn"});

    if (provider && !provider->value.isEmpty()) {
        const QString p = provider->value;
        if (p.compare(QLatin1String("SQLite"), Qt::CaseInsensitive) == 0) {
            const Item* ds = find(items, {"datasource"});
            if (!ds || ds->value.isEmpty()) badString(QStringLiteral("The SQLite connection string names no Data Source"));
            spec.backend = Backend::SQLite;
            spec.sqlitePath = ds->value;
            return spec;
        }
        if (isSqlServerProvider(p)) {
            const Item* ds = find(items, {"datasource", "server", "address", "addr", "networkaddress"});
            if (!ds || ds->value.isEmpty())
                badString(QStringLiteral("The SQL Server connection string names no Data Source"));
            QString server = ds->value;
            if (server.startsWith(QLatin1String("tcp:"), Qt::CaseInsensitive)) server = server.mid(4);
            QString port = QStringLiteral("1433");
            const qsizetype comma = server.indexOf(QLatin1Char(','));
            if (comma >= 0) {
                port = server.mid(comma + 1).trimmed();
                server = server.left(comma).trimmed();
                bool ok = false;
                const int pn = port.toInt(&ok);
                if (!ok || pn <= 0 || pn > 65535)
                    badString(QStringLiteral("The Data Source names no valid port: %1").arg(port));
            }
            QString host = server;
            QString instance;
            const qsizetype slash = server.indexOf(QLatin1Char('\\'));
            if (slash >= 0) {
                host = server.left(slash);
                instance = server.mid(slash + 1);
            }
            if (host == QLatin1String(".") || host.compare(QLatin1String("(local)"), Qt::CaseInsensitive) == 0 ||
                host.isEmpty())
                host = QStringLiteral("localhost");
            QStringList out;
            out << QStringLiteral("Driver=FreeTDS");
            if (!instance.isEmpty() && comma < 0) {
                // A named instance: FreeTDS asks the server's browser service for its port.
                out << odbcItem(QStringLiteral("Server"), host + QLatin1Char('\\') + instance);
            } else {
                out << odbcItem(QStringLiteral("Server"), host) << odbcItem(QStringLiteral("Port"), port);
            }
            if (const Item* db = find(items, {"initialcatalog", "database"}); db && !db->value.isEmpty())
                out << odbcItem(QStringLiteral("Database"), db->value);
            if (const Item* uid = find(items, {"userid", "uid", "user"}); uid && !uid->value.isEmpty())
                out << odbcItem(QStringLiteral("UID"), uid->value);
            if (const Item* pwd = find(items, {"password", "pwd"}); pwd && !pwd->value.isEmpty())
                out << odbcItem(QStringLiteral("PWD"), pwd->value);
            out << QStringLiteral("TDS_Version=7.4") << QStringLiteral("ClientCharset=UTF-8");
            spec.backend = Backend::SqlServer;
            spec.driverName = QStringLiteral("FreeTDS");
            spec.odbcString = out.join(QLatin1Char(';'));
            return spec;
        }
        badString(QStringLiteral("Provider cannot be found. It may not be properly installed: %1").arg(p), 3706);
    }
    if (driver || dsn) {
        spec.odbcString = connectionString;
        if (driver) {
            spec.driverName = driver->value;
            spec.backend = backendOfDriver(driver->value);
        } else {
            spec.backend = Backend::OtherOdbc;
        }
        return spec;
    }
    badString(QStringLiteral("The connection string names no Provider, Driver or DSN"));
}

QString redactConnectionString(const QString& connectionString) {
    QStringList kept;
    for (const Item& it : splitItems(connectionString))
        if (!isPasswordKey(keyOf(it))) kept << it.raw.trimmed();
    return kept.join(QLatin1Char(';'));
}

namespace {
// The failure of a Qt SQL error: the driver's first native code when it is a
// number, else the general database number; the database's own text, or Qt's
// when the database has none (SQLite says "not an error" for a misuse that Qt
// found, such as several statements in one text).
Failure failureOf(const QSqlError& e, const QStringList& secrets) {
    Failure f;
    bool ok = false;
    const int n = e.nativeErrorCode().section(QLatin1Char(';'), 0, 0).trimmed().toInt(&ok);
    f.number = ok && n != 0 ? n : fail::Database;
    QString text = e.databaseText().trimmed();
    if (text.isEmpty() || text.compare(QLatin1String("not an error"), Qt::CaseInsensitive) == 0)
        text = e.driverText().trimmed();
    if (text.isEmpty()) text = QStringLiteral("Database failure");
    f.description = scrub(text, secrets);
    f.source = Source;
    return f;
}
}  // namespace

void raiseSqlError(const QSqlError& error, const QString& source) {
    Failure f = failureOf(error, {});
    f.source = source;
    raise(f);
}

// ---------------------------------------------------------------------------

struct Connection::Impl {
    ConnectionSpec spec;
    QString name;  // the Qt SQL connection name
    QSqlDatabase db;
    bool inTransaction = false;

    // SQLite statement time-out, checked by the progress handler.
    sqlite3* lite = nullptr;
    bool armed = false;
    bool fired = false;
    std::chrono::steady_clock::time_point deadline;

    static int progress(void* p) {
        auto* self = static_cast<Impl*>(p);
        if (self->armed && std::chrono::steady_clock::now() >= self->deadline) {
            self->fired = true;
            return 1;
        }
        return 0;
    }
};

Connection::Connection() : d_(std::make_unique<Impl>()) {}

Connection::~Connection() {
    if (d_->db.isValid()) {
        if (d_->inTransaction && d_->db.isOpen()) d_->db.rollback();
        if (d_->lite) sqlite3_progress_handler(d_->lite, 0, nullptr, nullptr);
        d_->db.close();
    }
    d_->db = QSqlDatabase();
    QSqlDatabase::removeDatabase(d_->name);
}

namespace {
[[noreturn]] void openFailed(const QSqlError& e, const QStringList& secrets) { raise(failureOf(e, secrets)); }
}  // namespace

std::shared_ptr<Connection> Connection::open(const QString& connectionString, const QString& user,
                                             const QString& password) {
    ConnectionSpec spec = parseConnectionString(connectionString);
    std::shared_ptr<Connection> c(new Connection());
    Impl& d = *c->d_;
    d.name = QStringLiteral("gltool-db-%1").arg(++connectionCounter);

    QStringList secrets;
    for (const Item& it : splitItems(connectionString))
        if (isPasswordKey(keyOf(it)) && !it.value.isEmpty()) secrets << it.value;
    if (!password.isEmpty()) secrets << password;

    if (spec.backend == Backend::SQLite) {
        const QFileInfo fi(spec.sqlitePath);
        if (!fi.exists())
            raise(fail::Database, Source, QStringLiteral("The database file does not exist: %1").arg(spec.sqlitePath));
        if (!fi.isFile())
            raise(fail::Database, Source, QStringLiteral("The database path is not a file: %1").arg(spec.sqlitePath));
        d.db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), d.name);
        // mode=rw: SQLite opens the file for reading and writing and never creates it.
        QUrl url = QUrl::fromLocalFile(fi.absoluteFilePath());
        url.setQuery(QStringLiteral("mode=rw"));
        d.db.setDatabaseName(QString::fromUtf8(url.toEncoded()));
        d.db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=%1").arg(SqliteBusyMilliseconds));
        if (!d.db.open()) openFailed(d.db.lastError(), secrets);
        const QVariant h = d.db.driver()->handle();
        if (h.isValid() && qstrcmp(h.typeName(), "sqlite3*") == 0) d.lite = *static_cast<sqlite3* const*>(h.constData());
        // SQLite reads the file only at the first statement: a file that is no
        // database fails here, not later.
        QSqlQuery probe(d.db);
        if (!probe.exec(QStringLiteral("SELECT count(*) FROM sqlite_master"))) {
            const QSqlError e = probe.lastError();
            probe = QSqlQuery();
            openFailed(e, secrets);
        }
    } else {
        QString odbc = spec.odbcString;
        if (!user.isEmpty()) odbc += QLatin1Char(';') + odbcItem(QStringLiteral("UID"), user);
        if (!password.isEmpty()) odbc += QLatin1Char(';') + odbcItem(QStringLiteral("PWD"), password);
        d.db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), d.name);
        d.db.setDatabaseName(forQtOdbc(odbc));
        d.db.setConnectOptions(QStringLiteral("SQL_ATTR_LOGIN_TIMEOUT=%1").arg(LoginTimeoutSeconds));
        if (!d.db.open()) openFailed(d.db.lastError(), secrets);
        if (spec.backend == Backend::OtherOdbc) {
            // A DSN does not tell which server it reaches; the driver does.
            if (SQLHANDLE hdbc = odbcHandle(d.db.driver()->handle())) {
                SQLCHAR name[128] = {};
                SQLSMALLINT len = 0;
                if (SQL_SUCCEEDED(SQLGetInfo(hdbc, SQL_DBMS_NAME, name, sizeof name, &len))) {
                    const QString dbms = QString::fromLatin1(reinterpret_cast<const char*>(name)).toLower();
                    if (dbms.contains(QLatin1String("postgres")))
                        spec.backend = Backend::PostgreSQL;
                    else if (dbms.contains(QLatin1String("sql server")))
                        spec.backend = Backend::SqlServer;
                }
            }
        }
    }
    d.spec = std::move(spec);
    return c;
}

Backend Connection::backend() const { return d_->spec.backend; }
const ConnectionSpec& Connection::spec() const { return d_->spec; }
QSqlDatabase Connection::database() const { return d_->db; }

void Connection::beginTransaction() {
    if (d_->inTransaction)
        raise(fail::Database, Source, QStringLiteral("A transaction is already open on this connection"));
    if (d_->spec.backend == Backend::SQLite) {
        // Takes the write lock at once (waiting up to the busy time-out), so a
        // transaction that reads before it writes cannot fail half-way for a lock.
        QSqlQuery q(d_->db);
        if (!q.exec(QStringLiteral("BEGIN IMMEDIATE"))) raiseSqlError(q.lastError(), Source);
    } else if (!d_->db.transaction()) {
        raiseSqlError(d_->db.lastError(), Source);
    }
    d_->inTransaction = true;
}

void Connection::commit() {
    if (!d_->inTransaction) raise(fail::Database, Source, QStringLiteral("No transaction is open on this connection"));
    if (d_->spec.backend == Backend::SQLite) {
        QSqlQuery q(d_->db);
        if (!q.exec(QStringLiteral("COMMIT"))) raiseSqlError(q.lastError(), Source);
    } else if (!d_->db.commit()) {
        raiseSqlError(d_->db.lastError(), Source);
    }
    d_->inTransaction = false;
}

bool Connection::inTransaction() const { return d_->inTransaction; }

void Connection::rollback() {
    if (!d_->inTransaction) raise(fail::Database, Source, QStringLiteral("No transaction is open on this connection"));
    d_->inTransaction = false;
    if (d_->spec.backend == Backend::SQLite) {
        QSqlQuery q(d_->db);
        // SQLite may already have rolled back on its own (a full disk, a lost lock).
        if (!q.exec(QStringLiteral("ROLLBACK")) && !(d_->lite && sqlite3_get_autocommit(d_->lite)))
            raiseSqlError(q.lastError(), Source);
    } else if (!d_->db.rollback()) {
        raiseSqlError(d_->db.lastError(), Source);
    }
}

namespace {
[[noreturn]] void timedOut(int seconds) {
    raise(fail::QueryTimeout, Source, QStringLiteral("Query timeout expired (%1 s)").arg(seconds));
}

bool isTimeoutState(const QSqlError& e) {
    // ODBC reports a statement time-out as SQLSTATE HYT00; PostgreSQL's own
    // statement_timeout as 57014 (query canceled).
    const QString all = e.nativeErrorCode() + QLatin1Char(' ') + e.databaseText();
    return all.contains(QLatin1String("HYT00")) || all.contains(QLatin1String("57014")) ||
           all.contains(QLatin1String("timeout expired"), Qt::CaseInsensitive) ||
           all.contains(QLatin1String("canceling statement due to statement timeout"), Qt::CaseInsensitive);
}
}  // namespace

std::shared_ptr<RecordSet> Connection::execute(const QString& sql, std::optional<int> timeoutSeconds) {
    Impl& d = *d_;
    if (!d.db.isOpen())
        raise(3709, Source,
              QStringLiteral("The connection cannot be used to perform this operation. It is either closed or "
                             "invalid in this context."));
    int timeout = timeoutSeconds.value_or(DefaultTimeoutSeconds);
    if (timeout < 0) raise(fail::InvalidCall, Source, QStringLiteral("A command time-out cannot be negative"));

    QSqlQuery q(d.db);
    q.setForwardOnly(true);
    bool ok = false;
    struct Disarm {
        Impl& d;
        ~Disarm() {
            d.armed = false;
            if (d.lite) sqlite3_progress_handler(d.lite, 0, nullptr, nullptr);
        }
    } disarm{d};

    if (d.spec.backend == Backend::SQLite) {
        if (d.lite && timeout > 0) {
            d.fired = false;
            d.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
            d.armed = true;
            sqlite3_progress_handler(d.lite, 1000, &Impl::progress, &d);
        }
        ok = q.exec(sql);
    } else {
        ok = q.prepare(sql);
        if (ok) {
            if (SQLHANDLE hstmt = odbcHandle(q.result()->handle()))
                SQLSetStmtAttr(hstmt, SQL_ATTR_QUERY_TIMEOUT,
                               reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(timeout)), 0);
            ok = q.exec();
        }
    }
    auto failWith = [&](const QSqlError& e) {
        if ((d.spec.backend == Backend::SQLite && d.fired) || (timeout > 0 && isTimeoutState(e))) timedOut(timeout);
        raiseSqlError(e, Source);
    };
    if (!ok) failWith(q.lastError());

    auto rs = std::make_shared<MemoryRecordSet>();
    if (!q.isSelect()) return rs;

    const QSqlRecord rec = q.record();
    const int n = rec.count();
    std::vector<int> fieldTypes(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const QSqlField f = rec.field(i);
        fieldTypes[static_cast<std::size_t>(i)] = f.metaType().id();
        rs->addColumn(f.name(), isIntegral(f.metaType().id()) ? MemoryRecordSet::ColumnType::Int32
                                                              : MemoryRecordSet::ColumnType::Variant);
    }
    std::vector<Variant> row(static_cast<std::size_t>(n));
    while (q.next()) {
        for (int i = 0; i < n; ++i) {
            const std::size_t k = static_cast<std::size_t>(i);
            row[k] = toVariant(q.value(i), fieldTypes[k]);
            // SQLite keeps any value in any column: a column that promised
            // integers but holds something else is kept as variants.
            if (!row[k].isNull() && row[k].type() != Variant::Type::Int32 &&
                rs->columnType(i) == MemoryRecordSet::ColumnType::Int32)
                rs->setColumnType(i, MemoryRecordSet::ColumnType::Variant);
        }
        rs->appendRow(row);
    }
    if (q.lastError().isValid()) failWith(q.lastError());
    return rs;
}

// ---------------------------------------------------------------------------

Command::Command(ConnectionRef connection) : connection_(std::move(connection)) {}

std::shared_ptr<RecordSet> Command::execute() {
    if (!connection_)
        raise(3709, QStringLiteral("Command"),
              QStringLiteral("The connection cannot be used to perform this operation. It is either closed or "
                             "invalid in this context."));
    return connection_->execute(commandText, commandTimeout);
}

}  // namespace host
