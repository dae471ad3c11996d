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

bool isQuote(QChar c) { return c == QLatin1Char('"') || c == QLatin1Char('\''); }

QString unquoted(const QString& raw) {
    const QChar q = raw[0];
    QString v;
    for (qsizetype i = 1; i < raw.size(); ++i) {
        if (raw[i] == q) {
            if (i + 1 < raw.size() && raw[i + 1] == q) {
                v += q;
                ++i;
                continue;
            }
            break;
        }
        v += raw[i];
    }
    return v;
}

const ConnectionItem* find(const QList<ConnectionItem>& items, std::initializer_list<const char*> keys) {
    for (const ConnectionItem& it : items) {
        const QString k = foldedKey(it.key);
        for (const char* want : keys)
            if (k == QLatin1String(want)) return &it;
    }
    return nullptr;
}

bool keyIn(const ConnectionItem& it, const QStringList& keys) {
    const QString k = foldedKey(it.key);
    for (const QString& want : keys)
        if (k == foldedKey(want)) return true;
    return false;
}

bool isSqlServerProvider(const QString& p) {
    const QString l = p.toLower();
    return l == QLatin1String("sqloledb") || l.startsWith(QLatin1String("sqloledb.")) ||
           l.startsWith(QLatin1String("sqlncli")) || l.startsWith(QLatin1String("msoledbsql"));
}

}  // namespace

qsizetype itemValueEnd(const QString& text, qsizetype i, bool inFreeText) {
    const qsizetype n = text.size();
    if (i < n && text[i] == QLatin1Char('{')) {
        const qsizetype close = text.indexOf(QLatin1Char('}'), i + 1);
        return close < 0 ? n : close + 1;
    }
    if (i < n && isQuote(text[i])) {
        const QChar q = text[i++];
        while (i < n) {
            if (text[i] == q) {
                if (i + 1 < n && text[i + 1] == q) {
                    i += 2;
                    continue;
                }
                return i + 1;
            }
            ++i;
        }
        return n;
    }
    while (i < n && text[i] != QLatin1Char(';') && !(inFreeText && text[i] == QLatin1Char('}'))) ++i;
    return i;
}

QList<ConnectionItem> connectionItems(const QString& cs) {
    QList<ConnectionItem> items;
    const qsizetype n = cs.size();
    qsizetype i = 0;
    while (i < n) {
        const qsizetype start = i;
        while (i < n && cs[i] != QLatin1Char('=') && cs[i] != QLatin1Char(';')) ++i;
        ConnectionItem it;
        it.key = cs.mid(start, i - start).trimmed();
        if (i < n && cs[i] == QLatin1Char('=')) {
            ++i;
            while (i < n && cs[i].isSpace()) ++i;
            const qsizetype vs = i;
            i = itemValueEnd(cs, vs);
            if (vs < n && cs[vs] == QLatin1Char('{')) {
                it.value = cs.mid(vs + 1, (i > vs + 1 && cs[i - 1] == QLatin1Char('}') ? i - 1 : i) - vs - 1);
                while (i < n && cs[i] != QLatin1Char(';')) ++i;
            } else if (vs < n && isQuote(cs[vs])) {
                it.value = unquoted(cs.mid(vs, i - vs));
                while (i < n && cs[i] != QLatin1Char(';')) ++i;
            } else {
                it.value = cs.mid(vs, i - vs).trimmed();
            }
        }
        it.raw = cs.mid(start, i - start);
        if (!it.key.isEmpty() || !it.raw.trimmed().isEmpty()) items.push_back(it);
        if (i < n) ++i;  // the ';'
    }
    return items;
}

QString foldedKey(const QString& key) {
    QString k = key.trimmed().toLower();
    k.remove(QLatin1Char(' '));
    return k;
}

bool isPasswordKey(const QString& key) {
    const QString k = foldedKey(key);
    return k == QLatin1String("pwd") || k == QLatin1String("password");
}

const QStringList& passwordKeys() {
    static const QStringList keys{QStringLiteral("PWD"), QStringLiteral("Password")};
    return keys;
}

QString itemValue(const QString& connectionString, const QStringList& keys) {
    for (const ConnectionItem& it : connectionItems(connectionString))
        if (keyIn(it, keys) && it.raw.contains(QLatin1Char('='))) return it.value;
    return QString();
}

QString withItem(const QString& connectionString, const QStringList& keys, const QString& value) {
    QStringList items;
    bool set = false;
    for (const ConnectionItem& it : connectionItems(connectionString)) {
        if (!set && keyIn(it, keys)) {
            items << it.key + QLatin1Char('=') + value;
            set = true;
        } else if (!it.raw.trimmed().isEmpty()) {
            items << it.raw;
        }
    }
    if (!set) items << keys.first() + QLatin1Char('=') + value;
    return items.join(QLatin1Char(';'));
}

QString withoutItems(const QString& connectionString, const QStringList& keys) {
    QStringList kept;
    for (const ConnectionItem& it : connectionItems(connectionString))
        if (!keyIn(it, keys) && !it.raw.trimmed().isEmpty()) kept << it.raw;
    return kept.join(QLatin1Char(';'));
}

QString odbcItem(const QString& key, const QString& value) {
    if (value.contains(QLatin1Char('}')))
        badString(QStringLiteral("The value of %1 contains '}', which a connection string cannot carry").arg(key));
    const bool brace =
        value.contains(QLatin1Char(';')) || value.startsWith(QLatin1Char('{')) || value != value.trimmed();
    return key + QLatin1Char('=') + (brace ? QLatin1Char('{') + value + QLatin1Char('}') : value);
}

ConnectionSpec parseConnectionString(const QString& connectionString) {
    const QList<ConnectionItem> items = connectionItems(connectionString);
    ConnectionSpec spec;
    const ConnectionItem* provider = find(items, {"provider"});
    const ConnectionItem* driver = find(items, {"driver"});
    const ConnectionItem* dsn = find(items, {"dsn"});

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
            if (const ConnectionItem* db = find(items, {"initialcatalog", "database"}); db && !db->value.isEmpty())
                out << odbcItem(QStringLiteral("Database"), db->value);
            if (const ConnectionItem* uid = find(items, {"userid", "uid", "user"}); uid && !uid->value.isEmpty())
                out << odbcItem(QStringLiteral("UID"), uid->value);
            if (const ConnectionItem* pwd = find(items, {"password", "pwd"}); pwd && !pwd->value.isEmpty())
                out << odbcItem(QStringLiteral("PWD"), pwd->value);
            out << QStringLiteral("TDS_Version=7.4") << QStringLiteral("ClientCharset=UTF-8");
            spec.backend = Backend::SqlServer;
            spec.driverName = QStringLiteral("FreeTDS");
            spec.odbcString = out.join(QLatin1Char(';'));
            return spec;
        }
        badString(QStringLiteral("Provider cannot be found. It may not be properly installed: %1").arg(p),
                  fail::ProviderNotFound);
    }
    if (driver || dsn) {
        spec.odbcString = connectionString;
        if (driver) {
            spec.driverName = driver->value;
            spec.backend = dialectOfDriver(driver->value).backend();
        } else {
            spec.backend = Backend::OtherOdbc;
        }
        return spec;
    }
    badString(QStringLiteral("The connection string names no Provider, Driver or DSN"));
}

QString redactConnectionString(const QString& connectionString) {
    QStringList kept;
    for (const ConnectionItem& it : connectionItems(connectionString))
        if (!isPasswordKey(it.key)) kept << it.raw.trimmed();
    return kept.join(QLatin1Char(';'));
}

QStringList passwordValues(const QString& connectionString) {
    QStringList out;
    for (const ConnectionItem& it : connectionItems(connectionString))
        if (isPasswordKey(it.key) && !it.value.isEmpty()) out << it.value;
    return out;
}

QString forQtOdbc(const QString& odbc) {
    // Keys written with blanks around them ("Driver = x") are written plainly first.
    QString dsnValue;
    QStringList items;
    bool hasDsn = false;
    for (const ConnectionItem& it : connectionItems(odbc)) {
        const qsizetype eq = it.raw.indexOf(QLatin1Char('='));
        const QString value = eq < 0 ? QString() : it.raw.mid(eq + 1).trimmed();
        if (!hasDsn && foldedKey(it.key) == QLatin1String("dsn")) {
            hasDsn = true;
            dsnValue = value;
        } else {
            items << (eq < 0 ? it.raw.trimmed() : it.key + QLatin1Char('=') + value);
        }
    }
    const QString plain =
        (hasDsn ? QStringList{QStringLiteral("DSN=") + dsnValue} + items : items).join(QLatin1Char(';'));
    if (plain.contains(QLatin1String(".dsn"), Qt::CaseInsensitive))
        badString(
            QStringLiteral("An ODBC connection string cannot contain the text \".dsn\" here; "
                           "name the driver or the data source without it"));
    if (plain.contains(QLatin1String("DRIVER="), Qt::CaseInsensitive) ||
        plain.contains(QLatin1String("SERVER="), Qt::CaseInsensitive) || !hasDsn)
        return plain;
    items.prepend(dsnValue);
    return items.join(QLatin1Char(';'));
}

QString withLinkOptions(const QString& odbc) {
    for (const ConnectionItem& it : connectionItems(odbc)) {
        const QString k = foldedKey(it.key);
        if (k == QLatin1String("pqopt") || k.startsWith(QLatin1String("keepalive"))) return odbc;
    }
    return odbc + QStringLiteral(
                      ";pqopt={keepalives=1 keepalives_idle=15 keepalives_interval=5 keepalives_count=4 "
                      "tcp_user_timeout=45000}");
}

}  // namespace host
