#include "ledger/journal.h"

#include "host/failure.h"
#include "host/recordset.h"
#include "host/statement.h"
#include "host/textfit.h"
#include "ledger/journalsql.h"
#include "ledger/unpostrows.h"

#include <QVariant>

#include <algorithm>
#include <tuple>

namespace ledger {

namespace journalsql {

namespace {
// A prime below 2^30, and a constant that keeps the account's part off 0.
constexpr qint64 kPrime = 1000000007;
constexpr qint64 kOffset = 12345;
}  // namespace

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

QString Forms::addToBalances(const QString& sums) const {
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
               "INSERT INTO t_Balance (FAccountID, FYear, FPeriod, FAdjust, FDebit, FCredit) %1 "
               "ON CONFLICT (FAccountID, FYear, FPeriod, FAdjust) DO UPDATE SET "
               "FDebit = t_Balance.FDebit + excluded.FDebit, FCredit = t_Balance.FCredit + excluded.FCredit")
        .arg(sums);
}

Forms formsFor(host::Backend backend) { return Forms{backend}; }

}  // namespace journalsql

namespace {

using namespace journalsql;

const QString kSource = QStringLiteral("ledger.Journal");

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
            .arg(d.timestampType(), f.text(80), f.text(100), f.text(kRunSelectionLength), f.text(kRunReasonLength))));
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

RecordedRun recordRun(host::Connection& c, const RunRecord& r, const QString& selection) {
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

    // On a server the vouchers are locked first; the next statement, which
    // sees what was committed before the locks were granted, reads their
    // outcomes and entries, which nobody can change after that.
    const host::Dialect::RowLocks locks = c.dialect().rowLocks();
    if (!r.selectionLocked && !(locks.tableHint.isEmpty() && locks.selectSuffix.isEmpty()))
        q.execute(QStringLiteral("SELECT COUNT(*) FROM (SELECT v.FVoucherID FROM t_Voucher v%1 WHERE %2%3) l")
                      .arg(locks.tableHint, selection, locks.selectSuffix));

    // One row per selected voucher with its outcome, poster and fingerprint.
    // Grouped by the voucher alone (the rest is the voucher's own), so the
    // database can group in the order in which it finds the vouchers.
    q.execute(QStringLiteral("INSERT INTO %1 (FRunID, FVoucherID, FOutcome, FPosterID, FGroupID, FNumber, FPeriod, "
                             "FEntries, FDebit, FCredit, FHash) SELECT %2, v.FVoucherID, %3, MIN(v.FPosterID), "
                             "MIN(v.FGroupID), MIN(v.FNumber), MIN(v.FPeriod), %4 FROM t_Voucher v LEFT JOIN "
                             "t_VoucherEntry e ON e.FVoucherID = v.FVoucherID WHERE %5 GROUP BY v.FVoucherID")
                  .arg(kVouchers)
                  .arg(run)
                  .arg(writtenOff(QStringLiteral("e")), fingerprint(QStringLiteral("e")), selection));
    q.execute(QStringLiteral("SELECT COUNT(*), COALESCE(SUM(FOutcome), 0) FROM %1 WHERE FRunID = %2")
                  .arg(kVouchers)
                  .arg(run));
    if (!q.next()) q.fail();
    const auto selected = int32_t(q.value(0).toLongLong());
    const auto kept = int32_t(q.value(1).toLongLong());
    q.finish();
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

std::shared_ptr<host::MemoryRecordSet> runResultRows(const RunDetail& detail) {
    UnpostRows rows;
    for (const RunVoucher& v : detail.vouchers) rows.add(v.id, v.code, v.group, detail.info.year, v.period, v.number);
    return rows.takeRecordSet();
}

}  // namespace ledger
