#include "ledger/repost.h"

#include "host/failure.h"
#include "host/statement.h"
#include "host/textfit.h"
#include "ledger/journalsql.h"
#include "ledger/schema.h"

#include <QVariant>

#include <algorithm>
#include <tuple>

namespace ledger {

namespace {

using namespace journalsql;

const QString kSource = QStringLiteral("ledger.Repost");

[[noreturn]] void noSuchRun(int32_t run) {
    host::raise(kNoSuchRun, kSource, QStringLiteral("There is no de-posting run %1.").arg(run));
}

[[noreturn]] void repostedAlready(int32_t run, const QVariant& when) {
    const QDateTime t =
        when.metaType().id() == QMetaType::QDateTime
            ? when.toDateTime()
            : QDateTime::fromString(when.toString().left(19).replace(QLatin1Char(' '), QLatin1Char('T')), Qt::ISODate);
    host::raise(kRunRepostedAlready, kSource,
                QStringLiteral("De-posting run %1 was re-posted already, on %2; a run is re-posted only once.")
                    .arg(run)
                    .arg(t.isValid() ? t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : when.toString()));
}

// The run's year and adjust flag; raises when the run is not there or, for
// `mustBeOpen`, re-posted already.
struct RunKey {
    int32_t year = 0;
    bool adjust = false;
    int32_t deposted = 0;
};
RunKey runOf(host::Connection& c, int32_t run) {
    host::Statement q(c, kSource);
    q.execute(
        QStringLiteral("SELECT FYear, FAdjust, FReposted, FDeposted FROM %1 WHERE FRunID = %2").arg(kRuns).arg(run));
    if (!q.next()) noSuchRun(run);
    if (!q.value(2).isNull()) repostedAlready(run, q.value(2));
    return {q.value(0).toInt(), q.value(1).toInt() != 0, q.value(3).toInt()};
}

// What a re-posting does with a voucher of the run, a RepostOutcome: gone,
// posted again, changed (year, period, adjust flag or entries), or put back.
// The statements below join tables only on their keys, never on an aggregate,
// so their plans stay linear whatever the database believes of the rows: a
// journal written a moment ago has no statistics yet, and a join of the
// journal's rows with their vouchers' sums, planned for one row, is quadratic.

// The outcome of the voucher of journal row `row` (the journal's vouchers
// table, named by its table name or alias), for an UPDATE of that row.
QString outcomeOf(const QString& row, int32_t year, bool adjust) {
    return QStringLiteral(
               "COALESCE((SELECT CASE WHEN v.FPosted <> 0 THEN %1 WHEN v.FYear = %2 AND v.FPeriod = %3.FPeriod AND "
               "v.FAdjust = %4 AND (SELECT CASE WHEN %5 AND %6 = 0 THEN 1 ELSE 0 END FROM t_VoucherEntry e WHERE "
               "e.FVoucherID = %3.FVoucherID) = 1 THEN %7 ELSE %8 END FROM t_Voucher v WHERE v.FVoucherID = "
               "%3.FVoucherID), %9)")
        .arg(int(RepostOutcome::Posted))
        .arg(year)
        .arg(row)
        .arg(adjust ? 1 : 0)
        .arg(fingerprintEquals(QStringLiteral("e"), row), writtenOff(QStringLiteral("e")))
        .arg(int(RepostOutcome::Reposted))
        .arg(int(RepostOutcome::Changed))
        .arg(int(RepostOutcome::Gone));
}

// The de-posted vouchers of run `run`, each with its outcome: id, group,
// number, period, outcome (k). SQLite joins by looking rows up, so each
// journal row's outcome is found as the UPDATE finds it; a server takes one
// pass over the journal's rows, their vouchers and entries, grouped by the
// voucher, which it can join by hashing.
QString outcomesSql(const host::Connection& c, int32_t run, int32_t year, bool adjust) {
    if (c.sqliteHandle())
        return QStringLiteral(
                   "SELECT j.FVoucherID, j.FGroupID, j.FNumber, j.FPeriod, %1 AS k FROM %2 j WHERE "
                   "j.FRunID = %3 AND j.FOutcome = 0")
            .arg(outcomeOf(QStringLiteral("j"), year, adjust), kVouchers)
            .arg(run);
    return QStringLiteral(
               "SELECT g.FVoucherID, g.FGroupID, g.FNumber, g.FPeriod, CASE WHEN g.vid IS NULL THEN %1 WHEN "
               "g.posted <> 0 THEN %2 WHEN g.vyear = %3 AND g.vperiod = g.FPeriod AND g.vadjust = %4 AND g.n = "
               "g.FEntries AND g.d = g.FDebit AND g.c = g.FCredit AND g.h = g.FHash AND g.w = 0 THEN %5 ELSE %6 END "
               "AS k FROM (SELECT j.FVoucherID, MIN(j.FGroupID) AS FGroupID, MIN(j.FNumber) AS FNumber, "
               "MIN(j.FPeriod) AS FPeriod, MIN(j.FEntries) AS FEntries, MIN(j.FDebit) AS FDebit, MIN(j.FCredit) AS "
               "FCredit, MIN(j.FHash) AS FHash, MIN(v.FVoucherID) AS vid, MIN(v.FPosted) AS posted, MIN(v.FYear) AS "
               "vyear, MIN(v.FPeriod) AS vperiod, MIN(v.FAdjust) AS vadjust, %7, %8 AS w FROM %9 j LEFT JOIN "
               "t_Voucher v ON v.FVoucherID = j.FVoucherID LEFT JOIN t_VoucherEntry e ON e.FVoucherID = j.FVoucherID "
               "WHERE j.FRunID = %10 AND j.FOutcome = 0 GROUP BY j.FVoucherID) g")
        .arg(int(RepostOutcome::Gone))
        .arg(int(RepostOutcome::Posted))
        .arg(year)
        .arg(adjust ? 1 : 0)
        .arg(int(RepostOutcome::Reposted))
        .arg(int(RepostOutcome::Changed))
        .arg(fingerprint(QStringLiteral("e"), true), writtenOff(QStringLiteral("e")), kVouchers)
        .arg(run);
}

void readGroups(host::Connection& c, int32_t run, std::map<int32_t, QString>& names) {
    host::Statement q(c, kSource);
    q.execute(QStringLiteral("SELECT FGroupID, FName FROM %1 WHERE FRunID = %2").arg(kGroups).arg(run));
    while (q.next()) names[q.value(0).toInt()] = q.value(1).toString();
}

void writeLogRow(host::Connection& c, const RepostRequest& r, const RepostResult& result) {
    const auto put = result.count(RepostOutcome::Reposted);
    const auto left = result.rows.size() - put;
    QString text = QStringLiteral("凭证反过账撤销(第%1次反过账): 恢复过账 %2 张").arg(r.run).arg(put);
    if (left > 0) text += QStringLiteral(", 已变动未恢复 %1 张").arg(left);
    if (!r.userName.isEmpty()) text += QStringLiteral("; 用户 %1").arg(r.userName);
    ledger::writeLogRow(c, r.userId, QStringLiteral("Gl0407"), text, r.machine, kSource);
}

// The rows of `sql` (the id, group, number, period and outcome of each
// voucher) in the order of the report: outcome, group, number, id.
RepostResult readOutcomes(host::Connection& c, const QString& sql, int32_t year, int32_t expected) {
    RepostResult out;
    out.rows.reserve(std::size_t(std::max(expected, 0)));
    forEachRow(
        c, sql, 5, {4, 1, 2, 0},
        [&out, year](const int32_t* f) {
            if (f[4] < int32_t(RepostOutcome::Reposted) || f[4] > int32_t(RepostOutcome::Gone))
                host::raise(host::fail::Database, kSource, QStringLiteral("A re-posting's outcome was misread."));
            out.rows.add({f[0], f[1], f[2], year, f[3], RepostOutcome(f[4])});
        },
        kSource);
    return out;
}

}  // namespace

void RepostRows::add(const RepostRow& row) {
    if (ids_.empty()) year_ = row.year;
    const Stretch* last = stretches_.empty() ? nullptr : &stretches_.back();
    if (row.year != year_ ||
        (last && std::make_tuple(int(row.outcome), row.group) < std::make_tuple(int(last->outcome), last->group)))
        host::raise(host::fail::InvalidCall, kSource, QStringLiteral("The re-posted vouchers came out of order."));
    if (last && last->outcome == row.outcome && last->group == row.group)
        ++stretches_.back().end;
    else
        stretches_.push_back({ids_.size() + 1, row.outcome, row.group});
    ids_.push_back(row.id);
    numbers_.push_back(row.number);
    periods_.push_back(row.period);
}

void RepostRows::reserve(std::size_t rows) {
    ids_.reserve(rows);
    numbers_.reserve(rows);
    periods_.reserve(rows);
}

RepostRow RepostRows::operator[](std::size_t index) const {
    const auto it = std::upper_bound(stretches_.begin(), stretches_.end(), index,
                                     [](std::size_t i, const Stretch& s) { return i < s.end; });
    return {ids_.at(index), it->group, numbers_[index], year_, periods_[index], it->outcome};
}

std::size_t RepostRows::count(RepostOutcome outcome) const {
    std::size_t n = 0, start = 0;
    for (const Stretch& s : stretches_) {
        if (s.outcome == outcome) n += s.end - start;
        start = s.end;
    }
    return n;
}

RepostResult repostRun(host::Connection& c, const RepostRequest& r) {
    if (r.dryRun) {
        const host::Transaction tx(c, host::Connection::Access::Read);  // never committed
        if (!hasJournal(c)) noSuchRun(r.run);
        const RunKey key = runOf(c, r.run);
        RepostResult out = readOutcomes(c, outcomesSql(c, r.run, key.year, key.adjust), key.year, key.deposted);
        out.run = r.run;
        out.dryRun = true;
        readGroups(c, r.run, out.groupNames);
        return out;
    }

    host::Transaction tx(c);
    if (!hasJournal(c)) noSuchRun(r.run);
    host::Statement q(c, kSource);
    // 1. The run is taken: a second re-posting (another session's too, which
    // waits for this one's commit on a server) finds it taken.
    q.prepare(QStringLiteral("UPDATE %1 SET FReposted = ?, FRepostUserID = ? WHERE FRunID = ? AND FReposted IS NULL")
                  .arg(kRuns));
    q.bind(c.dialect().timestampValue(QDateTime::currentDateTime()));
    q.bind(r.userId);
    q.bind(r.run);
    q.execute();
    if (q.rowsAffected() == 0) {
        runOf(c, r.run);  // raises: no such run, or re-posted already
        host::raise(host::fail::Database, kSource, QStringLiteral("The run could not be taken."));
    }
    host::Statement runRow(c, kSource);
    runRow.execute(QStringLiteral("SELECT FYear, FAdjust, FDeposted FROM %1 WHERE FRunID = %2").arg(kRuns).arg(r.run));
    if (!runRow.next()) noSuchRun(r.run);
    const int32_t year = runRow.value(0).toInt();
    const bool adjust = runRow.value(1).toInt() != 0;
    const int32_t deposted = runRow.value(2).toInt();
    runRow.finish();

    // 2. On a server the run's vouchers are locked, in the order of their
    // ids; once the locks are held nobody changes them or their entries (the
    // ledger's clients lock a voucher before they change it), and every later
    // statement sees them as they are now.
    const QString ofRun = QStringLiteral("SELECT u.FVoucherID FROM %1 u WHERE u.FRunID = %2 AND u.FOutcome = 0")
                              .arg(kVouchers)
                              .arg(r.run);
    const host::Dialect& d = c.dialect();
    if (d.locksRows())
        q.execute(QStringLiteral("SELECT COUNT(*) FROM (SELECT v.FVoucherID FROM t_Voucher v%1 WHERE v.FVoucherID "
                                 "IN (%2)%3) l")
                      .arg(d.rowLockHint(), ofRun, d.forUpdate(QStringLiteral("v"))));

    // 3. What becomes of each voucher, kept in the journal.
    const Forms f = formsFor(c.backend());
    q.execute(QStringLiteral("UPDATE %1 SET FRepost = %2 WHERE FRunID = %3 AND FOutcome = 0")
                  .arg(kVouchers, outcomeOf(kVouchers, year, adjust))
                  .arg(r.run));
    RepostResult out = readOutcomes(
        c,
        QStringLiteral("SELECT FVoucherID, FGroupID, FNumber, FPeriod, COALESCE(FRepost, -1) AS FRepost FROM %1 "
                       "WHERE FRunID = %2 AND FOutcome = 0")
            .arg(kVouchers)
            .arg(r.run),
        year, deposted);
    out.run = r.run;
    const auto reposted = qsizetype(out.count(RepostOutcome::Reposted));

    if (reposted > 0) {
        const QString putBack =
            QStringLiteral("SELECT u.FVoucherID FROM %1 u WHERE u.FRunID = %2 AND u.FOutcome = 0 AND u.FRepost = %3")
                .arg(kVouchers)
                .arg(r.run)
                .arg(int(RepostOutcome::Reposted));
        // 4. Their posting and poster come back.
        q.execute(QStringLiteral("UPDATE t_Voucher SET FPosted = 1, FPosterID = (SELECT u.FPosterID FROM %1 u "
                                 "WHERE u.FRunID = %2 AND u.FVoucherID = t_Voucher.FVoucherID) WHERE FPosted = 0 "
                                 "AND FVoucherID IN (%3)")
                      .arg(kVouchers)
                      .arg(r.run)
                      .arg(putBack));
        if (q.rowsAffected() >= 0 && q.rowsAffected() != reposted)
            host::raise(kJournalMismatch, kSource,
                        QStringLiteral("Another session changed the vouchers during the re-posting; nothing was "
                                       "re-posted."));
        // 5. Their entries go back into the balance rows, in the order of the
        // rows' key (the order in which the ledger's clients lock them); a row
        // the run deleted is made again.
        q.execute(f.addToBalances(
            QStringLiteral("SELECT e.FAccountID, %1, u.FPeriod, %2, SUM(CASE WHEN e.FDC = 1 THEN e.FAmount ELSE 0 "
                           "END), SUM(CASE WHEN e.FDC = 1 THEN 0 ELSE e.FAmount END) FROM %3 u JOIN t_VoucherEntry "
                           "e ON e.FVoucherID = u.FVoucherID WHERE u.FRunID = %4 AND u.FOutcome = 0 AND u.FRepost = "
                           "%5 GROUP BY e.FAccountID, u.FPeriod")
                .arg(year)
                .arg(adjust ? 1 : 0)
                .arg(kVouchers)
                .arg(r.run)
                .arg(int(RepostOutcome::Reposted)),
            QStringLiteral("e.FAccountID, u.FPeriod")));
    }

    // 6. The log row of the re-posting.
    writeLogRow(c, r, out);
    readGroups(c, r.run, out.groupNames);
    tx.commit();
    return out;
}

}  // namespace ledger
