#include "ledger/catalog.h"

#include "host/database.h"
#include "host/failure.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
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

std::unique_ptr<QSettings> open() {
    const QString file = path();
    QDir().mkpath(QFileInfo(file).absolutePath());
    return std::make_unique<QSettings>(file, QSettings::IniFormat);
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
    if (!QFileInfo::exists(path())) return out;
    QSettings s(path(), QSettings::IniFormat);
    for (const QString& group : s.childGroups()) {
        if (!validId(group)) continue;
        s.beginGroup(group);
        Account a;
        a.id = group;
        a.name = s.value(QStringLiteral("name")).toString();
        a.connectionString = removeItems(s.value(QStringLiteral("connection")).toString(), kPasswordKeys);
        a.setupType = s.value(QStringLiteral("setuptype"), a.setupType).toString();
        a.closed = s.value(QStringLiteral("closed"), false).toBool();
        s.endGroup();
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
    Account a = account;
    a.connectionString = removeItems(account.connectionString, kPasswordKeys).trimmed();
    if (a.connectionString.isEmpty())
        refuse(QStringLiteral("The account %1 needs a connection string.").arg(account.id));
    if (a.connectionString.contains(QLatin1Char('}')) || a.connectionString.contains(QLatin1Char('{')))
        refuse(QStringLiteral("The connection string of account %1 contains a brace; a property string cannot "
                              "carry it. Name an ODBC driver without braces.")
                   .arg(account.id));
    host::parseConnectionString(a.connectionString);  // an unknown form fails here, clearly
    auto s = open();
    s->beginGroup(a.id);
    s->remove(QString());
    s->setValue(QStringLiteral("name"), a.name);
    s->setValue(QStringLiteral("connection"), a.connectionString);
    s->setValue(QStringLiteral("setuptype"), a.setupType);
    s->setValue(QStringLiteral("closed"), a.closed ? 1 : 0);
    s->endGroup();
    s->sync();
    if (s->status() != QSettings::NoError) refuse(QStringLiteral("The account catalog %1 cannot be written.").arg(path()));
}

void addAccount(const QString& id, const QString& name, const QString& connectionString) {
    Account a;
    a.id = id;
    a.name = name;
    a.connectionString = connectionString;
    addAccount(a);
}

bool removeAccount(const QString& id) {
    if (!validId(id) || !QFileInfo::exists(path())) return false;
    auto s = open();
    if (!s->childGroups().contains(id)) return false;
    s->remove(id);
    s->sync();
    return true;
}

QVariant setting(const QString& key, const QVariant& defaultValue) {
    if (!QFileInfo::exists(path())) return defaultValue;
    QSettings s(path(), QSettings::IniFormat);
    return s.value(kLedgerGroup + QLatin1Char('/') + key, defaultValue);
}

void setSetting(const QString& key, const QVariant& value) {
    auto s = open();
    s->setValue(kLedgerGroup + QLatin1Char('/') + key, value);
    s->sync();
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
