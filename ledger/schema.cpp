/*
 * Creates a company's tables and indexes, writes rows of its operation log and compares its
 * balances with its posted entries. createSchema sends its statements one by one through execSql,
 * in an order where a table precedes its indexes. checkInvariant relies on what those tables
 * promise: whole-number amounts, and one balance row at most for a key. None of the functions
 * begins or commits a transaction, so their work belongs to whatever transaction the caller has
 * open on the connection.
 */
#include "ledger/schema.h"

#include "host/failure.h"
#include "host/statement.h"
#include "host/textfit.h"

#include <QDateTime>

namespace ledger {

namespace {
const QString kSource = QStringLiteral("ledger.Schema");
}

QString sqliteConnectionString(const QString& path) {
    // A ';' separates the parts of a connection string, and a '}' would end it early once it
    // stands between braces in the login property string (parsePropsString in ledger/session.cpp
    // cuts at the first one).
    if (path.contains(QLatin1Char(';')) || path.contains(QLatin1Char('{')) || path.contains(QLatin1Char('}')))
        host::raise(host::fail::InvalidCall, kSource,
                    QStringLiteral("A company file's path may not contain ';', '{' or '}'."));
    return QStringLiteral("Provider=SQLite;Data Source=") + path;
}

void writeLogRow(host::Connection& connection, int32_t userId, const QString& function, const QString& description,
                 const QString& machine, const QString& source) {
    host::Statement log(connection, source);
    log.prepare(
        QStringLiteral("INSERT INTO t_log (FDate, FUserID, FFunctionID, FDescription, FMachineName) "
                       "VALUES (?, ?, ?, ?, ?)"));
    // The values are bound in the order of the column list above. The time is this machine's local
    // clock, not the database server's.
    log.bind(connection.dialect().timestampValue(QDateTime::currentDateTime()));
    log.bind(userId);
    // Bound uncut, unlike the two texts below, so it must fit the 40 characters of FFunctionID;
    // PostgreSQL refuses a longer one.
    log.bind(function);
    // The limits 1000 here and 100 below repeat the widths of FDescription and FMachineName in
    // createSchema; change them together.
    log.bind(host::fitColumn(description, 1000, connection.backend()));
    log.bind(machine.left(100));
    log.execute();
}

// For statements whose rows nobody reads: the Statement ends with this function. There is no place
// for bound values, so the SQL must be complete as given.
void execSql(host::Connection& connection, const QString& sql, const QString& source) {
    host::Statement q(connection, source);
    q.execute(sql);
}

void createSchema(host::Connection& connection) {
    const host::Dialect& dialect = connection.dialect();
    const QString timestamp = dialect.timestampType();
    const QString date = dialect.dateType();
    // Amounts are whole cents, 12.34 being kept as 1234, so sums carry no rounding and
    // checkInvariant can compare them with a plain <>.
    const QString money = QStringLiteral("BIGINT");
    // Entries are read by voucher: where the database can, they are kept in voucher order.
    const QString clustered = dialect.clusteredTable();

    // These run ahead of the first CREATE TABLE and, like the rest, stop the whole creation when
    // one fails.
    for (const QString& before : dialect.beforeSchema()) execSql(connection, before, kSource);

    // Nothing here says IF NOT EXISTS, so a second run on the same database fails. No foreign keys
    // are declared either: the database itself does not stop an entry from naming a voucher or
    // account that is absent. The two voucher indexes mirror UnpostSelection::conditions(), which
    // leaves out FPeriod for the adjusting period. The partial index has to keep its name and its
    // condition FWrittenOff = 1, because writtenOffCondition() looks it up by that name and
    // queries with the same condition; under another name it would go unused as a hint.
    const QStringList statements = {
        QStringLiteral("CREATE TABLE t_SystemProfile (FCategory VARCHAR(30) NOT NULL, FKey VARCHAR(100) NOT NULL, "
                       "FValue VARCHAR(255))"),
        QStringLiteral("CREATE INDEX ix_SystemProfile_Key ON t_SystemProfile (FKey, FCategory)"),
        QStringLiteral("CREATE TABLE t_ObjectAccessType (FObjectType INTEGER NOT NULL, FObjectID INTEGER NOT NULL, "
                       "FIndex INTEGER NOT NULL, FAccessMask INTEGER, FAccessUse INTEGER, FName VARCHAR(80), "
                       "FDescription VARCHAR(255), FName_cht VARCHAR(80), FName_en VARCHAR(80), "
                       "FDescription_cht VARCHAR(255), FDescription_en VARCHAR(255))"),
        QStringLiteral("CREATE INDEX ix_ObjectAccessType_Key ON t_ObjectAccessType (FObjectType, FObjectID, FIndex)"),
        QStringLiteral("CREATE TABLE t_log (FDate %1 NOT NULL, FUserID INTEGER NOT NULL, FFunctionID VARCHAR(40), "
                       "FDescription VARCHAR(1000), FMachineName VARCHAR(100))")
            .arg(timestamp),
        QStringLiteral("CREATE INDEX ix_log_Date ON t_log (FDate)"),
        QStringLiteral("CREATE TABLE t_User (FUserID INTEGER NOT NULL PRIMARY KEY, FName VARCHAR(80) NOT NULL UNIQUE, "
                       "FAdministrator SMALLINT NOT NULL DEFAULT 0)"),
        QStringLiteral(
            "CREATE TABLE t_VoucherGroup (FGroupID INTEGER NOT NULL PRIMARY KEY, FName VARCHAR(40) NOT NULL)"),
        QStringLiteral(
            "CREATE TABLE t_Account (FAccountID INTEGER NOT NULL PRIMARY KEY, FNumber VARCHAR(40) NOT NULL UNIQUE, "
            "FName VARCHAR(80) NOT NULL)"),
        QStringLiteral("CREATE TABLE t_Voucher (FVoucherID INTEGER NOT NULL PRIMARY KEY, FYear INTEGER NOT NULL, "
                       "FPeriod INTEGER NOT NULL, FAdjust SMALLINT NOT NULL DEFAULT 0, FGroupID INTEGER NOT NULL, "
                       "FNumber INTEGER NOT NULL, FDate %1 NOT NULL, FPosted SMALLINT NOT NULL DEFAULT 0, "
                       "FPosterID INTEGER NOT NULL DEFAULT 0, FExplanation VARCHAR(255))")
            .arg(date),
        // The de-posting run selects by these.
        QStringLiteral("CREATE INDEX ix_Voucher_Period ON t_Voucher (FYear, FPeriod, FAdjust, FPosted)"),
        QStringLiteral("CREATE INDEX ix_Voucher_Adjust ON t_Voucher (FYear, FAdjust, FPosted)"),
        QStringLiteral("CREATE TABLE t_VoucherEntry (FVoucherID INTEGER NOT NULL, FEntryID INTEGER NOT NULL, "
                       "FAccountID INTEGER NOT NULL, FDC SMALLINT NOT NULL, FAmount %1 NOT NULL, "
                       "FWrittenOff SMALLINT NOT NULL DEFAULT 0, PRIMARY KEY (FVoucherID, FEntryID))%2")
            .arg(money, clustered),
        // Entries taken into write-off processing are few: a partial index finds them.
        QStringLiteral("CREATE INDEX ix_VoucherEntry_WrittenOff ON t_VoucherEntry (FVoucherID) WHERE FWrittenOff = 1"),
        QStringLiteral("CREATE TABLE t_Balance (FAccountID INTEGER NOT NULL, FYear INTEGER NOT NULL, "
                       "FPeriod INTEGER NOT NULL, FAdjust SMALLINT NOT NULL, FDebit %1 NOT NULL DEFAULT 0, "
                       "FCredit %1 NOT NULL DEFAULT 0, PRIMARY KEY (FAccountID, FYear, FPeriod, FAdjust))%2")
            .arg(money, clustered),
    };
    for (const QString& s : statements) execSql(connection, s, kSource);
}

QStringList checkInvariant(host::Connection& connection) {
    // The sums of the posted entries side by side with t_Balance, both ways.
    const QString sums = QStringLiteral(
        "SELECT e.FAccountID AS a, v.FYear AS y, v.FPeriod AS p, v.FAdjust AS j, "
        "SUM(CASE WHEN e.FDC = 1 THEN e.FAmount ELSE 0 END) AS d, "
        "SUM(CASE WHEN e.FDC = 1 THEN 0 ELSE e.FAmount END) AS c "
        "FROM t_Voucher v JOIN t_VoucherEntry e ON e.FVoucherID = v.FVoucherID "
        "WHERE v.FPosted = 1 GROUP BY e.FAccountID, v.FYear, v.FPeriod, v.FAdjust");
    // The first half starts from the sums and finds absent or differing balance rows; the second
    // finds balance rows with no posted entry behind them, even those of 0/0. The last column, 1
    // or 2, tells the halves apart. The IS NULL test is needed because <> against the nulls of an
    // unmatched LEFT JOIN is not true and would hide an absent row.
    const QString sql =
        QStringLiteral(
            "SELECT s.a, s.y, s.p, s.j, s.d, s.c, b.FDebit, b.FCredit, 1 FROM (%1) s "
            "LEFT JOIN t_Balance b ON b.FAccountID = s.a AND b.FYear = s.y AND b.FPeriod = s.p AND b.FAdjust = s.j "
            "WHERE b.FAccountID IS NULL OR b.FDebit <> s.d OR b.FCredit <> s.c "
            "UNION ALL "
            "SELECT b.FAccountID, b.FYear, b.FPeriod, b.FAdjust, 0, 0, b.FDebit, b.FCredit, 2 FROM t_Balance b "
            "WHERE NOT EXISTS (SELECT 1 FROM t_Voucher v JOIN t_VoucherEntry e ON e.FVoucherID = v.FVoucherID "
            "WHERE v.FPosted = 1 AND v.FYear = b.FYear AND v.FPeriod = b.FPeriod AND v.FAdjust = b.FAdjust "
            "AND e.FAccountID = b.FAccountID)")
            .arg(sums);
    host::Statement q(connection, kSource);
    // One statement, so both halves see the same state of the data. It has no ORDER BY: the order
    // of the lines is not fixed.
    q.execute(sql);
    QStringList out;
    while (q.next()) {
        // The key holds numbers and fixed words but no '%', so the .arg() calls after it fill only
        // their own places.
        const QString key = QStringLiteral("account %1, %2.%3 adjust %4")
                                .arg(q.value(0).toLongLong())
                                .arg(q.value(1).toLongLong())
                                .arg(q.value(2).toLongLong())
                                .arg(q.value(3).toLongLong());
        // FDebit is NOT NULL, so a null in column 6 can only mean that the join found no row.
        // Example: posted debits of 300 and 200 against an FDebit of 400, with no credits, come
        // from half 1 with column 6 filled and end as "balance 400/0, posted entries 500/0".
        if (q.value(8).toInt() == 2)
            out << QStringLiteral("%1: balance row %2/%3 without posted entries")
                       .arg(key)
                       .arg(q.value(6).toLongLong())
                       .arg(q.value(7).toLongLong());
        else if (q.value(6).isNull())
            out << QStringLiteral("%1: posted entries %2/%3 without a balance row")
                       .arg(key)
                       .arg(q.value(4).toLongLong())
                       .arg(q.value(5).toLongLong());
        else
            out << QStringLiteral("%1: balance %2/%3, posted entries %4/%5")
                       .arg(key)
                       .arg(q.value(6).toLongLong())
                       .arg(q.value(7).toLongLong())
                       .arg(q.value(4).toLongLong())
                       .arg(q.value(5).toLongLong());
    }
    return out;
}

}  // namespace ledger
