// The journal of runs under kills: gltool-cli de-posting a demo company is
// killed outright (SIGKILL) at moments spread evenly over the length of an
// unkilled run (and a fifth beyond it), on SQLite and on PostgreSQL through ODBC (the backend a data
// row). After every kill the run and its journal are there together, or
// neither is: no journal run and every voucher posted as before; or exactly
// one run whose counts are the run's, with a row for every voucher it took,
// the posters of the de-posted ones as they were before the run. The first
// whole run of each backend is put back from its journal, to the company it
// was before.
//
// Each kill first stops the run (SIGSTOP) and looks at what it holds (SQLite's
// write lock; on the server a transaction that has written), so some kills
// must have found the run inside its transaction with its function lock held,
// and left nothing done.

#include "ledger/demo.h"
#include "ledger/journal.h"
#include "ledger/repost.h"
#include "ledger/schema.h"
#include "tests/proof/proofkit.h"
#include "tests/support/backends.h"
#include "tests/support/heldlocks.h"
#include "tests/support/pgtest.h"

#include <QTemporaryDir>

#include <algorithm>
#include <map>
#include <vector>

namespace {

constexpr int kKills = 14;
constexpr int kMidRun = 3;  // kills at least, per backend, that find the run writing and leave nothing done

// A company of one backend, ready for a run: how gltool-cli reaches it.
struct Company {
    QStringList session;
    QHash<QString, QString> env;
    QString connection;
    QString file;  // SQLite
};

// What a whole run leaves, read from the company before it.
struct Before {
    proof::Counts counts;
    qint64 kept = 0;     // posted vouchers of the current period the run keeps (written off)
    qint64 posters = 0;  // the sum of the posters of the vouchers it de-posts
    QString ledger;      // the ledger's tables, for the undo
};

QString selection(const QString& more = QString()) {
    return QStringLiteral(
               "v.FPosted = 1 AND v.FYear = (SELECT CAST(FValue AS INTEGER) FROM t_SystemProfile WHERE FCategory = "
               "'GL' AND FKey = 'CurrentYear') AND v.FPeriod = (SELECT CAST(FValue AS INTEGER) FROM t_SystemProfile "
               "WHERE FCategory = 'GL' AND FKey = 'CurrentPeriod') AND v.FAdjust = 0%1")
        .arg(more);
}
const QString kWrittenOff =
    QStringLiteral("EXISTS (SELECT 1 FROM t_VoucherEntry e WHERE e.FVoucherID = v.FVoucherID AND e.FWrittenOff = 1)");

// The ledger's own tables, row by row in key order.
QString dumpLedger(host::Connection& c) {
    QString out;
    for (const QString& sql :
         {QStringLiteral("SELECT FVoucherID, FYear, FPeriod, FAdjust, FGroupID, FNumber, FPosted, FPosterID FROM "
                         "t_Voucher ORDER BY FVoucherID"),
          QStringLiteral("SELECT FVoucherID, FEntryID, FAccountID, FDC, FAmount, FWrittenOff FROM t_VoucherEntry "
                         "ORDER BY FVoucherID, FEntryID"),
          QStringLiteral("SELECT FAccountID, FYear, FPeriod, FAdjust, FDebit, FCredit FROM t_Balance ORDER BY "
                         "FAccountID, FYear, FPeriod, FAdjust")}) {
        auto rows = c.execute(sql, 0);
        while (!rows->eof()) {
            for (int i = 0; i < rows->fieldCount(); ++i)
                out += rows->value(i).toText() + (i + 1 < rows->fieldCount() ? u',' : u'\n');
            rows->moveNext();
        }
        rows->close();
        out += u'|';
    }
    return out;
}

Before readBefore(host::Connection& c) {
    Before b;
    b.counts = proof::counts(c);
    b.kept = proof::number(c, QStringLiteral("SELECT COUNT(*) FROM t_Voucher v WHERE ") +
                                  selection(QStringLiteral(" AND ") + kWrittenOff));
    b.posters = proof::number(c, QStringLiteral("SELECT COALESCE(SUM(v.FPosterID), 0) FROM t_Voucher v WHERE ") +
                                     selection(QStringLiteral(" AND NOT ") + kWrittenOff));
    b.ledger = dumpLedger(c);
    return b;
}

// "none", "whole", or what is wrong: the run and its journal, together or neither.
QString runAndJournal(host::Connection& c, const Before& before) {
    const QStringList broken = ledger::checkInvariant(c);
    if (!broken.isEmpty()) return QStringLiteral("invariant: ") + broken.mid(0, 3).join(QLatin1String("; "));
    const proof::Counts now = proof::counts(c);
    proof::Counts whole = before.counts;
    whole.posted -= before.counts.postable;
    whole.postable = 0;
    whole.log += 1;
    whole.runLog += 1;
    const std::vector<ledger::RunInfo> runs = ledger::listRuns(c);
    const qint64 journaled =
        ledger::hasJournal(c) ? proof::number(c, QStringLiteral("SELECT COUNT(*) FROM t_UnpostRunVoucher")) : 0;
    if (now == before.counts) {
        if (!runs.empty() || journaled != 0)
            return QStringLiteral("nothing de-posted, but %1 runs and %2 vouchers journaled")
                .arg(runs.size())
                .arg(journaled);
        return QStringLiteral("none");
    }
    if (now != whole) return QStringLiteral("half a run: ") + proof::describe(now);
    if (runs.size() != 1) return QStringLiteral("the whole run, but %1 runs journaled").arg(runs.size());
    const ledger::RunInfo& r = runs.front();
    if (r.run != 1 || r.deposted != before.counts.postable || r.kept != before.kept ||
        journaled != before.counts.postable + before.kept)
        return QStringLiteral(
                   "the whole run, but its journal says run %1: %2 de-posted, %3 kept, %4 vouchers (the "
                   "run: %5, %6)")
            .arg(r.run)
            .arg(r.deposted)
            .arg(r.kept)
            .arg(journaled)
            .arg(before.counts.postable)
            .arg(before.kept);
    const qint64 posters = proof::number(
        c, QStringLiteral("SELECT COALESCE(SUM(FPosterID), 0) FROM t_UnpostRunVoucher WHERE FOutcome = 0"));
    const qint64 unposted =
        proof::number(c, QStringLiteral("SELECT COUNT(*) FROM t_UnpostRunVoucher j JOIN t_Voucher v "
                                        "ON v.FVoucherID = j.FVoucherID WHERE j.FOutcome = 0 AND "
                                        "v.FPosted = 0"));
    if (posters != before.posters || unposted != before.counts.postable)
        return QStringLiteral("the whole run, but its journal has posters %1 (before: %2) and %3 unposted vouchers")
            .arg(posters)
            .arg(before.posters)
            .arg(unposted);
    return QStringLiteral("whole");
}

}  // namespace

class TestProofJournal : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    int made_ = 0;
    struct Backend {
        QString pristine;  // the SQLite demo file, or the server's demo database
        Before before;
        qint64 runNs = 0;
        proof::KillTally kills;
        bool undone = false;  // a whole run was put back from its journal
    };
    std::map<QString, Backend> backends_;

    Backend& prepared(const QString& name) {
        Backend& b = backends_[name];
        if (!b.pristine.isEmpty()) return b;
        if (name == testbackends::kPostgresql) {
            b.pristine = pgtest::demoDatabase(20000, 7);
        } else {
            b.pristine = proof::makeDemo(dir_.filePath(QStringLiteral("pristine.db")), 50000);
        }
        auto c = host::Connection::open(name == testbackends::kPostgresql ? b.pristine
                                                                          : ledger::sqliteConnectionString(b.pristine));
        b.before = readBefore(*c);
        return b;
    }

    Company company(const QString& name) {
        const Backend& b = prepared(name);
        Company co;
        if (name == testbackends::kPostgresql) {
            co.connection = pgtest::copyOfDatabase(b.pristine);
            co.env[QStringLiteral("GLTOOL_PROPS")] = proof::propsFor(co.connection);
            return co;
        }
        co.file = proof::copyCompany(b.pristine, dir_.filePath(QStringLiteral("company%1.db").arg(++made_)));
        co.session = {QStringLiteral("--company"), co.file};
        co.connection = ledger::sqliteConnectionString(co.file);
        return co;
    }

    static QStringList unpostArgs(const Company& co) {
        return co.session + QStringList{QStringLiteral("unpost"), QStringLiteral("--yes")};
    }

    // Whether the stopped run `pid` is inside its transaction having written,
    // with its function lock held.
    static bool writingLocked(const Company& co, qint64 pid, host::Connection* probe) {
        if (probe) {
            const bool writing =
                proof::number(*probe, QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = "
                                                     "current_database() AND pid <> pg_backend_pid() AND "
                                                     "backend_xid IS NOT NULL")) > 0;
            const bool locked =
                proof::number(*probe, QStringLiteral("SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND "
                                                     "granted AND database = (SELECT oid FROM pg_database WHERE "
                                                     "datname = current_database())")) > 0;
            return writing && locked;
        }
        bool locked = false;
        const QDir locks(QFileInfo(co.file).canonicalFilePath() + QStringLiteral(".locks"));
        for (const QString& name : locks.entryList(QDir::Files))
            locked = locked || heldlocks::holds(pid, locks.filePath(name), heldlocks::Kind::Flock);
        return locked && heldlocks::sqliteWriting(pid, co.file);
    }

    // Waits until the killed run's sessions have left the server.
    static bool sessionsGone(host::Connection& c) {
        QElapsedTimer gone;
        gone.start();
        while (proof::number(c, QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = "
                                               "current_database() AND pid <> pg_backend_pid()")) > 0) {
            if (gone.elapsed() > 10000) return false;
            QThread::msleep(20);
        }
        return true;
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        qputenv("LEDGER_LANGUAGE", "en");
        qputenv("TZ", "UTC");
    }

    // The length of a whole run, timed the way the kills are: the middle one
    // of three. The whole run's journal is checked too.
    void unkilledRun_data() { testbackends::addRows(); }
    void unkilledRun() {
        GL_FETCH_BACKEND(backend);
        Backend& b = prepared(backend);
        QVERIFY2(b.before.counts.postable > 1000 && b.before.kept > 0, qPrintable(proof::describe(b.before.counts)));
        std::vector<qint64> times;
        for (int i = 0; i < 3; ++i) {
            const Company co = company(backend);
            QProcess p;
            proof::prepare(p, co.env);
            p.setStandardOutputFile(dir_.filePath(QStringLiteral("whole.out")));
            QElapsedTimer clock;
            clock.start();
            p.start(proof::cliProgram(), unpostArgs(co));
            QVERIFY(p.waitForStarted(10000));
            p.closeWriteChannel();
            const proof::Result r = proof::finish(p);
            times.push_back(clock.nsecsElapsed());
            QVERIFY2(r.status == 0, qPrintable(r.describe()));
            auto c = host::Connection::open(co.connection);
            QCOMPARE(runAndJournal(*c, b.before), QStringLiteral("whole"));
            c.reset();
            if (co.file.isEmpty())
                pgtest::dropDatabase(co.connection);
            else
                proof::removeCompany(co.file);
        }
        std::sort(times.begin(), times.end());
        b.runNs = times[1];
        qInfo("an unkilled run (%lld to de-post) takes %.0f ms", b.before.counts.postable, double(b.runNs) / 1e6);
    }

    void killedRun_data() {
        testbackends::addColumn();
        QTest::addColumn<int>("step");
        for (const QString& b : testbackends::here())
            for (int i = 0; i < kKills; ++i)
                testbackends::newRow(b, QStringLiteral("kill %1/%2").arg(2 * i + 1).arg(2 * kKills)) << i;
    }
    void killedRun() {
        GL_FETCH_BACKEND(backend);
        QFETCH(int, step);
        Backend& b = prepared(backend);
        QVERIFY(b.runNs > 0);
        const Company co = company(backend);
        const bool server = co.file.isEmpty();
        // Over a little more than the run's length, so that the last kills
        // also find it committing or done.
        const qint64 at = b.runNs * 6 / 5 * (2 * step + 1) / (2 * kKills);
        std::shared_ptr<host::Connection> probe;
        if (server) probe = host::Connection::open(co.connection);

        QProcess p;
        proof::prepare(p, co.env);
        p.setStandardOutputFile(dir_.filePath(QStringLiteral("killed.out")));
        QElapsedTimer clock;
        clock.start();
        p.start(proof::cliProgram(), unpostArgs(co));
        QVERIFY(p.waitForStarted(10000));
        p.closeWriteChannel();
        proof::sleepUntil(clock, at);
        // Stopped, looked at, killed: what the run held at the kill is known.
        const qint64 pid = p.processId();
        const bool midRun = heldlocks::stop(pid) && writingLocked(co, pid, probe.get());
        probe.reset();
        ::kill(pid_t(pid), SIGKILL);
        QVERIFY(p.waitForFinished(30000));

        auto c = host::Connection::open(co.connection);
        if (server) QVERIFY2(sessionsGone(*c), "the killed run's sessions stay on the server");
        const QString state = runAndJournal(*c, b.before);
        QVERIFY2(state == QLatin1String("none") || state == QLatin1String("whole"), qPrintable(state));
        b.kills.note(midRun && state == QLatin1String("none"));
        qInfo("killed at %.0f ms%s: %s", double(at) / 1e6, midRun ? " inside its transaction" : "", qPrintable(state));

        // The first whole run is put back from its journal, to the company it was.
        if (state == QLatin1String("whole") && !b.undone) {
            ledger::RepostRequest r;
            r.run = 1;
            r.userId = 1;
            r.userName = QStringLiteral("administrator");
            r.machine = QStringLiteral("PROOF");
            const ledger::RepostResult put = ledger::repostRun(*c, r);
            QCOMPARE(put.count(ledger::RepostOutcome::Reposted), std::size_t(b.before.counts.postable));
            QCOMPARE(dumpLedger(*c), b.before.ledger);
            b.undone = true;
        }
        c.reset();
        if (server)
            pgtest::dropDatabase(co.connection);
        else
            proof::removeCompany(co.file);
    }

    // The kills landed: some found the run inside its transaction, its lock
    // held, and left nothing done, so the rollback of a run and its journal
    // together was seen.
    void killsLandedMidRun_data() { testbackends::addRows(); }
    void killsLandedMidRun() {
        GL_FETCH_BACKEND(backend);
        PROOF_VERIFY_KILLS_LANDED(backends_[backend].kills, kMidRun);
    }
};

QTEST_GUILESS_MAIN(TestProofJournal)
#include "tst_proof_journal.moc"
