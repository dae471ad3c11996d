// The journal of de-posting runs and the exact undo of a run, on SQLite files
// and on PostgreSQL through ODBC, the backend a data row.
//
// A journaled run here is the ledger's own run, which records itself in the
// journal in its transaction; the journal's outcomes are checked against the
// run's own result rows.

#include "host/components.h"
#include "host/database.h"
#include "host/failure.h"
#include "host/object.h"
#include "ledger/demo.h"
#include "ledger/gldata.h"
#include "ledger/journal.h"
#include "ledger/journalsql.h"
#include "ledger/register.h"
#include "ledger/repost.h"
#include "ledger/schema.h"
#include "ledger/selection.h"
#include "ledger/session.h"
#include "ledger/voucherupdate.h"
#include "tests/ledger/data/ledgercheck.h"
#include "tests/support/backends.h"
#include "tests/support/failures.h"
#include "tests/support/pgtest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <array>
#include <atomic>
#include <set>
#include <thread>

using ledgercheck::scalar;
using testsupport::failureNumber;

namespace {

void exec(host::Connection& c, const QString& sql) { ledger::execSql(c, sql, QStringLiteral("test")); }

// Every row of the ledger's voucher, entry and balance tables, in a fixed order.
QString dumpLedger(host::Connection& c) {
    return ledgercheck::dumpTables(
        c, {QStringLiteral("t_Voucher"), QStringLiteral("t_VoucherEntry"), QStringLiteral("t_Balance")});
}

// The first line where two dumps differ, for a readable failure.
QString firstDifference(const QString& a, const QString& b) {
    const QStringList la = a.split(QLatin1Char('\n')), lb = b.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < std::max(la.size(), lb.size()); ++i) {
        const QString x = i < la.size() ? la[i] : QStringLiteral("<end>");
        const QString y = i < lb.size() ? lb[i] : QStringLiteral("<end>");
        if (x != y) return QStringLiteral("line %1: %2 | %3").arg(i).arg(x, y);
    }
    return QString();
}

// A posted voucher of the current period alone on an account of its own: the
// run deletes that account's balance row, and its undo must make it again.
void addLoneVoucher(host::Connection& c) {
    const int y = ledger::currentYear(c), p = ledger::currentPeriod(c);
    exec(c, QStringLiteral("INSERT INTO t_Account (FAccountID, FNumber, FName) VALUES (900, '9999', 'lone')"));
    exec(c, QStringLiteral("INSERT INTO t_Voucher (FVoucherID, FYear, FPeriod, FAdjust, FGroupID, FNumber, FDate, "
                           "FPosted, FPosterID, FExplanation) VALUES (900000, %1, %2, 0, 1, 90000, '%1-01-01', 1, 3, "
                           "'x')")
                .arg(y)
                .arg(p));
    exec(c, QStringLiteral("INSERT INTO t_VoucherEntry VALUES (900000, 1, 900, 1, 12345, 0), (900000, 2, 900, 0, "
                           "12345, 0)"));
    exec(c, QStringLiteral("INSERT INTO t_Balance VALUES (900, %1, %2, 0, 12345, 12345)").arg(y).arg(p));
}

struct Journaled {
    ledger::RecordedRun recorded;
    std::vector<ledgercheck::Row> result;  // the run's own result rows
};

// The ledger's run, which records itself in the journal of runs. The journal
// must say what the run did.
Journaled journaledRun(host::Connection& c, bool adjust, const QString& reason = QString()) {
    Journaled out;
    ledger::UnpostRequest u;
    u.adjust = adjust;
    u.userId = 1;
    u.userName = QStringLiteral("administrator");
    u.machine = QStringLiteral("TESTBOX");
    u.reason = reason;
    int32_t run = -1;
    const auto rs = ledger::unpostByFilter(c, u, &run);
    out.result = ledgercheck::rows(*rs);
    out.recorded.run = run;
    const auto done = std::count_if(out.result.begin(), out.result.end(), [](const auto& r) { return r.code == 0; });
    out.recorded.kept = int32_t(out.result.size() - std::size_t(done));
    if (run > 0) {
        const ledger::RunDetail detail = ledger::readRun(c, run);
        out.recorded.deposted = detail.info.deposted;
        out.recorded.kept = detail.info.kept;
        host::Transaction tx(c);
        ledger::checkRecordedRun(c, run);
        tx.commit();
    }
    return out;
}

// A filter as the tool builds it: an object that answers GetValue.
class Filter : public host::Dispatch {
public:
    explicit Filter(bool adjust) {
        addMethod(QStringLiteral("GetValue"), [adjust](host::Args& a) {
            return a[0].value().toText().compare(QLatin1String("bAdjustVoucher"), Qt::CaseInsensitive) == 0
                       ? host::Variant(adjust)
                       : a[1].value();
        });
    }
};

ledger::RepostResult repost(host::Connection& c, int32_t run, bool dryRun = false) {
    ledger::RepostRequest r;
    r.run = run;
    r.dryRun = dryRun;
    r.userId = 1;
    r.userName = QStringLiteral("administrator");
    r.machine = QStringLiteral("TESTBOX");
    return ledger::repostRun(c, r);
}

}  // namespace

class TestLedgerJournal : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    int serial_ = 0;

    using Company = ledgercheck::Company;
    Company demo(const QString& backend, int vouchers, uint64_t seed, int period) {
        ledger::DemoOptions o;
        o.vouchers = vouchers;
        o.seed = seed;
        o.year = 2026;
        o.period = period;
        o.logEntries = 50;
        o.today = QDate(2026, 7, 20);
        return ledgercheck::demoCompany(backend, o, dir_.filePath(QStringLiteral("company%1.db").arg(++serial_)));
    }

    static void verifyInvariant(host::Connection& c) {
        const QStringList broken = ledger::checkInvariant(c);
        QVERIFY2(broken.isEmpty(), qPrintable(broken.mid(0, 5).join(QLatin1Char('\n'))));
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        qputenv("LEDGER_LANGUAGE", "en");
        qputenv("TZ", "UTC");
        // Lock waits end after 3 seconds: the repost's wait for a voucher another session holds.
        qputenv("GLTOOL_LOCK_TIMEOUT", "3");
    }

    // Unpost, then repost with nothing changed in between: the ledger's
    // tables are as they were, byte for byte; the journal says so; a second
    // repost is refused.
    void repostIsExact_data() {
        testbackends::addColumn();
        QTest::addColumn<int>("vouchers");
        QTest::addColumn<int>("period");
        QTest::addColumn<bool>("adjust");
        for (const QString& b : testbackends::here()) {
            testbackends::newRow(b, QStringLiteral("current period")) << 1200 << 6 << false;
            testbackends::newRow(b, QStringLiteral("adjusting period")) << 1200 << 12 << true;
            testbackends::newRow(b, QStringLiteral("period 12, current")) << 600 << 12 << false;
        }
    }
    void repostIsExact() {
        GL_FETCH_BACKEND(backend);
        QFETCH(int, vouchers);
        QFETCH(int, period);
        QFETCH(bool, adjust);
        Company co = demo(backend, vouchers, 7, period);
        host::Connection& c = *co.c;
        if (!adjust) addLoneVoucher(c);
        const QString before = dumpLedger(c);
        const qlonglong logBefore = scalar(c, QStringLiteral("SELECT COUNT(*) FROM t_log"));

        const Journaled j = journaledRun(c, adjust, QStringLiteral("月末更正 wrong rate"));
        QVERIFY(j.recorded.run > 0);
        QCOMPARE(j.recorded.run, 1);
        const auto done = std::count_if(j.result.begin(), j.result.end(), [](const auto& r) { return r.code == 0; });
        QCOMPARE(qsizetype(j.recorded.deposted), qsizetype(done));
        QCOMPARE(qsizetype(j.recorded.kept), qsizetype(j.result.size()) - done);
        QVERIFY(j.recorded.kept > 0);
        if (!adjust) QCOMPARE(scalar(c, QStringLiteral("SELECT COUNT(*) FROM t_Balance WHERE FAccountID = 900")), 0);

        // The journal reprints the run's own result rows, in its order.
        const ledger::RunDetail detail = ledger::readRun(c, j.recorded.run);
        const auto again = ledger::runResultRows(detail);
        QCOMPARE(ledgercheck::rows(*again), j.result);
        QCOMPARE(ledgercheck::rows(*ledger::runResultRows(c, j.recorded.run)), j.result);
        QCOMPARE(detail.groupNames.size(), std::size_t(4));
        QCOMPARE(detail.groupNames.at(1), QStringLiteral("记"));
        QCOMPARE(detail.info.reason, QStringLiteral("月末更正 wrong rate"));
        QCOMPARE(detail.info.adjust, adjust);
        QCOMPARE(detail.info.period, period);
        QCOMPARE(detail.info.year, 2026);
        QCOMPARE(detail.info.userName, QStringLiteral("administrator"));
        QCOMPARE(detail.info.machine, QStringLiteral("TESTBOX"));
        QVERIFY(detail.info.date.isValid());
        QVERIFY(!detail.info.reposted);
        const QString afterRun = dumpLedger(c);

        // A dry run: the same rows, nothing changed.
        const ledger::RepostResult dry = repost(c, j.recorded.run, true);
        QVERIFY(dry.dryRun);
        QCOMPARE(dry.count(ledger::RepostOutcome::Reposted), std::size_t(done));
        QCOMPARE(dry.rows.size(), std::size_t(done));
        QCOMPARE(dumpLedger(c), afterRun);
        QVERIFY(!ledger::listRuns(c).front().reposted);

        const ledger::RepostResult put = repost(c, j.recorded.run);
        QVERIFY(!put.dryRun);
        QCOMPARE(put.rows.size(), dry.rows.size());
        for (std::size_t i = 0; i < put.rows.size(); ++i) {
            QCOMPARE(put.rows[i].id, dry.rows[i].id);
            QCOMPARE(put.rows[i].outcome, ledger::RepostOutcome::Reposted);
        }
        const QString after = dumpLedger(c);
        QVERIFY2(after == before, qPrintable(firstDifference(before, after)));
        verifyInvariant(c);
        // The run's log row and the re-posting's.
        QCOMPARE(scalar(c, QStringLiteral("SELECT COUNT(*) FROM t_log")), logBefore + 2);

        const std::vector<ledger::RunInfo> runs = ledger::listRuns(c);
        QCOMPARE(runs.size(), std::size_t(1));
        QVERIFY(runs.front().reposted && runs.front().reposted->isValid());
        QCOMPARE(runs.front().repostUserId, 1);
        for (const ledger::RunVoucher& v : ledger::readRun(c, j.recorded.run).vouchers)
            if (v.code == 0) QCOMPARE(v.repost, std::optional(ledger::RepostOutcome::Reposted));

        // A run is re-posted once; a dry run of it says so too; nothing changes.
        QCOMPARE(failureNumber([&] { repost(c, j.recorded.run); }), ledger::kRunRepostedAlready);
        QCOMPARE(failureNumber([&] { repost(c, j.recorded.run, true); }), ledger::kRunRepostedAlready);
        QCOMPARE(failureNumber([&] { repost(c, 99); }), ledger::kNoSuchRun);
        QCOMPARE(dumpLedger(c), before);
        QVERIFY(!c.inTransaction());
    }

    // A change made between the run and its undo: the changed voucher stays as
    // it is, listed with its reason; every other voucher is put back; the
    // invariant holds.
    void repostAfterAChange_data() {
        testbackends::addColumn();
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("reason");
        for (const QString& b : testbackends::here()) {
            testbackends::newRow(b, QStringLiteral("an amount changed")) << QStringLiteral("amount") << "changed";
            testbackends::newRow(b, QStringLiteral("two entries trade amounts"))
                << QStringLiteral("trade") << "changed";
            testbackends::newRow(b, QStringLiteral("an entry added")) << QStringLiteral("added") << "changed";
            testbackends::newRow(b, QStringLiteral("an entry written off"))
                << QStringLiteral("writtenoff") << "changed";
            testbackends::newRow(b, QStringLiteral("moved to another period")) << QStringLiteral("moved") << "changed";
            testbackends::newRow(b, QStringLiteral("posted again")) << QStringLiteral("posted") << "posted";
            testbackends::newRow(b, QStringLiteral("deleted")) << QStringLiteral("deleted") << "gone";
        }
    }
    void repostAfterAChange() {
        GL_FETCH_BACKEND(backend);
        QFETCH(QString, change);
        QFETCH(QString, reason);
        Company co = demo(backend, 600, 3, 6);
        host::Connection& c = *co.c;
        const auto before = ledgercheck::vouchers(c);
        const Journaled j = journaledRun(c, false);
        QVERIFY(j.recorded.run > 0);

        // The voucher changed: a de-posted one with two entries of the same
        // side and different amounts, on different accounts (for a trade).
        const qlonglong x = scalar(
            c, QStringLiteral("SELECT MIN(a.FVoucherID) FROM t_VoucherEntry a JOIN t_VoucherEntry b ON "
                              "b.FVoucherID = a.FVoucherID AND b.FEntryID > a.FEntryID AND b.FDC = a.FDC AND "
                              "b.FAmount <> a.FAmount AND b.FAccountID <> a.FAccountID JOIN t_UnpostRunVoucher j ON "
                              "j.FVoucherID = a.FVoucherID AND j.FRunID = 1 AND j.FOutcome = 0"));
        QVERIFY(x > 0);
        const QString ofX = QStringLiteral("FVoucherID = %1").arg(x);
        if (change == QLatin1String("amount")) {
            exec(c, QStringLiteral("UPDATE t_VoucherEntry SET FAmount = FAmount + 1 WHERE %1 AND FEntryID = (SELECT "
                                   "MIN(FEntryID) FROM t_VoucherEntry WHERE %1)")
                        .arg(ofX));
        } else if (change == QLatin1String("trade")) {
            // Same count, same sums per side: only the fingerprint's hash sees it.
            QSqlQuery q(c.database());
            QVERIFY(q.exec(QStringLiteral("SELECT a.FEntryID, a.FAccountID, b.FEntryID, b.FAccountID FROM "
                                          "t_VoucherEntry a JOIN t_VoucherEntry b ON b.FVoucherID = a.FVoucherID AND "
                                          "b.FEntryID > a.FEntryID AND b.FDC = a.FDC AND b.FAmount <> a.FAmount AND "
                                          "b.FAccountID <> a.FAccountID WHERE a.%1 ORDER BY a.FEntryID, b.FEntryID")
                               .arg(ofX)) &&
                    q.next());
            const int ea = q.value(0).toInt(), aa = q.value(1).toInt(), eb = q.value(2).toInt(),
                      ab = q.value(3).toInt();
            q.finish();
            exec(c, QStringLiteral("UPDATE t_VoucherEntry SET FAccountID = %1 WHERE %2 AND FEntryID = %3")
                        .arg(ab)
                        .arg(ofX)
                        .arg(ea));
            exec(c, QStringLiteral("UPDATE t_VoucherEntry SET FAccountID = %1 WHERE %2 AND FEntryID = %3")
                        .arg(aa)
                        .arg(ofX)
                        .arg(eb));
        } else if (change == QLatin1String("added")) {
            exec(c, QStringLiteral("INSERT INTO t_VoucherEntry (FVoucherID, FEntryID, FAccountID, FDC, FAmount, "
                                   "FWrittenOff) VALUES (%1, 99, 1, 1, 0, 0)")
                        .arg(x));
        } else if (change == QLatin1String("writtenoff")) {
            exec(c, QStringLiteral("UPDATE t_VoucherEntry SET FWrittenOff = 1 WHERE %1").arg(ofX));
        } else if (change == QLatin1String("moved")) {
            exec(c, QStringLiteral("UPDATE t_Voucher SET FPeriod = 5 WHERE %1").arg(ofX));
        } else if (change == QLatin1String("posted")) {
            // Posted again by another user, as the ledger posts: the flag, the
            // poster and the balance rows together.
            exec(c, QStringLiteral("UPDATE t_Voucher SET FPosted = 1, FPosterID = 7 WHERE %1").arg(ofX));
            QSqlQuery q(c.database());
            QVERIFY(q.exec(QStringLiteral("SELECT FAccountID, SUM(CASE WHEN FDC = 1 THEN FAmount ELSE 0 END), "
                                          "SUM(CASE WHEN FDC = 1 THEN 0 ELSE FAmount END) FROM t_VoucherEntry "
                                          "WHERE %1 GROUP BY FAccountID")
                               .arg(ofX)));
            std::vector<std::tuple<qlonglong, qlonglong, qlonglong>> sums;
            while (q.next())
                sums.emplace_back(q.value(0).toLongLong(), q.value(1).toLongLong(), q.value(2).toLongLong());
            q.finish();
            for (const auto& [account, debit, credit] : sums) {
                const QString key =
                    QStringLiteral("FAccountID = %1 AND FYear = 2026 AND FPeriod = 6 AND FAdjust = 0").arg(account);
                if (scalar(c, QStringLiteral("SELECT COUNT(*) FROM t_Balance WHERE %1").arg(key)) == 0)
                    exec(c, QStringLiteral("INSERT INTO t_Balance VALUES (%1, 2026, 6, 0, 0, 0)").arg(account));
                exec(c, QStringLiteral("UPDATE t_Balance SET FDebit = FDebit + %1, FCredit = FCredit + %2 WHERE %3")
                            .arg(debit)
                            .arg(credit)
                            .arg(key));
            }
        } else if (change == QLatin1String("deleted")) {
            exec(c, QStringLiteral("DELETE FROM t_VoucherEntry WHERE %1").arg(ofX));
            exec(c, QStringLiteral("DELETE FROM t_Voucher WHERE %1").arg(ofX));
        }
        verifyInvariant(c);
        const QString xEntries = QStringLiteral("SELECT COUNT(*) FROM t_VoucherEntry WHERE %1").arg(ofX);
        const qlonglong xEntriesBefore = scalar(c, xEntries);

        const ledger::RepostResult dry = repost(c, j.recorded.run, true);
        const ledger::RepostResult put = repost(c, j.recorded.run);
        QCOMPARE(put.rows.size(), std::size_t(j.recorded.deposted));
        QCOMPARE(put.count(ledger::RepostOutcome::Reposted), std::size_t(j.recorded.deposted - 1));
        QCOMPARE(dry.rows.size(), put.rows.size());
        for (std::size_t i = 0; i < put.rows.size(); ++i) {
            QCOMPARE(dry.rows[i].id, put.rows[i].id);
            QCOMPARE(dry.rows[i].outcome, put.rows[i].outcome);
        }
        // The one left is last (the reposted come first), with its reason.
        const ledger::RepostRow& left = put.rows.back();
        QCOMPARE(qlonglong(left.id), x);
        QCOMPARE(ledger::repostReasonKey(left.outcome), reason);
        verifyInvariant(c);

        // Every other de-posted voucher has its posting and poster back; the
        // changed one is as the change left it.
        const auto after = ledgercheck::vouchers(c);
        for (const ledgercheck::Row& r : j.result) {
            if (r.code != 0) continue;
            const ledgercheck::Voucher& was = before.at(r.id);
            if (r.id == x) {
                if (change == QLatin1String("deleted")) {
                    QVERIFY(!after.count(r.id));
                } else {
                    QCOMPARE(after.at(r.id).posted, change == QLatin1String("posted") ? 1 : 0);
                    QCOMPARE(after.at(r.id).poster, change == QLatin1String("posted") ? 7 : 0);
                }
                continue;
            }
            QCOMPARE(after.at(r.id).posted, 1);
            QCOMPARE(after.at(r.id).poster, was.poster);
        }
        QCOMPARE(scalar(c, xEntries), xEntriesBefore);
        QCOMPARE(failureNumber([&] { repost(c, j.recorded.run); }), ledger::kRunRepostedAlready);
    }

    // The journal of several runs: newest first, a run of nothing is no run,
    // a reason is at most 200 characters, and the tables are made once.
    // The journal's reader: every row once, in the order asked for, the
    // values exact to both ends of 32-bit integers; on a server, more rows
    // than one fetch of its cursor takes, outside a transaction of the caller.
    void journalRowsInOrder_data() { testbackends::addRows(); }
    void journalRowsInOrder() {
        GL_FETCH_BACKEND(backend);
        Company co = demo(backend, 10, 1, 12);
        constexpr int kRows = 20000;
        std::vector<std::array<int64_t, 3>> want;
        for (int64_t x = 1; x <= kRows; ++x) want.push_back({x % 7 - 3, INT32_MAX - x, INT32_MIN + x - 1});
        std::sort(want.begin(), want.end());
        std::vector<std::array<int64_t, 3>> got;
        ledger::journalsql::forEachRow(
            *co.c,
            QStringLiteral("WITH RECURSIVE n (x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < %1) SELECT x "
                           "% 7 - 3 AS a, 2147483647 - x AS b, x - 2147483649 AS c FROM n")
                .arg(kRows),
            3, {0, 1},
            [&got](const int32_t* f) {
                got.push_back({f[0], f[1], f[2]});
            },
            QStringLiteral("test"));
        QCOMPARE(got.size(), want.size());
        QVERIFY(got == want);
    }

    void journalOfRuns_data() { testbackends::addRows(); }
    void journalOfRuns() {
        GL_FETCH_BACKEND(backend);
        Company co = demo(backend, 400, 5, 12);
        host::Connection& c = *co.c;
        QVERIFY(!ledger::hasJournal(c));
        QVERIFY(ledger::listRuns(c).empty());
        QCOMPARE(failureNumber([&] { ledger::readRun(c, 1); }), ledger::kNoSuchRun);
        QCOMPARE(failureNumber([&] { repost(c, 1, true); }), ledger::kNoSuchRun);

        // A reason one character too long is refused, and nothing is made.
        {
            host::Transaction tx(c);
            ledger::RunRecord r;
            r.year = 2026;
            r.period = 12;
            r.reason = QString(ledger::kRunReasonLength + 1, QChar(0x6708));
            QCOMPARE(failureNumber([&] { ledger::recordRun(c, r, ledger::UnpostSelection(false, 2026, 12).where()); }),
                     host::fail::InvalidCall);
        }
        QVERIFY(!ledger::hasJournal(c));

        const Journaled first = journaledRun(c, false, QString(ledger::kRunReasonLength, QChar(0x6708)));
        const Journaled second = journaledRun(c, true, QStringLiteral("adjusting"));
        // Only the written-off ones are left: the run de-posts nothing and is not recorded.
        const Journaled nothing = journaledRun(c, false);
        QCOMPARE(first.recorded.run, 1);
        QCOMPARE(second.recorded.run, 2);
        QCOMPARE(nothing.recorded.run, 0);
        QCOMPARE(nothing.recorded.deposted, 0);
        QVERIFY(nothing.recorded.kept > 0);
        QCOMPARE(scalar(c, QStringLiteral("SELECT COUNT(*) FROM t_UnpostRunVoucher WHERE FRunID > 2")), 0);

        const std::vector<ledger::RunInfo> runs = ledger::listRuns(c);
        QCOMPARE(runs.size(), std::size_t(2));
        QCOMPARE(runs[0].run, 2);
        QCOMPARE(runs[0].adjust, true);
        QCOMPARE(runs[0].reason, QStringLiteral("adjusting"));
        QCOMPARE(runs[1].run, 1);
        QCOMPARE(runs[1].reason.size(), ledger::kRunReasonLength);
        QCOMPARE(runs[1].deposted, first.recorded.deposted);
        QCOMPARE(runs[1].kept, first.recorded.kept);
        QVERIFY(runs[1].selection.contains(QStringLiteral("\"groups\"")));

        // Undo in any order; the other run is untouched by either.
        repost(c, 1);
        verifyInvariant(c);
        QVERIFY(ledger::listRuns(c)[1].reposted);
        QVERIFY(!ledger::listRuns(c)[0].reposted);
        repost(c, 2);
        verifyInvariant(c);
        QCOMPARE(scalar(c, QStringLiteral("SELECT COUNT(*) FROM t_UnpostRunVoucher WHERE FOutcome = 0 AND (FRepost "
                                          "IS NULL OR FRepost <> 0)")),
                 0);
    }

    // The voucher-update component leaves the run's number in its third
    // argument: the journal's newest run, whose counts are those of the rows
    // it returned; 0 for a run that de-posts nothing, which leaves no run.
    void runNumberThroughTheComponent_data() { testbackends::addRows(); }
    void runNumberThroughTheComponent() {
        GL_FETCH_BACKEND(backend);
        ledger::registerDataComponents();
        Company co = demo(backend, 500, 11, 6);
        host::Connection& c = *co.c;
        ledger::Session s;
        s.connectionString = co.connection;
        s.userName = QStringLiteral("administrator");
        s.userId = 1;
        s.acctId = QStringLiteral("demo");
        s.subId = QStringLiteral("GL");
        const host::ObjectRef vu = host::createObject(QStringLiteral("WQNGLVoucher.VoucherUpdate"));
        const auto run = [&](bool adjust, int32_t* number) -> std::vector<ledgercheck::Row> {
            host::Variant props(ledger::makePropsString(s)), third;
            host::Variant f(host::ObjectRef(std::make_shared<Filter>(adjust)));
            const host::Variant result =
                host::call(vu, QStringLiteral("UnPostByFilter"),
                           {host::Arg::byRef(props), host::Arg::byRef(f), host::Arg::byRef(third)});
            *number = third.type() == host::Variant::Type::Int32 ? third.toInt32() : -2;
            return ledgercheck::rows(*std::dynamic_pointer_cast<host::RecordSet>(result.toObject()));
        };
        for (const bool adjust : {false, true}) {
            int32_t number = -1;
            const std::vector<ledgercheck::Row> rows = run(adjust, &number);
            QCOMPARE(number, adjust ? 2 : 1);
            const ledger::RunInfo newest = ledger::listRuns(c).front();
            QCOMPARE(newest.run, number);
            QCOMPARE(newest.adjust, adjust);
            QCOMPARE(newest.userName, QStringLiteral("administrator"));
            const auto done = std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.code == 0; });
            QCOMPARE(qsizetype(newest.deposted), qsizetype(done));
            QCOMPARE(qsizetype(newest.kept), qsizetype(rows.size()) - done);
            QCOMPARE(ledgercheck::rows(*ledger::runResultRows(c, number)), rows);
        }
        // Only written-off vouchers are left: a run that de-posts nothing.
        int32_t number = -1;
        const std::vector<ledgercheck::Row> rows = run(false, &number);
        QVERIFY(!rows.empty());
        QCOMPARE(number, 0);
        QCOMPARE(ledger::listRuns(c).size(), std::size_t(2));
        QCOMPARE(scalar(c, QStringLiteral("SELECT COUNT(*) FROM t_UnpostRunVoucher WHERE FRunID > 2")), 0);
    }

    // A narrowed run keeps its narrowing (the groups by name, the numbers,
    // the dates) and its reason in the journal, and only the vouchers it took.
    void narrowedRunJournal_data() { testbackends::addRows(); }
    void narrowedRunJournal() {
        GL_FETCH_BACKEND(backend);
        Company co = demo(backend, 800, 13, 6);
        host::Connection& c = *co.c;
        ledger::UnpostRequest u;
        u.userId = 1;
        u.userName = QStringLiteral("administrator");
        u.machine = QStringLiteral("TESTBOX");
        u.narrowing.groups = {1};
        u.narrowing.numbers = std::pair{1, 40};
        u.narrowing.from = QDate(2026, 1, 1);
        u.narrowing.to = QDate(2026, 12, 31);
        u.reason = QStringLiteral("凭证字记 1-40 更正");
        int32_t run = 0;
        const std::vector<ledgercheck::Row> rows = ledgercheck::rows(*ledger::unpostByFilter(c, u, &run));
        QCOMPARE(run, 1);
        const ledger::RunDetail detail = ledger::readRun(c, run);
        QCOMPARE(QJsonDocument::fromJson(detail.info.selection.toUtf8()).object(),
                 QJsonObject({{QStringLiteral("groups"), QJsonArray{QStringLiteral("记")}},
                              {QStringLiteral("numbers"), QJsonArray{1, 40}},
                              {QStringLiteral("from"), QStringLiteral("2026-01-01")},
                              {QStringLiteral("to"), QStringLiteral("2026-12-31")}}));
        QCOMPARE(detail.info.reason, u.reason);
        QCOMPARE(ledgercheck::rows(*ledger::runResultRows(detail)), rows);
        for (const ledger::RunVoucher& v : detail.vouchers) {
            QCOMPARE(v.group, 1);
            QVERIFY(v.number >= 1 && v.number <= 40);
        }
        const qlonglong selected = scalar(
            c, QStringLiteral("SELECT COUNT(*) FROM t_Voucher WHERE FGroupID = 1 AND FNumber BETWEEN 1 AND 40 AND "
                              "FYear = 2026 AND FPeriod = 6 AND FAdjust = 0 AND (FPosted = 1 OR FVoucherID IN (SELECT "
                              "FVoucherID FROM t_UnpostRunVoucher))"));
        QCOMPARE(qlonglong(detail.vouchers.size()), selected);
        QVERIFY(selected > 0);
        // The whole period's journal says so.
        u.narrowing = {};
        u.reason.clear();
        QCOMPARE((ledger::unpostByFilter(c, u, &run), run), 2);
        const ledger::RunInfo whole = ledger::listRuns(c).front();
        QCOMPARE(QJsonDocument::fromJson(whole.selection.toUtf8()).object(),
                 QJsonObject({{QStringLiteral("groups"), QJsonArray()},
                              {QStringLiteral("numbers"), QJsonValue::Null},
                              {QStringLiteral("from"), QJsonValue::Null},
                              {QStringLiteral("to"), QJsonValue::Null}}));
        QVERIFY(whole.reason.isEmpty());
    }

    // The writer that a pass feeds (some dozens of rows a statement, the
    // last statement shorter) gives each voucher the outcome and fingerprint
    // that the journal's SQL computes from the same entries, which is what a
    // repost compares; ids out of order are refused as they come.
    void writerMatchesTheSqlFingerprint() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        Company co = demo(testbackends::kSqlite, 500, 9, 4);
        host::Connection& c = *co.c;
        const QString sel = ledger::UnpostSelection(false, 2026, 4).where();
        ledger::RunRecord r;
        r.year = 2026;
        r.period = 4;
        const auto rows = [&](const QString& sql) { return ledgercheck::queryRows(c, sql); };
        host::Transaction tx(c);
        ledger::JournalWriter writer(c, r);
        {
            QSqlQuery q(c.database());
            QVERIFY(q.exec(QStringLiteral("SELECT v.FVoucherID, v.FPosterID, v.FGroupID, v.FNumber, v.FPeriod, "
                                          "e.FAccountID, e.FDC, e.FAmount, e.FWrittenOff FROM t_Voucher v LEFT JOIN "
                                          "t_VoucherEntry e ON e.FVoucherID = v.FVoucherID WHERE %1 ORDER BY "
                                          "v.FVoucherID, e.FEntryID")
                               .arg(sel)));
            int last = 0;
            while (q.next()) {
                const int id = q.value(0).toInt();
                if (id != last) {
                    writer.voucher(id, q.value(1).toLongLong(), q.value(2).toInt(), q.value(3).toInt(),
                                   q.value(4).toInt());
                    last = id;
                }
                if (!q.value(5).isNull())
                    writer.entry(q.value(5).toLongLong(), q.value(6).toLongLong(), q.value(7).toLongLong(),
                                 q.value(8).toLongLong());
            }
            QCOMPARE(failureNumber([&] { writer.voucher(last, 0, 0, 0, 0); }), host::fail::Database);
        }
        const ledger::RecordedRun recorded = writer.finish();
        QCOMPARE(recorded.run, 1);
        const QStringList written =
            rows(QStringLiteral("SELECT FVoucherID, FOutcome, FPosterID, FGroupID, FNumber, "
                                "FPeriod, FEntries, FDebit, FCredit, FHash FROM "
                                "t_UnpostRunVoucher WHERE FRunID = 1 ORDER BY FVoucherID"));
        const QStringList bySql =
            rows(QStringLiteral("SELECT v.FVoucherID, %1, MIN(v.FPosterID), MIN(v.FGroupID), MIN(v.FNumber), "
                                "MIN(v.FPeriod), %2 FROM t_Voucher v LEFT JOIN t_VoucherEntry e ON e.FVoucherID = "
                                "v.FVoucherID WHERE %3 GROUP BY v.FVoucherID ORDER BY v.FVoucherID")
                     .arg(ledger::journalsql::writtenOff(QStringLiteral("e")),
                          ledger::journalsql::fingerprint(QStringLiteral("e")), sel));
        QVERIFY(written.size() > 100);
        QCOMPARE(written, bySql);
        QCOMPARE(std::size_t(recorded.deposted + recorded.kept), std::size_t(written.size()));
        QCOMPARE(failureNumber([&] { writer.finish(); }), host::fail::InvalidCall);
    }

    // On a server a voucher another session holds is waited for, up to the
    // lock bound; then the repost fails whole and the run can be re-posted
    // once the other session is done.
    void repostWaitsBounded() {
        GL_REQUIRE_BACKEND(testbackends::kPostgresql);
        Company co = demo(testbackends::kPostgresql, 300, 4, 6);
        host::Connection& c = *co.c;
        const Journaled j = journaledRun(c, false);
        QVERIFY(j.recorded.run > 0);
        const QString afterRun = dumpLedger(c);
        const qlonglong logRows = scalar(c, QStringLiteral("SELECT COUNT(*) FROM t_log"));
        const auto held = std::find_if(j.result.begin(), j.result.end(), [](const auto& r) { return r.code == 0; });
        QVERIFY(held != j.result.end());
        {
            const host::ConnectionRef other = host::Connection::open(co.connection);
            other->beginTransaction();
            exec(
                *other,
                QStringLiteral("UPDATE t_Voucher SET FExplanation = FExplanation WHERE FVoucherID = %1").arg(held->id));
            QCOMPARE(failureNumber([&] { repost(c, j.recorded.run); }), host::fail::LockTimeout);
            QVERIFY(!c.inTransaction());
            QCOMPARE(dumpLedger(c), afterRun);
            QVERIFY(!ledger::listRuns(c).front().reposted);
            QCOMPARE(scalar(c, QStringLiteral("SELECT COUNT(*) FROM t_log")), logRows);
            // A dry run reads without waiting.
            QCOMPARE(repost(c, j.recorded.run, true).count(ledger::RepostOutcome::Reposted),
                     std::size_t(j.recorded.deposted));
            other->rollback();
        }
        QCOMPARE(repost(c, j.recorded.run).count(ledger::RepostOutcome::Reposted), std::size_t(j.recorded.deposted));
        verifyInvariant(c);
    }

    // Two sessions that make the journal at once: one makes it, the other
    // waits for it and finds it made; neither fails.
    void journalMadeOnceByTwoSessions() {
        GL_REQUIRE_BACKEND(testbackends::kPostgresql);
        Company co = demo(testbackends::kPostgresql, 50, 2, 6);
        const QString cs = co.connection;
        host::Connection& a = *co.c;
        a.beginTransaction();
        ledger::ensureJournal(a);
        std::atomic<int> other{0};  // 1 done, -1 failed
        std::thread t([&] {
            try {
                const host::ConnectionRef b = host::Connection::open(cs);
                host::Transaction tx(*b);
                ledger::ensureJournal(*b);
                tx.commit();
                other = 1;
            } catch (const host::Error&) {
                other = -1;
            }
        });
        // The other session waits for this one's lock of the journal.
        const host::ConnectionRef watch = host::Connection::open(cs);
        const QString waiting = QStringLiteral(
            "SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND classid = 7406 AND "
            "database = (SELECT oid FROM pg_database WHERE datname = current_database())");
        QTRY_VERIFY_WITH_TIMEOUT(scalar(*watch, waiting) == 1 || other != 0, 20000);
        QCOMPARE(other.load(), 0);
        a.commit();
        t.join();
        QCOMPARE(other.load(), 1);
        QVERIFY(ledger::hasJournal(a));
    }
};

QTEST_GUILESS_MAIN(TestLedgerJournal)
#include "tst_ledger_journal.moc"
