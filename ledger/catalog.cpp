#include "ledger/catalog.h"

#include "host/database.h"
#include "host/failure.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>

namespace ledger::catalog {

namespace {

const QString kSource = QStringLiteral("ledger.catalog");
const QString kLedgerGroup = QStringLiteral("ledger");
const QStringList kPasswordKeys{QStringLiteral("PWD"), QStringLiteral("Password")};

[[noreturn]] void refuse(const QString& why) { host::raise(BadAccount, kSource, why); }

bool validId(const QString& id) {
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$"));
    return re.match(id).hasMatch() && id.compare(kLedgerGroup, Qt::CaseInsensitive) != 0 &&
           id.compare(QStringLiteral("General"), Qt::CaseInsensitive) != 0;
}

QString keyOf(const QString& item) { return item.section(QLatin1Char('='), 0, 0).trimmed(); }

bool keyIn(const QString& key, const QStringList& keys) {
    for (const QString& k : keys)
        if (key.compare(k, Qt::CaseInsensitive) == 0) return true;
    return false;
}

// The catalog file: [group] lines, key=value lines (the value is the rest of
// the line, blanks around it dropped; no quoting), comments (# or ;) and blank
// lines, which a rewrite keeps as they were.
struct Line {
    QString key;  // empty: a comment or blank line kept in `raw`
    QString value;
    QString raw;
};
struct Group {
    QString name;  // empty: the lines before the first group
    QList<Line> lines;
    QString value(const QString& key, const QString& fallback = QString()) const {
        for (const Line& l : lines)
            if (!l.key.isEmpty() && l.key.compare(key, Qt::CaseInsensitive) == 0) return l.value;
        return fallback;
    }
    void set(const QString& key, const QString& value) {
        for (Line& l : lines)
            if (!l.key.isEmpty() && l.key.compare(key, Qt::CaseInsensitive) == 0) {
                l.value = value;
                return;
            }
        // New keys go after the last key line, before trailing blank lines.
        qsizetype at = lines.size();
        while (at > 0 && lines[at - 1].key.isEmpty() && lines[at - 1].raw.trimmed().isEmpty()) --at;
        lines.insert(at, Line{key, value, QString()});
    }
};

QList<Group> readFile() {
    QList<Group> groups{Group{}};
    QFile f(path());
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return groups;
    const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QString raw = lines[i];
        if (raw.endsWith(QLatin1Char('\r'))) raw.chop(1);
        if (i == lines.size() - 1 && raw.isEmpty()) break;  // the final line end
        const QString t = raw.trimmed();
        if (t.startsWith(QLatin1Char('[')) && t.endsWith(QLatin1Char(']'))) {
            groups.append(Group{t.mid(1, t.size() - 2).trimmed(), {}});
        } else if (t.isEmpty() || t.startsWith(QLatin1Char('#')) || t.startsWith(QLatin1Char(';')) ||
                   !t.contains(QLatin1Char('='))) {
            groups.last().lines.append(Line{QString(), QString(), raw});
        } else {
            const qsizetype eq = t.indexOf(QLatin1Char('='));
            QString value = t.mid(eq + 1).trimmed();
            if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
                value = value.mid(1, value.size() - 2);
            groups.last().lines.append(Line{t.left(eq).trimmed(), value, raw});
        }
    }
    return groups;
}

void writeFile(const QList<Group>& groups) {
    QString out;
    for (const Group& g : groups) {
        if (!g.name.isEmpty()) {
            if (!out.isEmpty() && !out.endsWith(QStringLiteral("\n\n"))) out += QLatin1Char('\n');
            out += QLatin1Char('[') + g.name + QStringLiteral("]\n");
        }
        for (const Line& l : g.lines) out += (l.key.isEmpty() ? l.raw : l.key + QLatin1Char('=') + l.value) + QLatin1Char('\n');
    }
    const QString file = path();
    QDir().mkpath(QFileInfo(file).absolutePath());
    QSaveFile f(file);
    const QByteArray bytes = out.toUtf8();
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
        refuse(QStringLiteral("The account catalog %1 cannot be written: %2").arg(file, f.errorString()));
}

Group* findGroup(QList<Group>& groups, const QString& name) {
    for (Group& g : groups)
        if (!g.name.isEmpty() && g.name == name) return &g;
    return nullptr;
}

}  // namespace

bool Account::isServer() const {
    const host::ConnectionSpec spec = host::parseConnectionString(connectionString);
    switch (spec.backend) {
    case host::Backend::SQLite:
        return false;
    case host::Backend::OtherOdbc:
        return !spec.driverName.contains(QStringLiteral("sqlite"), Qt::CaseInsensitive);
    case host::Backend::PostgreSQL:
    case host::Backend::SqlServer:
        return true;
    }
    return true;
}

QString Account::server() const {
    if (!isServer()) return QString();
    const host::ConnectionSpec spec = host::parseConnectionString(connectionString);
    if (spec.backend == host::Backend::SqlServer && !itemValue(connectionString, {QStringLiteral("Provider")}).isEmpty())
        return itemValue(connectionString, {QStringLiteral("Data Source"), QStringLiteral("Server")});
    return itemValue(connectionString, {QStringLiteral("Server"), QStringLiteral("Servername")});
}

QString path() {
    const QString over = qEnvironmentVariable("LEDGER_ACCOUNTS");
    if (!over.isEmpty()) return over;
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/ledger/accounts.ini");
}

QList<Account> accounts() {
    QList<Account> out;
    QStringList seen;
    for (const Group& g : readFile()) {
        if (!validId(g.name) || seen.contains(g.name)) continue;
        seen.append(g.name);
        Account a;
        a.id = g.name;
        a.name = g.value(QStringLiteral("name"));
        a.connectionString = removeItems(g.value(QStringLiteral("connection")), kPasswordKeys);
        a.setupType = g.value(QStringLiteral("setuptype"), a.setupType);
        const QString closed = g.value(QStringLiteral("closed")).trimmed();
        a.closed = closed == QLatin1String("1") || closed.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
        if (a.connectionString.isEmpty()) continue;
        if (a.name.isEmpty()) a.name = a.id;
        out.append(a);
    }
    return out;
}

std::optional<Account> find(const QString& id) {
    for (const Account& a : accounts())
        if (a.id == id) return a;
    return std::nullopt;
}

void addAccount(const Account& account) {
    if (!validId(account.id))
        refuse(QStringLiteral("An account id is 1 to 64 letters, digits, '.', '_' or '-', beginning with a "
                              "letter or digit (and neither \"ledger\" nor \"General\")."));
    if (account.name.trimmed().isEmpty()) refuse(QStringLiteral("The account %1 needs a name.").arg(account.id));
    if (account.name.contains(QLatin1Char(';')) || account.name.contains(QLatin1Char('{')) ||
        account.name.contains(QLatin1Char('}')))
        refuse(QStringLiteral("The name of account %1 may not contain ';', '{' or '}'.").arg(account.id));
    for (const QString& v : {account.name, account.connectionString, account.setupType})
        if (v.contains(QLatin1Char('\n')) || v.contains(QLatin1Char('\r')))
            refuse(QStringLiteral("The entry of account %1 may not contain line breaks.").arg(account.id));
    if (account.setupType.contains(QLatin1Char(';')) || account.setupType.contains(QLatin1Char('{')) ||
        account.setupType.contains(QLatin1Char('}')))
        refuse(QStringLiteral("The setup type of account %1 may not contain ';', '{' or '}'.").arg(account.id));
    Account a = account;
    a.connectionString = removeItems(account.connectionString, kPasswordKeys).trimmed();
    if (a.connectionString.isEmpty())
        refuse(QStringLiteral("The account %1 needs a connection string.").arg(account.id));
    if (a.connectionString.contains(QLatin1Char('}')) || a.connectionString.contains(QLatin1Char('{')))
        refuse(QStringLiteral("The connection string of account %1 contains a brace; a property string cannot "
                              "carry it. Name an ODBC driver without braces.")
                   .arg(account.id));
    host::parseConnectionString(a.connectionString);  // an unknown form fails here, clearly
    QList<Group> groups = readFile();
    Group* g = findGroup(groups, a.id);
    if (!g) {
        groups.append(Group{a.id, {}});
        g = &groups.last();
    }
    g->set(QStringLiteral("name"), a.name);
    g->set(QStringLiteral("connection"), a.connectionString);
    g->set(QStringLiteral("setuptype"), a.setupType);
    g->set(QStringLiteral("closed"), a.closed ? QStringLiteral("1") : QStringLiteral("0"));
    writeFile(groups);
}

void addAccount(const QString& id, const QString& name, const QString& connectionString) {
    Account a;
    a.id = id;
    a.name = name;
    a.connectionString = connectionString;
    addAccount(a);
}

bool removeAccount(const QString& id) {
    if (!validId(id)) return false;
    QList<Group> groups = readFile();
    const qsizetype before = groups.size();
    groups.removeIf([&](const Group& g) { return !g.name.isEmpty() && g.name == id; });
    if (groups.size() == before) return false;
    writeFile(groups);
    return true;
}

QVariant setting(const QString& key, const QVariant& defaultValue) {
    for (const Group& g : readFile()) {
        if (g.name != kLedgerGroup) continue;
        for (const Line& l : g.lines)
            if (!l.key.isEmpty() && l.key.compare(key, Qt::CaseInsensitive) == 0) return l.value;
    }
    return defaultValue;
}

void setSetting(const QString& key, const QVariant& value) {
    QList<Group> groups = readFile();
    Group* g = findGroup(groups, kLedgerGroup);
    if (!g) {
        groups.append(Group{kLedgerGroup, {}});
        g = &groups.last();
    }
    const QString text = value.toString();
    if (text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r')))
        refuse(QStringLiteral("A setting of the ledger may not contain line breaks."));
    g->set(key, text);
    writeFile(groups);
}

QString removeItems(const QString& connectionString, const QStringList& keys) {
    QStringList kept;
    for (const QString& item : connectionString.split(QLatin1Char(';'), Qt::SkipEmptyParts))
        if (!keyIn(keyOf(item), keys)) kept.append(item);
    return kept.join(QLatin1Char(';'));
}

QString itemValue(const QString& connectionString, const QStringList& keys) {
    for (const QString& item : connectionString.split(QLatin1Char(';'), Qt::SkipEmptyParts))
        if (keyIn(keyOf(item), keys) && item.contains(QLatin1Char('=')))
            return item.section(QLatin1Char('='), 1).trimmed();
    return QString();
}

QString setItem(const QString& connectionString, const QStringList& keys, const QString& value) {
    QStringList items = connectionString.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (QString& item : items) {
        if (keyIn(keyOf(item), keys)) {
            item = keyOf(item) + QLatin1Char('=') + value;
            return items.join(QLatin1Char(';'));
        }
    }
    items.append(keys.first() + QLatin1Char('=') + value);
    return items.join(QLatin1Char(';'));
}

}  // namespace ledger::catalog
