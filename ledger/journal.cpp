#include "ledger/journal.h"

#include "host/failure.h"
#include "host/recordset.h"
#include "host/statement.h"
#include "host/textfit.h"
#include "ledger/journalsql.h"
#include "ledger/unpostrows.h"

#include <QVariant>

#include <sqlite3.h>

#include <algorithm>
#include <tuple>

namespace ledger {

namespace journalsql {

namespace {
// A prime below 2^30, and a constant that keeps the account's part off 0.
constexpr qint64 kPrime = 1000000007;
constexpr qint64 kOffset = 12345;
}  // namespace

// entryHash() computed here; the two must give the same number for every entry.
int64_t entryHashValue(int64_t account, int64_t side, int64_t amount, int64_t writtenOff, const QString& source) {
    int64_t x = 0;
    if (__builtin_mul_overflow(account, int64_t(4), &x) || __builtin_add_overflow(x, side * 2 + writtenOff, &x))
        host::raise(host::fail::Database, source, QStringLiteral("integer overflow"));
    return (x % kPrime + kOffset) * (amount % kPrime + kPrime) % kPrime;
}

QString entryHash(const QString& e) {
    return QStringLiteral(
               "(((CAST(%1.FAccountID AS BIGINT) * 4 + %1.FDC * 2 + %1.FWrittenOff) % %2 + %3) * "
               "(%1.FAmount % %2 + %2) % %2)")
        .arg(e)
        .arg(kPrime)
        .arg(kOffset);
}

QString fingerprint(const QString& e, bool named) {
    const auto as = [named](const char* name) {
        return named ? QStringLiteral(" AS ") + QLatin1String(name) : QString();
    };
    return QStringLiteral(
               "COUNT(%1.FEntryID)%3, COALESCE(SUM(CASE WHEN %1.FDC = 1 THEN %1.FAmount ELSE 0 END), 0)%4, "
               "COALESCE(SUM(CASE WHEN %1.FDC = 1 THEN 0 ELSE %1.FAmount END), 0)%5, COALESCE(SUM(%2), 0)%6")
        .arg(e, entryHash(e), as("n"), as("d"), as("c"), as("h"));
}

QString writtenOff(const QString& e) {
    return QStringLiteral("COALESCE(MAX(CASE WHEN %1.FWrittenOff = 1 THEN 1 ELSE 0 END), 0)").arg(e);
}

QString Forms::text(int n) const {
    return backend == host::Backend::SqlServer ? QStringLiteral("NVARCHAR(%1)").arg(n)
                                               : QStringLiteral("VARCHAR(%1)").arg(n);
}

QString Forms::timestamp(const host::Dialect& dialect) const {
    return backend == host::Backend::SqlServer ? QStringLiteral("DATETIME2(0)") : dialect.timestampType();
}

QString Forms::createIfMissing(const QString& name, const QString& definition) const {
    if (backend == host::Backend::SqlServer)
        return QStringLiteral("IF OBJECT_ID(N'%1', N'U') IS NULL CREATE TABLE %1 %2").arg(name, definition);
    return QStringLiteral("CREATE TABLE IF NOT EXISTS %1 %2").arg(name, definition);
}

QString Forms::serializeCreation() const {
    switch (backend) {
    case host::Backend::PostgreSQL:
        // A lock of the transaction, in the two-number key space (the
        // function lock uses the one-number space).
        return QStringLiteral("SELECT pg_advisory_xact_lock(7406, 1)");
    case host::Backend::SqlServer:
        return QStringLiteral(
            "DECLARE @r int; EXEC @r = sp_getapplock @Resource = N'ledger.journal', @LockMode = 'Exclusive', "
            "@LockOwner = 'Transaction'; IF @r < 0 RAISERROR('The journal of runs could not be made.', 16, 1)");
    default: return QString();
    }
}

QString Forms::updateFrom(const QString& target, const QString& column, const QString& value, const QString& source,
                          const QString& where) const {
    if (backend == host::Backend::SqlServer)
        return QStringLiteral("UPDATE u SET %2 = s.%3 FROM %1 u JOIN (%4) s ON s.FVoucherID = u.FVoucherID WHERE %5")
            .arg(target, column, value, source, where);
    return QStringLiteral("UPDATE %1 AS u SET %2 = s.%3 FROM (%4) s WHERE s.FVoucherID = u.FVoucherID AND %5")
        .arg(target, column, value, source, where);
}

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
    return QStringLiteral(
               "INSERT INTO t_Balance (FAccountID, FYear, FPeriod, FAdjust, FDebit, FCredit) %1 ORDER BY %2 "
               "ON CONFLICT (FAccountID, FYear, FPeriod, FAdjust) DO UPDATE SET "
               "FDebit = t_Balance.FDebit + excluded.FDebit, FCredit = t_Balance.FCredit + excluded.FCredit")
        .arg(sums, orderBy);
}

Forms formsFor(host::Backend backend) { return Forms{backend}; }

}  // namespace journalsql

namespace {

using namespace journalsql;

const QString kSource = QStringLiteral("ledger.Journal");
const char* const kPrintFunction = "gl_journal_print";

// The SQL function gl_journal_print(id, field) of an SQLite connection: field
// 0 to 3 of the fingerprint of voucher `id` (entries, debit, credit, hash), 4
// its outcome (1 kept for a written-off entry, 0 de-posted).
void printFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const auto* prints = static_cast<const VoucherPrints*>(sqlite3_user_data(ctx));
    const VoucherPrints::Print* p = prints->find(int32_t(sqlite3_value_int64(argv[0])));
    if (!p) {
        sqlite3_result_error(ctx, "A selected voucher was not read with its entries.", -1);
        return;
    }
    switch (sqlite3_value_int(argv[1])) {
    case 0: sqlite3_result_int64(ctx, p->entries); return;
    case 1: sqlite3_result_int64(ctx, p->debit); return;
    case 2: sqlite3_result_int64(ctx, p->credit); return;
    case 3: sqlite3_result_int64(ctx, p->hash); return;
    default: sqlite3_result_int64(ctx, p->writtenOff ? 1 : 0);
    }
}

// The function while it lives; removed again on every way out.
class PrintFunction {
public:
    PrintFunction(sqlite3* db, const VoucherPrints& prints) : db_(db) {
        const int rc =
            sqlite3_create_function_v2(db, kPrintFunction, 2, SQLITE_UTF8, const_cast<VoucherPrints*>(&prints),
                                       printFunction, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) host::raiseSqliteError(db, rc, kSource);
    }
    ~PrintFunction() {
        sqlite3_create_function_v2(db_, kPrintFunction, 2, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    PrintFunction(const PrintFunction&) = delete;
    PrintFunction& operator=(const PrintFunction&) = delete;

private:
    sqlite3* db_;
};

// The fingerprints of the vouchers `selection` names, in one pass over them
// and their entries in the order of the vouchers.
VoucherPrints readPrints(sqlite3* lite, const QString& selection) {
    VoucherPrints out;
    host::SqliteStatement pass(lite,
                               QStringLiteral("SELECT v.FVoucherID, e.FAccountID, e.FDC, e.FAmount, e.FWrittenOff FROM "
                                              "t_Voucher v LEFT JOIN t_VoucherEntry e ON e.FVoucherID = v.FVoucherID "
                                              "WHERE %1 ORDER BY v.FVoucherID")
                                   .arg(selection),
                               kSource);
    int32_t last = 0;
    bool any = false;
    while (pass.step()) {
        const int32_t id = pass.intValue(0);
        if (!any || id != last) {
            out.voucher(id);
            any = true;
            last = id;
        }
        if (!pass.isNull(1)) out.entry(pass.int64Value(1), pass.int64Value(2), pass.int64Value(3), pass.int64Value(4));
    }
    return out;
}

// The length of a text in characters (code points), as the columns count them.
qsizetype characters(const QString& s) {
    qsizetype n = 0;
    for (qsizetype i = 0; i < s.size(); ++i)
        if (!(s[i].isLowSurrogate() && i > 0 && s[i - 1].isHighSurrogate())) ++n;
    return n;
}

QDateTime timeOf(const QVariant& v) {
    if (v.isNull()) return {};
    if (v.metaType().id() == QMetaType::QDateTime) return v.toDateTime();
    return QDateTime::fromString(v.toString().left(19).replace(QLatin1Char(' '), QLatin1Char('T')), Qt::ISODate);
}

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
    if (!q.value(12).isNull()) r.reposted = timeOf(q.value(12));
    r.repostUserId = q.value(13).toInt();
    return r;
}

const QString kRunColumns = QStringLiteral(
    "FRunID, FDate, FUserID, FUserName, FMachineName, FYear, FPeriod, FAdjust, FSelection, FReason, FDeposted, "
    "FKept, FReposted, FRepostUserID");

}  // namespace

void VoucherPrints::voucher(int32_t id) {
    if (!prints_.empty() && id <= prints_.back().id)
        host::raise(host::fail::Database, kSource, QStringLiteral("The selected vouchers were misread."));
    Print p;
    p.id = id;
    prints_.push_back(p);
}

void VoucherPrints::entry(int64_t account, int64_t side, int64_t amount, int64_t writtenOff) {
    if (prints_.empty())
        host::raise(host::fail::Database, kSource, QStringLiteral("The selected vouchers were misread."));
    Print& p = prints_.back();
    int64_t& sum = side == 1 ? p.debit : p.credit;
    if (__builtin_add_overflow(sum, amount, &sum) ||
        __builtin_add_overflow(p.hash, entryHashValue(account, side, amount, writtenOff, kSource), &p.hash))
        host::raise(host::fail::Database, kSource, QStringLiteral("integer overflow"));
    ++p.entries;
    p.writtenOff = p.writtenOff || writtenOff == 1;
}

const VoucherPrints::Print* VoucherPrints::find(int32_t id) const {
    if (next_ < prints_.size() && prints_[next_].id == id) return &prints_[next_++];
    const auto it =
        std::lower_bound(prints_.begin(), prints_.end(), id, [](const Print& p, int32_t want) { return p.id < want; });
    if (it == prints_.end() || it->id != id) return nullptr;
    next_ = std::size_t(it - prints_.begin()) + 1;
    return &*it;
}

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
    if (const QString serialize = f.serializeCreation(); !serialize.isEmpty()) q.execute(serialize);
    const QString clustered = d.clusteredTable();
    q.execute(f.createIfMissing(
        kRuns,
        QStringLiteral("(FRunID INTEGER NOT NULL PRIMARY KEY, FDate %1 NOT NULL, FUserID INTEGER NOT NULL, "
                       "FUserName %2, FMachineName %3, FYear INTEGER NOT NULL, FPeriod INTEGER NOT NULL, "
                       "FAdjust SMALLINT NOT NULL, FSelection %4, FReason %5, FDeposted INTEGER NOT NULL, "
                       "FKept INTEGER NOT NULL, FReposted %1 NULL, FRepostUserID INTEGER NULL)")
            .arg(f.timestamp(d), f.text(80), f.text(100), f.text(kRunSelectionLength), f.text(kRunReasonLength))));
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

RecordedRun recordRun(host::Connection& c, const RunRecord& r, const QString& selection, const VoucherPrints* prints) {
    if (!c.inTransaction())
        host::raise(host::fail::InvalidCall, kSource, QStringLiteral("A run is recorded inside its transaction."));
    if (characters(r.reason) > kRunReasonLength)
        host::raise(host::fail::InvalidCall, kSource,
                    QStringLiteral("A run's reason has at most %1 characters.").arg(kRunReasonLength));
    if (characters(r.selection) > kRunSelectionLength)
        host::raise(host::fail::InvalidCall, kSource,
                    QStringLiteral("A run's selection has at most %1 characters.").arg(kRunSelectionLength));
    ensureJournal(c);

    host::Statement q(c, kSource);
    q.execute(QStringLiteral("SELECT COALESCE(MAX(FRunID), 0) + 1 FROM ") + kRuns);
    if (!q.next()) q.fail();
    const int32_t run = q.value(0).toInt();
    q.finish();

    int32_t selected = 0, kept = 0;
    if (sqlite3* const lite = c.sqliteHandle()) {
        // The transaction holds the file's write lock: nobody changes the
        // selection meanwhile. The fingerprints are summed here, from the
        // caller's pass or one of their own, and go into the rows through a
        // function of the connection: one statement, cheaper than the
        // database's aggregates.
        VoucherPrints own;
        if (!prints) {
            own = readPrints(lite, selection);
            prints = &own;
        }
        const PrintFunction function(lite, *prints);
        host::SqliteStatement insert(
            lite,
            QStringLiteral("INSERT INTO %1 (FRunID, FVoucherID, FOutcome, FPosterID, FGroupID, FNumber, FPeriod, "
                           "FEntries, FDebit, FCredit, FHash) SELECT %2, v.FVoucherID, %3(v.FVoucherID, 4), "
                           "v.FPosterID, v.FGroupID, v.FNumber, v.FPeriod, %3(v.FVoucherID, 0), %3(v.FVoucherID, 1), "
                           "%3(v.FVoucherID, 2), %3(v.FVoucherID, 3) FROM t_Voucher v WHERE %4")
                .arg(kVouchers)
                .arg(run)
                .arg(QLatin1String(kPrintFunction), selection),
            kSource);
        insert.step();
        selected = insert.rowsAffected();
        if (std::size_t(selected) != prints->prints().size())
            host::raise(kJournalMismatch, kSource,
                        QStringLiteral("The selected vouchers were misread; nothing was de-posted."));
        for (const VoucherPrints::Print& p : prints->prints()) kept += p.writtenOff ? 1 : 0;
    } else {
        // On a server the vouchers are locked first; the next statement,
        // which sees what was committed before the locks were granted, reads
        // their outcomes and entries, which nobody can change after that.
        const host::Dialect& d = c.dialect();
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
        q.execute(QStringLiteral("SELECT COUNT(*), COALESCE(SUM(FOutcome), 0) FROM %1 WHERE FRunID = %2")
                      .arg(kVouchers)
                      .arg(run));
        if (!q.next()) q.fail();
        selected = int32_t(q.value(0).toLongLong());
        kept = int32_t(q.value(1).toLongLong());
        q.finish();
    }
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
    case RepostOutcome::Reposted: break;
    }
    return QStringLiteral("reposted");
}

RunDetail readRun(host::Connection& c, int32_t run) {
    const auto noRun = [run] {
        host::raise(kNoSuchRun, kSource, QStringLiteral("There is no de-posting run %1.").arg(run));
    };
    if (!hasJournal(c)) noRun();
    RunDetail out;
    host::Statement q(c, kSource);
    q.execute(QStringLiteral("SELECT %1 FROM %2 WHERE FRunID = %3").arg(kRunColumns, kRuns).arg(run));
    if (!q.next()) noRun();
    out.info = runFrom(q);
    q.finish();
    q.execute(QStringLiteral("SELECT FGroupID, FName FROM %1 WHERE FRunID = %2").arg(kGroups).arg(run));
    while (q.next()) out.groupNames[q.value(0).toInt()] = q.value(1).toString();
    q.execute(QStringLiteral("SELECT FVoucherID, FOutcome, FGroupID, FNumber, FPeriod, FRepost FROM %1 "
                             "WHERE FRunID = %2")
                  .arg(kVouchers)
                  .arg(run));
    out.vouchers.reserve(std::size_t(out.info.deposted) + std::size_t(out.info.kept));
    while (q.next()) {
        RunVoucher v;
        v.id = q.value(0).toInt();
        v.code = q.value(1).toInt();
        v.group = q.value(2).toInt();
        v.number = q.value(3).toInt();
        v.period = q.value(4).toInt();
        if (!q.value(5).isNull()) v.repost = RepostOutcome(q.value(5).toInt());
        out.vouchers.push_back(v);
    }
    std::sort(out.vouchers.begin(), out.vouchers.end(), [](const RunVoucher& a, const RunVoucher& b) {
        return std::tie(a.code, a.group, a.number, a.id) < std::tie(b.code, b.group, b.number, b.id);
    });
    return out;
}

std::shared_ptr<host::MemoryRecordSet> runResultRows(host::Connection& c, int32_t run) {
    if (!hasJournal(c)) host::raise(kNoSuchRun, kSource, QStringLiteral("There is no de-posting run %1.").arg(run));
    host::Statement q(c, kSource);
    q.execute(QStringLiteral("SELECT FYear FROM %1 WHERE FRunID = %2").arg(kRuns).arg(run));
    if (!q.next()) host::raise(kNoSuchRun, kSource, QStringLiteral("There is no de-posting run %1.").arg(run));
    const int32_t year = q.value(0).toInt();
    q.finish();
    UnpostRows rows;
    q.execute(QStringLiteral("SELECT FVoucherID, FOutcome, FGroupID, FNumber, FPeriod FROM %1 WHERE FRunID = %2")
                  .arg(kVouchers)
                  .arg(run));
    while (q.next())
        rows.add(q.value(0).toInt(), q.value(1).toInt(), q.value(2).toInt(), year, q.value(4).toInt(),
                 q.value(3).toInt());
    return rows.takeRecordSet();
}

std::shared_ptr<host::MemoryRecordSet> runResultRows(const RunDetail& detail) {
    UnpostRows rows;
    for (const RunVoucher& v : detail.vouchers) rows.add(v.id, v.code, v.group, detail.info.year, v.period, v.number);
    return rows.takeRecordSet();
}

}  // namespace ledger
