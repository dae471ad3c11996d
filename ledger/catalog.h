#pragma once
// The ledger's account catalog: the companies a user can log in to. It is a
// settings file of the ledger, ~/.config/ledger/accounts.ini (the XDG config
// folder), or the file that LEDGER_ACCOUNTS names. Each company is a group:
//
//   [ledger]
//   CanChangeMtsServer=1                 may the login change a company's server
//
//   [demo]                               the account id (letters, digits, '.', '_', '-')
//   name=Demo Company                    shown in the login, AcctName of the login
//   connection=Provider=SQLite;Data Source=/home/me/demo.db
//   setuptype=Standard                   optional; Setuptype of the property string
//   closed=0                             optional; AcctClosed of the property string
//
// A value is the rest of its line (no quoting needed; one pair of enclosing
// double quotes is dropped); lines beginning with '#' or ';' are comments.
// The file is UTF-8. A rewrite writes anew only the lines it changes or adds;
// every other line keeps its bytes (a name in another encoding, a Windows line
// end), and the file is replaced at once (a new file beside it, synced and
// renamed over it, with the old mode). A catalog that is a link keeps it: its
// target is written (even one not there yet). Writers take turns, each holding
// an exclusive lock (flock) of the target's folder from its read to its
// replace, so parallel registrations lose no company. A catalog that is there
// but cannot be read in full, or is not a regular file (a FIFO, a folder), is a
// failure of every call, never an empty catalog.
//
// A connection string never holds a password: the login asks for it, and the
// database server checks it. No connection string may contain '}', since the
// property string cuts the connection string at the first '}'.

#include <QList>
#include <QString>
#include <QVariant>
#include <optional>

namespace ledger::catalog {

struct Account {
    QString id;
    QString name;
    QString connectionString;  // without password items
    QString setupType = QStringLiteral("Standard");
    bool closed = false;

    // A company on a database server (its password is checked there); false
    // for an SQLite file.
    bool isServer() const;
    // The server item of a server company's connection string (Server= of
    // ODBC, Data Source= of SQL Server providers); empty for an SQLite file.
    QString server() const;
};

// The catalog file in use.
QString path();

// The companies, ordered by id. A missing file gives none; one that cannot be
// read raises BadAccount.
QList<Account> accounts();
std::optional<Account> find(const QString& id);

// Raises the failure a change of the catalog would meet now: a catalog that
// cannot be read, is not a regular file, or whose folder cannot take its new
// file (a read-only file system, say). For a caller that makes something the
// catalog is then to name.
void checkWritable();

// Adds a company, or replaces the one with the same id. Password items of the
// connection string are dropped. Raises a clear failure for an id of other
// characters, an empty name or connection string, a name with ';', '{' or '}',
// a line break anywhere, or a connection string with a brace or with a form
// the database client does not know.
void addAccount(const Account& account);
void addAccount(const QString& id, const QString& name, const QString& connectionString);
// True when a company with that id was there.
bool removeAccount(const QString& id);

// Settings of the ledger kept in the [ledger] group of the same file.
QVariant setting(const QString& key, const QVariant& defaultValue = QVariant());
void setSetting(const QString& key, const QVariant& value);

// Failure number of the catalog's refusals.
inline constexpr int32_t BadAccount = -2147221504 + 0x1101;

// Connection-string helpers shared with the login.
// Removes the items named `keys` (letter case not counting).
QString removeItems(const QString& connectionString, const QStringList& keys);
// The value of the first item named one of `keys`, or empty.
QString itemValue(const QString& connectionString, const QStringList& keys);
// Replaces the value of the first item named one of `keys`, or appends
// `keys.first()=value` when there is none.
QString setItem(const QString& connectionString, const QStringList& keys, const QString& value);

}  // namespace ledger::catalog
