/*
 * Keeps the journal of de-posting runs: a row for the run, a row for each selected voucher with
 * its outcome and a fingerprint of its entries, and the voucher group names of that moment.
 * Recording goes from startRun() through the voucher rows to endRun(), inside the caller's
 * transaction. On SQLite JournalWriter works out the fingerprints here; other backends do it in
 * one INSERT from a SELECT, so both must calculate alike. The journalsql part supplies the
 * statements that differ by backend and forEachRow(), through which the stored vouchers are read
 * back in report order.
 */
#include "ledger/journal.h"

#include "host/failure.h"
#include "host/recordset.h"
#include "host/statement.h"
#include "host/textfit.h"
#include "ledger/journalsql.h"
#include "ledger/packedrows.h"
#include "ledger/unpostrows.h"

#include <QVariant>

#include <sqlite3.h>

#include <algorithm>
#include <optional>

namespace ledger {

namespace journalsql {

namespace {
// A prime below 2^30, and a constant that keeps the account's part off 0.
constexpr qint64 kPrime = 1000000007;
constexpr qint64 kOffset = 12345;
}  // namespace

// entryHash() computed here; the two must give the same number for every entry.
int64_t entryHashValue(int64_t account, int64_t side, int64_t amount, int64_t writtenOff, const QString& source) {
    // The account is shifted by 4 to leave room for side and writtenOff, each 0 or 1. Account
    // 1001, side 1, amount 500, not written off: x = 4006, and (4006 + 12345) * 500 leaves
    // 8175500. Adding kPrime to the amount's remainder keeps a negative amount's factor positive,
    // and the product, near 2 * 10^18 at most, fits 64 bits.
    int64_t x = 0;
    if (__builtin_mul_overflow(account, int64_t(4), &x) || __builtin_add_overflow(x, side * 2 + writtenOff, &x))
        host::raise(host::fail::Database, source, QStringLiteral("integer overflow"));
    return (x % kPrime + kOffset) * (amount % kPrime + kPrime) % kPrime;
}

// The cast widens the account before it is multiplied by 4, which could overflow a 32-bit column.
// Any change here has to be made in entryHashValue() too, or rows written on SQLite and
// fingerprints taken in SQL stop agreeing.
QString entryHash(const QString& e) {
    return QStringLiteral(
               "(((CAST(%1.FAccountID AS BIGINT) * 4 + %1.FDC * 2 + %1.FWrittenOff) % %2 + %3) * "
               "(%1.FAmount % %2 + %2) % %2)")
        .arg(e)
        .arg(kPrime)
        .arg(kOffset);
}

// Gives entry count, debit, credit and hash sum, in the order of the columns FEntries, FDebit,
// FCredit, FHash. Hashes are added up, so the order in which entries are read does not matter. A
// voucher without entries, seen through a LEFT JOIN, yields four zeros, because COUNT skips the
// null FEntryID and COALESCE replaces the null sums.
QString fingerprint(const QString& e, bool named) {
    const auto as = [named](const char* name) {
        return named ? QStringLiteral(" AS ") + QLatin1String(name) : QString();
    };
    return QStringLiteral(
               "COUNT(%1.FEntryID)%3, COALESCE(SUM(CASE WHEN %1.FDC = 1 THEN %1.FAmount ELSE 0 END), 0)%4, "
               "COALESCE(SUM(CASE WHEN %1.FDC = 1 THEN 0 ELSE %1.FAmount END), 0)%5, COALESCE(SUM(%2), 0)%6")
        .arg(e, entryHash(e), as("n"), as("d"), as("c"), as("h"));
}

// Holds aggregates, so it belongs in a HAVING clause, with the columns of j among the grouped
// ones. Its expressions repeat those of fingerprint(); if one side changes alone, unchanged
// vouchers compare as changed.
QString fingerprintEquals(const QString& e, const QString& j) {
    return QStringLiteral(
               "COUNT(%1.FEntryID) = %2.FEntries AND COALESCE(SUM(CASE WHEN %1.FDC = 1 THEN %1.FAmount ELSE 0 END), "
               "0) = %2.FDebit AND COALESCE(SUM(CASE WHEN %1.FDC = 1 THEN 0 ELSE %1.FAmount END), 0) = %2.FCredit "
               "AND COALESCE(SUM(%3), 0) = %2.FHash")
        .arg(e, j, entryHash(e));
}

// One written-off entry is enough to give 1; a voucher with none, or with no entries at all, gives
// 0. recordRun() stores this as FOutcome, where 1 means that the run keeps the voucher posted.
QString writtenOff(const QString& e) {
    return QStringLiteral("COALESCE(MAX(CASE WHEN %1.FWrittenOff = 1 THEN 1 ELSE 0 END), 0)").arg(e);
}

// On SQL Server a VARCHAR is tied to a code page, so names in other scripts need NVARCHAR.
QString Forms::text(int n) const {
    return backend == host::Backend::SqlServer ? QStringLiteral("NVARCHAR(%1)").arg(n)
                                               : QStringLiteral("VARCHAR(%1)").arg(n);
}

QString Forms::timestamp(const host::Dialect& dialect) const {
    return backend == host::Backend::SqlServer ? QStringLiteral("DATETIME2(0)") : dialect.timestampType();
}

// SQL Server has no IF NOT EXISTS for tables, so the check by OBJECT_ID takes its place. Either
// form leaves an existing table untouched, whatever its columns are.
QString Forms::createIfMissing(const QString& name, const QString& definition) const {
    if (backend == host::Backend::SqlServer)
        return QStringLiteral("IF OBJECT_ID(N'%1', N'U') IS NULL CREATE TABLE %1 %2").arg(name, definition);
    return QStringLiteral("CREATE TABLE IF NOT EXISTS %1 %2").arg(name, definition);
}

// Two sessions that create the same table at once can collide even with IF NOT EXISTS, so they
// queue on a lock. It is released when the transaction ends, so the caller has to be in one. An
// empty text means that the backend has no such step.
QString Forms::serializeCreation() const {
    switch (backend) {
    case host::Backend::PostgreSQL:
        // A lock of the transaction, in the two-number key space (the
        // function lock uses the one-number space).
        return QStringLiteral("SELECT pg_advisory_xact_lock(7406, 1)");
    case host::Backend::SqlServer:
        // sp_getapplock reports a refused lock by a negative return value and not by an error, so
        // the batch raises one itself.
        return QStringLiteral(
            "DECLARE @r int; EXEC @r = sp_getapplock @Resource = N'ledger.journal', @LockMode = 'Exclusive', "
            "@LockOwner = 'Transaction'; IF @r < 0 RAISERROR('The journal of runs could not be made.', 16, 1)");
    default: return QString();
    }
}

// The source must give FVoucherID and the value column, with one row per voucher: with two, the
// row that wins is undefined. The condition may use the aliases u and s. The column is passed
// without an alias, as SET in the second form accepts no qualified name.
QString Forms::updateFrom(const QString& target, const QString& column, const QString& value, const QString& source,
                          const QString& where) const {
    if (backend == host::Backend::SqlServer)
        return QStringLiteral("UPDATE u SET %2 = s.%3 FROM %1 u JOIN (%4) s ON s.FVoucherID = u.FVoucherID WHERE %5")
            .arg(target, column, value, source, where);
    return QStringLiteral("UPDATE %1 AS u SET %2 = s.%3 FROM (%4) s WHERE s.FVoucherID = u.FVoucherID AND %5")
        .arg(target, column, value, source, where);
}

// Adds sums to existing balances and inserts the missing ones: a debit of 500 with a sum of -200
// becomes 300. The sums need the six columns in the listed order and one row per account, year,
// period and adjust, since neither form may touch a row twice. HOLDLOCK stops another session from
// inserting a key between the check and the insert.
QString Forms::addToBalances(const QString& sums, const QString& orderBy) const {
    if (backend == host::Backend::SqlServer)
        return QStringLiteral(
                   "MERGE t_Balance WITH (HOLDLOCK) AS b USING (%1) AS s (FAccountID, FYear, FPeriod, FAdjust, "
                   "FDebit, FCredit) ON b.FAccountID = s.FAccountID AND b.FYear = s.FYear AND b.FPeriod = s.FPeriod "
                   "AND b.FAdjust = s.FAdjust WHEN MATCHED THEN UPDATE SET FDebit = b.FDebit + s.FDebit, "
                   "FCredit = b.FCredit + s.FCredit WHEN NOT MATCHED THEN INSERT (FAccountID, FYear, FPeriod, "
                   "FAdjust, FDebit, FCredit) VALUES (s.FAccountID, s.FYear, s.FPeriod, s.FAdjust, s.FDebit, "
                   "s.FCredit);")
            .arg(sums);
    // Sorted sums make sessions lock the balance rows in the same order, so two of them do not end
    // up waiting for each other.
    return QStringLiteral(
               "INSERT INTO t_Balance (FAccountID, FYear, FPeriod, FAdjust, FDebit, FCredit) %1 ORDER BY %2 "
               "ON CONFLICT (FAccountID, FYear, FPeriod, FAdjust) DO UPDATE SET "
               "FDebit = t_Balance.FDebit + excluded.FDebit, FCredit = t_Balance.FCredit + excluded.FCredit")
        .arg(sums, orderBy);
}

Forms formsFor(host::Backend backend) { return Forms{backend}; }

namespace {

// The rows of one packed value, and the packed values a fetch of the cursor takes.
constexpr int kSliceRows = 4096;
// Four slices of 4096 bring up to 16384 rows per round trip and bound what is held in memory at a
// time.
constexpr int kSlicesAFetch = 4;
// The name is fixed, so a row callback must not start another forEachRow() on the same PostgreSQL
// connection while this cursor is open.
const QString kRowCursor = QStringLiteral("gl_journal_rows");

[[noreturn]] void raiseMisread(const QString& source) {
    host::raise(host::fail::Database, source, QStringLiteral("The journal's rows were misread."));
}

// The cursor of the rows, closed on every way out.
class RowCursor {
public:
    RowCursor(host::Connection& c, const QString& select, const QString& source) : q_(c, source) {
        q_.execute(QStringLiteral("DECLARE %1 NO SCROLL CURSOR FOR %2").arg(kRowCursor, select));
        open_ = true;
    }
    // Reached with open_ set when an exception is passing through. A throw from here would end the
    // process, and after a failed statement PostgreSQL refuses the CLOSE too, so its result is
    // ignored.
    ~RowCursor() {
        if (open_) q_.tryExecute(QStringLiteral("CLOSE ") + kRowCursor);
    }
    RowCursor(const RowCursor&) = delete;
    RowCursor& operator=(const RowCursor&) = delete;
    host::Statement& statement() { return q_; }
    // open_ is cleared first so that the destructor does not repeat a CLOSE that failed; here the
    // failure reaches the caller.
    void close() {
        open_ = false;
        q_.execute(QStringLiteral("CLOSE ") + kRowCursor);
    }

private:
    host::Statement q_;
    bool open_ = false;
};

}  // namespace

// Reads a query of 32-bit integer columns in the given order and calls row once for each. The
// array passed to row is reused, so the callback has to copy what it keeps. If reading fails
// midway, earlier rows have been delivered already and the caller must drop them.
void forEachRow(host::Connection& c, const QString& select, int columns, std::initializer_list<int> order,
                const std::function<void(const int32_t*)>& row, const QString& source) {
    // The row buffer below has kMaxRowColumns places; a wider row would be written past its end.
    if (columns < 1 || columns > kMaxRowColumns)
        host::raise(host::fail::InvalidCall, source,
                    QStringLiteral("A row of the journal has 1 to %1 columns.").arg(kMaxRowColumns));
    QStringList positions, names, sorted, texts;
    for (int i = 0; i < columns; ++i) {
        names << QStringLiteral("c%1").arg(i);
        // Eleven characters hold the longest 32-bit value, -2147483648 with its sign.
        texts << QStringLiteral("CAST(r.c%1 AS VARCHAR(11))").arg(i);
    }
    // Order counts columns from 0 and SQL positions count from 1: {1, 2, 3, 0} becomes "2, 3, 4,
    // 1", or c1, c2, c3, c0 where names are used. At least one column is needed, or ORDER BY would
    // stand without a term.
    for (const int i : order) {
        if (i < 0 || i >= columns) host::raise(host::fail::InvalidCall, source, QStringLiteral("No such column."));
        positions << QString::number(i + 1);
        sorted << names[i];
    }
    int32_t f[kMaxRowColumns];
    if (sqlite3* const lite = c.sqliteHandle()) {
        host::SqliteStatement q(
            lite, QStringLiteral("SELECT * FROM (%1) s ORDER BY %2").arg(select, positions.join(QStringLiteral(", "))),
            source);
        while (q.step()) {
            for (int i = 0; i < columns; ++i) f[i] = q.intValue(i);
            row(f);
        }
        return;
    }
    if (c.backend() == host::Backend::PostgreSQL) {
        // A cursor lives in a transaction: the caller's, or a read of its own.
        std::optional<host::Transaction> own;
        // Declared before the cursor and so destroyed after it: the CLOSE still runs inside this
        // transaction.
        if (!c.inTransaction()) own.emplace(c, host::Connection::Access::Read);
        // Rows are numbered from 0 and grouped by n / 4096, so rows 0 to 4095 form the first slice
        // and row 4096 opens the second. Each slice arrives as its row count and one text with
        // commas between columns and semicolons between rows, which saves the cost of a result row
        // for every voucher.
        RowCursor cursor(c,
                         QStringLiteral("SELECT COUNT(*), string_agg(%1, ';' ORDER BY r.n) FROM (SELECT s.*, "
                                        "row_number() OVER (ORDER BY %2) - 1 AS n FROM (%3) s (%4)) r GROUP BY "
                                        "r.n / %5 ORDER BY r.n / %5")
                             .arg(texts.join(QStringLiteral(" || ',' || ")), sorted.join(QStringLiteral(", ")), select,
                                  names.join(QStringLiteral(", ")))
                             .arg(kSliceRows),
                         source);
        host::Statement& q = cursor.statement();
        for (;;) {
            q.execute(QStringLiteral("FETCH FORWARD %1 FROM %2").arg(kSlicesAFetch).arg(kRowCursor));
            int fetched = 0;
            while (q.next()) {
                ++fetched;
                const auto misread = [&source] { raiseMisread(source); };
                // The server's count guards the unpacking. A null in a column makes its whole row
                // null, string_agg leaves that row out, and the counts differ; queries therefore
                // have to replace nulls themselves.
                if (forPackedRows(q.value(1).toString(), columns, QLatin1Char(';'), row, misread) !=
                    q.value(0).toLongLong())
                    misread();
            }
            q.finish();
            // A short fetch marks the end. 10000 rows make 3 slices and end after one fetch;
            // exactly 4 slices need a second fetch, which returns nothing.
            if (fetched < kSlicesAFetch) break;
        }
        cursor.close();
        return;
    }
    host::Statement q(c, source);
    q.execute(QStringLiteral("SELECT * FROM (%1) s ORDER BY %2").arg(select, positions.join(QStringLiteral(", "))));
    while (q.next()) {
        for (int i = 0; i < columns; ++i) {
            bool ok = false;
            const qlonglong v = q.value(i).toLongLong(&ok);
            // A value outside 32 bits, such as 2147483648, raises instead of being cut to a wrong
            // number.
            if (!ok || v < INT32_MIN || v > INT32_MAX) raiseMisread(source);
            f[i] = int32_t(v);
        }
        row(f);
    }
}

}  // namespace journalsql

namespace {

using namespace journalsql;

const QString kSource = QStringLiteral("ledger.Journal");
// The length of a text in characters (code points), as the columns count them.
qsizetype characters(const QString& s) {
    // A surrogate pair is two units of a QString but one character, so its second half is skipped.
    // A surrogate without its partner still counts as one.
    qsizetype n = 0;
    for (qsizetype i = 0; i < s.size(); ++i)
        if (!(s[i].isLowSurrogate() && i > 0 && s[i - 1].isHighSurrogate())) ++n;
    return n;
}

// The value may come as a date-time or as text. For text, 19 characters reach exactly to the
// seconds, so fractions and a zone are dropped, and the blank becomes the T that the ISO format
// expects. Null gives an invalid QDateTime.
QDateTime timeOf(const QVariant& v) {
    if (v.isNull()) return {};
    if (v.metaType().id() == QMetaType::QDateTime) return v.toDateTime();
    return QDateTime::fromString(v.toString().left(19).replace(QLatin1Char(' '), QLatin1Char('T')), Qt::ISODate);
}

// Reads by position, so the indexes must follow kRunColumns; a column inserted in the middle of
// that list shifts all those after it.
RunInfo runFrom(const host::Statement& q) {
    RunInfo r;
    r.run = q.value(0).toInt();
    r.date = timeOf(q.value(1));
    r.userId = q.value(2).toInt();
    r.userName = q.value(3).toString();
    r.machine = q.value(4).toString();
    r.year = q.value(5).toInt();
    r.period = q.value(6).toInt();
    r.adjust = q.value(7).toInt() != 0;
    r.selection = q.value(8).toString();
    r.reason = q.value(9).toString();
    r.deposted = q.value(10).toInt();
    r.kept = q.value(11).toInt();
    // Null until the run is re-posted; r.reposted then keeps its initial value, and the user id
    // after it reads as 0.
    if (!q.value(12).isNull()) r.reposted = timeOf(q.value(12));
    r.repostUserId = q.value(13).toInt();
    return r;
}

const QString kRunColumns = QStringLiteral(
    "FRunID, FDate, FUserID, FUserName, FMachineName, FYear, FPeriod, FAdjust, FSelection, FReason, FDeposted, "
    "FKept, FReposted, FRepostUserID");

}  // namespace

// All three tables have to exist. A journal with one missing counts as absent, and ensureJournal()
// then adds what is lacking.
bool hasJournal(host::Connection& c) {
    host::Statement q(c, kSource);
    q.execute(c.dialect().countTables(QStringLiteral("'t_unpostrun', 't_unpostrunvoucher', 't_unpostrungroup'")));
    return q.next() && q.value(0).toInt() == 3;
}

void ensureJournal(host::Connection& c) {
    if (hasJournal(c)) return;
    const Forms f = formsFor(c.backend());
    const host::Dialect& d = c.dialect();
    host::Statement q(c, kSource);
    // Another session may have made the tables between the check above and the moment the lock is
    // granted; the conditional creations that follow then do nothing.
    if (const QString serialize = f.serializeCreation(); !serialize.isEmpty()) q.execute(serialize);
    const QString clustered = d.clusteredTable();
    q.execute(f.createIfMissing(
        kRuns,
        QStringLiteral("(FRunID INTEGER NOT NULL PRIMARY KEY, FDate %1 NOT NULL, FUserID INTEGER NOT NULL, "
                       "FUserName %2, FMachineName %3, FYear INTEGER NOT NULL, FPeriod INTEGER NOT NULL, "
                       "FAdjust SMALLINT NOT NULL, FSelection %4, FReason %5, FDeposted INTEGER NOT NULL, "
                       "FKept INTEGER NOT NULL, FReposted %1 NULL, FRepostUserID INTEGER NULL)")
            .arg(f.timestamp(d), f.text(80), f.text(100), f.text(kRunSelectionLength), f.text(kRunReasonLength))));
    // FOutcome is 0 for a de-posted voucher and 1 for a kept one. FRepost stays null until a
    // re-posting outcome is stored.
    q.execute(f.createIfMissing(
        kVouchers, QStringLiteral("(FRunID INTEGER NOT NULL, FVoucherID INTEGER NOT NULL, FOutcome SMALLINT NOT NULL, "
                                  "FPosterID INTEGER NOT NULL, FGroupID INTEGER NOT NULL, FNumber INTEGER NOT NULL, "
                                  "FPeriod INTEGER NOT NULL, FEntries INTEGER NOT NULL, FDebit BIGINT NOT NULL, "
                                  "FCredit BIGINT NOT NULL, FHash BIGINT NOT NULL, FRepost SMALLINT NULL, "
                                  "PRIMARY KEY (FRunID, FVoucherID))%1")
                       .arg(clustered)));
    q.execute(f.createIfMissing(kGroups, QStringLiteral("(FRunID INTEGER NOT NULL, FGroupID INTEGER NOT NULL, "
                                                        "FName %1, PRIMARY KEY (FRunID, FGroupID))%2")
                                             .arg(f.text(40), clustered)));
}

namespace {

// The start of recording run `r`, inside the caller's write transaction: the
// record checked, the journal's tables made, the run's number.
int32_t startRun(host::Connection& c, const RunRecord& r) {
    if (!c.inTransaction())
        host::raise(host::fail::InvalidCall, kSource, QStringLiteral("A run is recorded inside its transaction."));
    // An overlong reason or selection is refused, not shortened, and before any table is made.
    // User and machine names are fitted to their columns in endRun() instead.
    if (characters(r.reason) > kRunReasonLength)
        host::raise(host::fail::InvalidCall, kSource,
                    QStringLiteral("A run's reason has at most %1 characters.").arg(kRunReasonLength));
    if (characters(r.selection) > kRunSelectionLength)
        host::raise(host::fail::InvalidCall, kSource,
                    QStringLiteral("A run's selection has at most %1 characters.").arg(kRunSelectionLength));
    ensureJournal(c);
    host::Statement q(c, kSource);
    // The first run gets 1. The number is based on the run rows alone, and that row is written
    // last, by endRun(); a run that ends without one leaves its number to the next.
    q.execute(QStringLiteral("SELECT COALESCE(MAX(FRunID), 0) + 1 FROM ") + kRuns);
    if (!q.next()) q.fail();
    return q.value(0).toInt();
}

// The end of recording run `run` once its voucher rows are written: the
// run's row and the names of the voucher groups, or, when it de-posts
// nothing, no run at all.
RecordedRun endRun(host::Connection& c, const RunRecord& r, int32_t run, int32_t selected, int32_t kept) {
    host::Statement q(c, kSource);
    // With 12 selected and 2 kept, 10 are de-posted. With 5 selected and 5 kept the result is 0:
    // the five voucher rows are deleted and run 0 is returned. Left in place, they would be taken
    // for rows of the next run, which gets the same number.
    const int32_t deposted = selected - kept;
    if (deposted == 0) {
        // A run that de-posts nothing is no run of the journal.
        if (selected > 0) q.execute(QStringLiteral("DELETE FROM %1 WHERE FRunID = %2").arg(kVouchers).arg(run));
        return {0, 0, kept};
    }

    q.prepare(QStringLiteral("INSERT INTO %1 (FRunID, FDate, FUserID, FUserName, FMachineName, FYear, FPeriod, "
                             "FAdjust, FSelection, FReason, FDeposted, FKept) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                             "?, ?)")
                  .arg(kRuns));
    q.bind(run);
    q.bind(c.dialect().timestampValue(QDateTime::currentDateTime()));
    q.bind(r.userId);
    q.bind(host::fitColumn(r.userName, 80, c.backend()));
    q.bind(host::fitColumn(r.machine, 100, c.backend()));
    q.bind(r.year);
    q.bind(r.period);
    q.bind(r.adjust ? 1 : 0);
    // An empty text is stored as null; the null carries the string type so that the parameter is
    // still bound as text.
    q.bind(r.selection.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(r.selection));
    q.bind(r.reason.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(r.reason));
    q.bind(deposted);
    q.bind(kept);
    q.execute();
    // The names of the voucher groups as they are now, so the run's report
    // reads the same later.
    q.execute(QStringLiteral("INSERT INTO %1 (FRunID, FGroupID, FName) SELECT %2, FGroupID, FName FROM "
                             "t_VoucherGroup")
                  .arg(kGroups)
                  .arg(run));
    return {run, deposted, kept};
}

// The columns of a voucher row as the writer binds them (the run's number
// is a constant of its statements), and how many rows one statement takes.
const QString kVoucherColumns = QStringLiteral(
    "FRunID, FVoucherID, FOutcome, FPosterID, FGroupID, FNumber, FPeriod, FEntries, FDebit, FCredit, FHash");
// 32 rows of 10 bound values make 320 parameters, below SQLite's traditional limit of 999 per
// statement.
constexpr std::size_t kWriterRows = 32;

}  // namespace

// A voucher not yet written. entry() adds to the last one held, so its totals are final only when
// the next voucher starts or finish() is called.
struct JournalWriter::Row {
    int32_t id = 0, group = 0, number = 0, period = 0, entries = 0;
    bool writtenOff = false;  // an entry is taken into write-off processing: the run keeps the voucher
    int64_t poster = 0, debit = 0, credit = 0, hash = 0;
};

// The calls go voucher(), then entry() for each of its entries, then the next voucher(), and
// finish() at the end. Without finish() the last rows held and the run's own row are not written.
JournalWriter::JournalWriter(host::Connection& c, const RunRecord& record) : c_(c), record_(record) {
    // Refused before the journal's tables are made.
    if (!c.sqliteHandle())
        host::raise(host::fail::InvalidCall, kSource, QStringLiteral("The journal's writer works on SQLite."));
    run_ = startRun(c, record);
    rows_.reserve(kWriterRows);
}

// Row is defined in this file, so the destructor that frees the held rows has to be compiled here
// as well.
JournalWriter::~JournalWriter() = default;

void JournalWriter::voucher(int32_t id, int64_t poster, int32_t group, int32_t number, int32_t period) {
    // Ids must rise strictly. A repeated or smaller id means that the caller's rows were not
    // sorted by voucher, and one voucher's entries could be split over two rows.
    if (selected_ > 0 && id <= lastId_)
        host::raise(host::fail::Database, kSource, QStringLiteral("The selected vouchers were misread."));
    if (rows_.size() == kWriterRows) flush();  // all complete: the next voucher has begun
    Row row;
    row.id = id;
    row.poster = poster;
    row.group = group;
    row.number = number;
    row.period = period;
    rows_.push_back(row);
    lastId_ = id;
    ++selected_;
}

void JournalWriter::entry(int64_t account, int64_t side, int64_t amount, int64_t writtenOff) {
    if (rows_.empty())
        host::raise(host::fail::Database, kSource, QStringLiteral("The selected vouchers were misread."));
    Row& p = rows_.back();
    // Every side other than 1 counts as credit, like the ELSE branch in fingerprint().
    int64_t& sum = side == 1 ? p.debit : p.credit;
    // Debit 500 on account 1001 and credit 500 on account 2001 give the hashes 8175500 and
    // 10174500, so the voucher ends with debit 500, credit 500 and hash 18350000. An overflow
    // raises, as a wrapped sum would be stored as a valid fingerprint.
    if (__builtin_add_overflow(sum, amount, &sum) ||
        __builtin_add_overflow(p.hash, entryHashValue(account, side, amount, writtenOff, kSource), &p.hash))
        host::raise(host::fail::Database, kSource, QStringLiteral("integer overflow"));
    ++p.entries;
    p.writtenOff = p.writtenOff || writtenOff == 1;
}

// The rows held go in by one statement: the writer's statement of
// kWriterRows rows (prepared once), or one of its own for the last few.
void JournalWriter::flush() {
    const std::size_t rows = rows_.size();
    if (rows == 0) return;
    std::unique_ptr<host::SqliteStatement> last;
    // A reference to the pointer, so the statement made below lands in insert_ and is reused for
    // each full batch, or in last and is freed on return.
    std::unique_ptr<host::SqliteStatement>& insert = rows == kWriterRows ? insert_ : last;
    if (!insert) {
        QString sql = QStringLiteral("INSERT INTO %1 (%2) VALUES ").arg(kVouchers, kVoucherColumns);
        const QString row = QStringLiteral("(%1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)").arg(run_);
        for (std::size_t i = 0; i < rows; ++i) sql += (i ? QStringLiteral(", ") : QString()) + row;
        insert = std::make_unique<host::SqliteStatement>(c_.sqliteHandle(), sql, kSource);
    }
    // Positions run on across the rows: 0 to 9 for the first, 10 to 19 for the second. The values
    // must follow kVoucherColumns after FRunID, which is already part of the statement's text.
    int at = 0;
    for (const Row& p : rows_) {
        for (const int64_t v : {int64_t(p.id), int64_t(p.writtenOff ? 1 : 0), p.poster, int64_t(p.group),
                                int64_t(p.number), int64_t(p.period), int64_t(p.entries), p.debit, p.credit, p.hash})
            insert->bind(at++, v);
        kept_ += p.writtenOff ? 1 : 0;
    }
    insert->step();
    if (std::size_t(insert->rowsAffected()) != rows)
        host::raise(kJournalMismatch, kSource,
                    QStringLiteral("The selected vouchers were misread; nothing was de-posted."));
    rows_.clear();
}

RecordedRun JournalWriter::finish() {
    if (finished_) host::raise(host::fail::InvalidCall, kSource, QStringLiteral("A run is recorded once."));
    // Set before the writing starts, so a finish() that failed cannot be tried again. The flush
    // has to come before endRun(), because kept_ is counted while rows are written.
    finished_ = true;
    flush();
    return endRun(c_, record_, run_, selected_, kept_);
}

// The selection is an SQL condition on t_Voucher under the alias v. Both branches leave the same
// rows behind; they differ in where the entries are added up.
RecordedRun recordRun(host::Connection& c, const RunRecord& r, const QString& selection) {
    if (c.sqliteHandle()) {
        // The transaction holds the file's write lock: nobody changes the
        // selection meanwhile. One pass over it and its entries, in the order
        // of the vouchers, feeds the writer.
        JournalWriter journal(c, r);
        host::SqliteStatement pass(c.sqliteHandle(),
                                   QStringLiteral("SELECT v.FVoucherID, v.FPosterID, v.FGroupID, v.FNumber, v.FPeriod, "
                                                  "e.FAccountID, e.FDC, e.FAmount, e.FWrittenOff FROM t_Voucher v LEFT "
                                                  "JOIN t_VoucherEntry e ON e.FVoucherID = v.FVoucherID WHERE %1 "
                                                  "ORDER BY v.FVoucherID")
                                       .arg(selection),
                                   kSource);
        int64_t last = 0;
        bool any = false;
        while (pass.step()) {
            const int64_t id = pass.int64Value(0);
            // Joined rows with the ids 7, 7, 9 start voucher 7, add its two entries and then start
            // 9. The flag any makes the first row start a voucher even if its id equals the
            // initial value of last.
            if (!any || id != last) {
                journal.voucher(int32_t(id), pass.int64Value(1), pass.intValue(2), pass.intValue(3), pass.intValue(4));
                any = true;
                last = id;
            }
            // A voucher without entries comes from the LEFT JOIN as a single row with null entry
            // columns: it is recorded, with zero totals.
            if (!pass.isNull(5))
                journal.entry(pass.int64Value(5), pass.int64Value(6), pass.int64Value(7), pass.int64Value(8));
        }
        return journal.finish();
    }

    const int32_t run = startRun(c, r);
    host::Statement q(c, kSource);
    int32_t selected = 0, kept = 0;
    // On a server the vouchers are locked first; the next statement,
    // which sees what was committed before the locks were granted, reads
    // their outcomes and entries, which nobody can change after that.
    const host::Dialect& d = c.dialect();
    // Skipped when the caller holds the locks already. Counting over the locked rows makes the
    // server visit all of them while a single number is returned.
    if (!r.selectionLocked && d.locksRows())
        q.execute(QStringLiteral("SELECT COUNT(*) FROM (SELECT v.FVoucherID FROM t_Voucher v%1 WHERE %2%3) l")
                      .arg(d.rowLockHint(), selection, d.forUpdate(QStringLiteral("v"))));
    // One row per selected voucher with its outcome, poster and
    // fingerprint, grouped by the voucher's own columns (one voucher a
    // group: no aggregate needed for them).
    q.execute(QStringLiteral("INSERT INTO %1 (FRunID, FVoucherID, FOutcome, FPosterID, FGroupID, FNumber, "
                             "FPeriod, FEntries, FDebit, FCredit, FHash) SELECT %2, v.FVoucherID, %3, "
                             "v.FPosterID, v.FGroupID, v.FNumber, v.FPeriod, %4 FROM t_Voucher v LEFT JOIN "
                             "t_VoucherEntry e ON e.FVoucherID = v.FVoucherID WHERE %5 GROUP BY v.FVoucherID, "
                             "v.FPosterID, v.FGroupID, v.FNumber, v.FPeriod")
                  .arg(kVouchers)
                  .arg(run)
                  .arg(writtenOff(QStringLiteral("e")), fingerprint(QStringLiteral("e")), selection));
    // Counted from the rows just stored, so the totals match the journal. FOutcome is 1 for a kept
    // voucher, which makes its sum the number kept; with no rows the sum is null and becomes 0.
    q.execute(QStringLiteral("SELECT COUNT(*), COALESCE(SUM(FOutcome), 0) FROM %1 WHERE FRunID = %2")
                  .arg(kVouchers)
                  .arg(run));
    if (!q.next()) q.fail();
    selected = int32_t(q.value(0).toLongLong());
    kept = int32_t(q.value(1).toLongLong());
    q.finish();
    return endRun(c, r, run, selected, kept);
}

// Meant for the moment after the vouchers' FPosted was changed and before the commit, so that a
// raise can still undo the run. It counts recorded vouchers that are gone, that should be
// de-posted but are still posted, or that should have been kept but are no longer posted. The LEFT
// JOIN is what makes deleted vouchers show up.
void checkRecordedRun(host::Connection& c, int32_t run) {
    host::Statement q(c, kSource);
    q.execute(QStringLiteral("SELECT COUNT(*) FROM %1 j LEFT JOIN t_Voucher v ON v.FVoucherID = j.FVoucherID "
                             "WHERE j.FRunID = %2 AND (v.FVoucherID IS NULL OR (j.FOutcome = 0 AND v.FPosted <> 0) "
                             "OR (j.FOutcome = 1 AND v.FPosted = 0))")
                  .arg(kVouchers)
                  .arg(run));
    if (!q.next()) q.fail();
    if (q.value(0).toLongLong() != 0)
        host::raise(kJournalMismatch, kSource,
                    QStringLiteral("Another session changed the vouchers during the de-posting; nothing was "
                                   "de-posted."));
}

std::vector<RunInfo> listRuns(host::Connection& c) {
    std::vector<RunInfo> out;
    // Without a journal the list is empty; reading does not create the tables.
    if (!hasJournal(c)) return out;
    host::Statement q(c, kSource);
    q.execute(QStringLiteral("SELECT %1 FROM %2 ORDER BY FRunID DESC").arg(kRunColumns, kRuns));
    while (q.next()) out.push_back(runFrom(q));
    return out;
}

QString repostReasonKey(RepostOutcome outcome) {
    switch (outcome) {
    case RepostOutcome::Changed: return QStringLiteral("changed");
    case RepostOutcome::Posted: return QStringLiteral("posted");
    case RepostOutcome::Gone: return QStringLiteral("gone");
    // Leaves the switch to share the last return with any number that is no enumerator, which can
    // occur because readRun() casts the stored value unchecked.
    case RepostOutcome::Reposted: break;
    }
    return QStringLiteral("reposted");
}

namespace {

[[noreturn]] void noSuchRun(int32_t run) {
    host::raise(kNoSuchRun, kSource, QStringLiteral("There is no de-posting run %1.").arg(run));
}

RunInfo readInfo(host::Connection& c, int32_t run) {
    // Without the tables the query would fail with a database error; this way the caller gets the
    // same answer as for an unknown number.
    if (!hasJournal(c)) noSuchRun(run);
    host::Statement q(c, kSource);
    q.execute(QStringLiteral("SELECT %1 FROM %2 WHERE FRunID = %3").arg(kRunColumns, kRuns).arg(run));
    if (!q.next()) noSuchRun(run);
    return runFrom(q);
}

std::map<int32_t, QString> readGroupNames(host::Connection& c, int32_t run) {
    std::map<int32_t, QString> names;
    host::Statement q(c, kSource);
    q.execute(QStringLiteral("SELECT FGroupID, FName FROM %1 WHERE FRunID = %2").arg(kGroups).arg(run));
    while (q.next()) names[q.value(0).toInt()] = q.value(1).toString();
    return names;
}

// The vouchers a run took, as its row counts them.
std::size_t runRows(const RunInfo& info) {
    // Negative counts are taken as 0 before the conversion, as -1 would turn into a huge unsigned
    // size. 10 de-posted and 2 kept give 12.
    return std::size_t(std::max(info.deposted, 0)) + std::size_t(std::max(info.kept, 0));
}

// The run's vouchers in the order of its report (outcome, group, number, id):
// each row's id, outcome, group, number, period and re-posting outcome (-1
// while there is none).
void forRunVouchers(host::Connection& c, int32_t run, const std::function<void(const int32_t*)>& row) {
    // The id comes last in the order to settle ties between equal numbers. FRepost is replaced by
    // -1 when null because forEachRow() delivers plain integers.
    forEachRow(c,
               QStringLiteral("SELECT FVoucherID, FOutcome, FGroupID, FNumber, FPeriod, COALESCE(FRepost, -1) AS "
                              "FRepost FROM %1 WHERE FRunID = %2")
                   .arg(kVouchers)
                   .arg(run),
               6, {1, 2, 3, 0}, row, kSource);
}

}  // namespace

RunDetail readRun(host::Connection& c, int32_t run) {
    // The run and its rows as of one moment.
    std::optional<host::Transaction> own;
    if (!c.inTransaction()) own.emplace(c, host::Connection::Access::Read);
    RunDetail out;
    out.info = readInfo(c, run);
    out.groupNames = readGroupNames(c, run);
    out.vouchers.reserve(runRows(out.info));
    forRunVouchers(c, run, [&out](const int32_t* f) {
        RunVoucher v;
        v.id = f[0];
        v.code = f[1];
        v.group = f[2];
        v.number = f[3];
        v.period = f[4];
        // With -1 the field keeps its initial value, so a voucher not re-posted stays distinct
        // from each stored outcome.
        if (f[5] >= 0) v.repost = RepostOutcome(f[5]);
        out.vouchers.push_back(v);
    });
    return out;
}

RunReport readRunReport(host::Connection& c, int32_t run) {
    std::optional<host::Transaction> own;
    // Opened unless the caller has a transaction, so that the run's row, the names and the
    // vouchers belong together even if the run is re-posted meanwhile.
    if (!c.inTransaction()) own.emplace(c, host::Connection::Access::Read);
    RunReport out;
    out.info = readInfo(c, run);
    out.groupNames = readGroupNames(c, run);
    // Rows in the report's order: the record set keeps the few runs of equal
    // outcome, group, year and period once, and the ids and numbers.
    auto rows = newResultRecordSet(runRows(out.info));
    const int32_t year = out.info.year;
    forRunVouchers(c, run, [&rows, year](const int32_t* f) {
        // The query delivers the number before the period, but the record set takes id, outcome,
        // group, year, period, number, hence f[4] before f[3]. The year is the run's own, the same
        // for each row.
        rows->appendIntRow({f[0], f[1], f[2], year, f[4], f[3]});
    });
    rows->moveFirst();
    out.rows = std::move(rows);
    return out;
}

std::shared_ptr<host::MemoryRecordSet> runResultRows(host::Connection& c, int32_t run) {
    return readRunReport(c, run).rows;
}

std::shared_ptr<host::MemoryRecordSet> runResultRows(const RunDetail& detail) {
    UnpostRows rows;
    for (const RunVoucher& v : detail.vouchers) rows.add(v.id, v.code, v.group, detail.info.year, v.period, v.number);
    return rows.takeRecordSet();
}

}  // namespace ledger
