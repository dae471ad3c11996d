/*
 * Turns a connection string into a ConnectionSpec and prepares ODBC items for Qt.
 * parseConnectionString splits the string once, then chooses by Provider first and by Driver or
 * DSN only when no provider value is given. SQLite yields a file path, SQL Server providers are
 * rewritten as a new list of FreeTDS items, and the ODBC forms keep their text. Connection::open
 * parses first and calls forQtOdbc only for backends that are not a file. Unusable input raises,
 * so a returned spec has a backend chosen.
 */
#include "host/connstring.h"

#include "host/dialect.h"
#include "host/failure.h"

namespace host {

namespace {

const QString Source = QStringLiteral("Database");

// A failure of the connection string. What it quotes of the string (a
// provider's name, a port) may be a quoted value that swallowed the rest of
// the string; raising hides its password items.
[[noreturn]] void badString(const QString& why, int32_t number = fail::Database) { raise(number, Source, why); }

// The wanted keys must be given in folded form, lower case without blanks, or they match nothing.
// The order of the string decides, not that of the keys: with "Server=a;Data Source=b" the Server
// item is found. The pointer refers into the list, which must outlive it unchanged; null means no
// match.
const ConnectionItem* find(const QList<ConnectionItem>& items, std::initializer_list<const char*> keys) {
    for (const ConnectionItem& it : items) {
        const QString k = foldedKey(it.key);
        for (const char* want : keys)
            if (k == QLatin1String(want)) return &it;
    }
    return nullptr;
}

// Joins the raw forms, not the values, so braces added by odbcItem stay in the result.
QString joinedItems(const QList<ConnectionItem>& items) {
    QStringList raw;
    for (const ConnectionItem& it : items) raw << it.raw;
    return raw.join(QLatin1Char(';'));
}

// "sqloledb" counts alone or with a dotted suffix such as "SQLOLEDB.1"; the other two families
// match by prefix, so "SQLNCLI11" is accepted as well.
bool isSqlServerProvider(const QString& p) {
    const QString l = p.toLower();
    return l == QLatin1String("sqloledb") || l.startsWith(QLatin1String("sqloledb.")) ||
           l.startsWith(QLatin1String("sqlncli")) || l.startsWith(QLatin1String("msoledbsql"));
}

}  // namespace

// The '}' is refused because it would end a braced value early when the item is read again. The
// message names the key and not the value, which may be a password.
QString odbcItem(const QString& key, const QString& value) {
    if (value.contains(QLatin1Char('}')))
        badString(QStringLiteral("The value of %1 contains '}', which a connection string cannot carry").arg(key));
    // Without braces a ';' would split the item, a leading '{' would open a braced value, and
    // blanks at the ends would be trimmed. So "a;b" becomes {a;b}, while "a{b" stays plain.
    const bool brace =
        value.contains(QLatin1Char(';')) || value.startsWith(QLatin1Char('{')) || value != value.trimmed();
    return key + QLatin1Char('=') + (brace ? QLatin1Char('{') + value + QLatin1Char('}') : value);
}

ConnectionItem odbcEntry(const QString& key, const QString& value) { return {key, value, odbcItem(key, value)}; }

ConnectionSpec parseConnectionString(const QString& connectionString) {
    const QList<ConnectionItem> items = connectionItems(connectionString);
    ConnectionSpec spec;
    // Collected before a form is chosen, so the spec of each backend carries them.
    spec.passwords = passwordValues(items);
    const ConnectionItem* provider = find(items, {"provider"});
    const ConnectionItem* driver = find(items, {"driver"});
    const ConnectionItem* dsn = find(items, {"dsn"});

    // An empty "Provider=" counts as absent, and the Driver and DSN items are then looked at.
    if (provider && !provider->value.isEmpty()) {
        const QString p = provider->value;
        if (p.compare(QLatin1String("SQLite"), Qt::CaseInsensitive) == 0) {
            const ConnectionItem* ds = find(items, {"datasource"});
            if (!ds || ds->value.isEmpty())
                badString(QStringLiteral("The SQLite connection string names no Data Source"));
            spec.backend = Backend::SQLite;
            spec.sqlitePath = ds->value;
            return spec;
        }
        if (isSqlServerProvider(p)) {
            const ConnectionItem* ds = find(items, {"datasource", "server", "address", "addr", "networkaddress"});
            if (!ds || ds->value.isEmpty())
                badString(QStringLiteral("The SQL Server connection string names no Data Source"));
            QString server = ds->value;
            // The prefix goes first so that it does not end up in the host name.
            // "tcp:db1\INST,1500" becomes "db1\INST,1500", then server "db1\INST" and port 1500,
            // and at last host db1 and instance INST.
            if (server.startsWith(QLatin1String("tcp:"), Qt::CaseInsensitive)) server = server.mid(4);
            QString port = QStringLiteral("1433");
            const qsizetype comma = server.indexOf(QLatin1Char(','));
            if (comma >= 0) {
                port = server.mid(comma + 1).trimmed();
                server = server.left(comma).trimmed();
                bool ok = false;
                const int pn = port.toInt(&ok);
                // Accepts 1 to 65535; an empty port, as in "db1,", fails the conversion and
                // raises.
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
            // Tested after the instance is cut off, so ".\INST" also becomes localhost with its
            // instance kept.
            if (host == QLatin1String(".") || host.compare(QLatin1String("(local)"), Qt::CaseInsensitive) == 0 ||
                host.isEmpty())
                host = QStringLiteral("localhost");
            QList<ConnectionItem> out;
            out << odbcEntry(QStringLiteral("Driver"), QStringLiteral("FreeTDS"));
            // An explicit port wins over the instance name: "db1\INST,1500" goes out as Server=db1
            // and Port=1500. With no comma the instance is sent without a port, and the default
            // 1433 is used only when there is no instance either.
            if (!instance.isEmpty() && comma < 0) {
                // A named instance: FreeTDS asks the server's browser service for its port.
                out << odbcEntry(QStringLiteral("Server"), host + QLatin1Char('\\') + instance);
            } else {
                out << odbcEntry(QStringLiteral("Server"), host) << odbcEntry(QStringLiteral("Port"), port);
            }
            if (const ConnectionItem* db = find(items, {"initialcatalog", "database"}); db && !db->value.isEmpty())
                out << odbcEntry(QStringLiteral("Database"), db->value);
            if (const ConnectionItem* uid = find(items, {"userid", "uid", "user"}); uid && !uid->value.isEmpty())
                out << odbcEntry(QStringLiteral("UID"), uid->value);
            if (const ConnectionItem* pwd = find(items, {"password", "pwd"}); pwd && !pwd->value.isEmpty())
                out << odbcEntry(QStringLiteral("PWD"), pwd->value);
            // Sent whatever the incoming string says. The list is built from nothing, so items not
            // picked out above do not reach the driver.
            out << odbcEntry(QStringLiteral("TDS_Version"), QStringLiteral("7.4"))
                << odbcEntry(QStringLiteral("ClientCharset"), QStringLiteral("UTF-8"));
            spec.backend = Backend::SqlServer;
            spec.driverName = QStringLiteral("FreeTDS");
            spec.odbcItems = out;
            spec.odbcString = joinedItems(out);
            return spec;
        }
        badString(QStringLiteral("Provider cannot be found. It may not be properly installed: %1").arg(p),
                  fail::ProviderNotFound);
    }
    if (driver || dsn) {
        spec.odbcString = connectionString;
        spec.odbcItems = items;
        // When both are present the driver decides the backend, and the DSN item still travels in
        // the string.
        if (driver) {
            spec.driverName = driver->value;
            spec.backend = dialectOfDriver(driver->value).backend();
        } else {
            // A provisional answer: Connection::open asks the connected driver for its DBMS name
            // and sets the backend from that.
            spec.backend = Backend::OtherOdbc;
        }
        return spec;
    }
    badString(QStringLiteral("The connection string names no Provider, Driver or DSN"));
}

QString forQtOdbc(const QList<ConnectionItem>& odbcItems) {
    // Keys written with blanks around them ("Driver = x") are written plainly first.
    QString dsnValue;
    QStringList items;
    bool hasDsn = false;
    for (const ConnectionItem& it : odbcItems) {
        // The value is cut from raw at the first '=', not taken from it.value, because braces and
        // quotes must reach the driver as written.
        const qsizetype eq = it.raw.indexOf(QLatin1Char('='));
        const QString value = eq < 0 ? QString() : it.raw.mid(eq + 1).trimmed();
        // Only the first DSN item is taken out; a later one stays among the other items.
        if (!hasDsn && foldedKey(it.key) == QLatin1String("dsn")) {
            hasDsn = true;
            dsnValue = value;
        } else {
            items << (eq < 0 ? it.raw.trimmed() : it.key + QLatin1Char('=') + value);
        }
    }
    const QString plain =
        (hasDsn ? QStringList{QStringLiteral("DSN=") + dsnValue} + items : items).join(QLatin1Char(';'));
    // The search covers the whole string, whatever item the text is in, and ignores letter case.
    if (plain.contains(QLatin1String(".dsn"), Qt::CaseInsensitive))
        badString(
            QStringLiteral("An ODBC connection string cannot contain the text \".dsn\" here; "
                           "name the driver or the data source without it"));
    // These tests need the keys without blanks, which is why the items were rewritten above:
    // "Driver = x" would not contain "DRIVER=". Otherwise "UID=u;DSN=Books" leaves here as
    // "Books;UID=u".
    if (plain.contains(QLatin1String("DRIVER="), Qt::CaseInsensitive) ||
        plain.contains(QLatin1String("SERVER="), Qt::CaseInsensitive) || !hasDsn)
        return plain;
    items.prepend(dsnValue);
    return items.join(QLatin1Char(';'));
}

}  // namespace host
