// The same on a PostgreSQL company through ODBC: a company made by the
// ledger's demo on a fresh database (then copied, as a template, for each
// case), gltool-cli given its property string. The lock is the server's
// session lock; a killed run's session ends when the server notices the
// connection is gone, and its open transaction is rolled back with it.
//   - two runs at once: one proceeds, the other is refused
//   - a run killed while it holds the lock frees it
//   - a run killed at moments spread over its length leaves the invariant
//     true and its work done wholly or not at all; each kill first stops the
//     run (SIGSTOP) and asks the server what it holds, and some kills must
//     have found it inside a transaction that had written, its lock held, and
//     left nothing done

#include "ledger/demo.h"
#include "tests/proof/lockchecks.h"
#include "tests/support/heldlocks.h"
#include "tests/support/pgtest.h"

#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>

#include <time.h>

namespace {

QString withDatabase(const QString& cs, const QString& name) {
    QString out = cs;
    out.replace(QRegularExpression(QStringLiteral("(^|;)Database=[^;]*"), QRegularExpression::CaseInsensitiveOption),
                QStringLiteral("\\1Database=") + name);
    return out;
}

QString databaseOf(const QString& cs) {
    return QRegularExpression(QStringLiteral("(?:^|;)Database=([^;]*)"), QRegularExpression::CaseInsensitiveOption)
        .match(cs)
        .captured(1);
}

// A new database made from `templateCs`'s database; its connection string.
QString copyOfDatabase(const QString& templateCs) {
    const QString name =
        QStringLiteral("gltool_p_%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(16));
    const QString conn = QStringLiteral("proof-admin-") + name;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), conn);
        db.setDatabaseName(qEnvironmentVariable("GLTOOL_TEST_PG_ADMIN"));
        if (!db.open()) qFatal("cannot reach the test server: %s", qPrintable(db.lastError().text()));
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("CREATE DATABASE %1 TEMPLATE %2").arg(name, databaseOf(templateCs))))
            qFatal("CREATE DATABASE failed: %s", qPrintable(q.lastError().text()));
        q.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(conn);
    return withDatabase(templateCs, name);
}

void sleepUntil(const QElapsedTimer& clock, qint64 ns) {
    while (clock.nsecsElapsed() < ns) {
        const qint64 left = ns - clock.nsecsElapsed();
        timespec t{time_t(left / 1000000000), long(left % 1000000000)};
        ::nanosleep(&t, nullptr);
    }
}

constexpr int kKills = 24;
constexpr int kMidRun = 3;  // kills at least that find the run writing and leave nothing done

}  // namespace

class TestProofLockServer : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString template_;
    proof::Counts before_;
    qint64 runNs_ = 0;
    int kills_ = 0;
    int midRun_ = 0;  // kills inside a transaction of the run that had written, with nothing done

    lockchecks::Company company() {
        lockchecks::Company co;
        co.connection = copyOfDatabase(template_);
        co.env[QStringLiteral("GLTOOL_PROPS")] = proof::propsFor(co.connection);
        co.folder = dir_.path();
        return co;
    }

private slots:
    void initTestCase() {
        if (!pgtest::available()) QSKIP("no PostgreSQL test server (GLTOOL_TEST_PG_ADMIN)");
        QVERIFY(dir_.isValid());
        template_ = pgtest::freshDatabase();
        auto c = host::Connection::open(template_);
        ledger::DemoOptions o;
        o.vouchers = 6000;  // a report that outgrows a pipe's buffer
        o.logEntries = 50;
        ledger::fillDemoCompany(*c, o);
        before_ = proof::counts(*c);
    }

    void twoRunsTogether() {
        lockchecks::twoRunsTogether(company(), QStringLiteral("chs"),
                                    QStringLiteral(u"当前使用的功能与其他用户有冲突,目前无法使用!"));
    }

    void killedHolderFreesLock() { lockchecks::killedHolderFreesLock(company(), 10000); }

    void killedAtMoments_data() {
        QTest::addColumn<int>("step");
        for (int i = 0; i < kKills; ++i)
            QTest::newRow(qPrintable(QStringLiteral("kill %1/%2").arg(2 * i + 1).arg(2 * kKills))) << i;
    }
    void killedAtMoments() {
        QFETCH(int, step);
        if (runNs_ == 0) {
            // The length of a whole run, timed the way the kills are.
            const lockchecks::Company co = company();
            QProcess p;
            proof::prepare(p, co.env);
            p.setStandardOutputFile(dir_.filePath(QStringLiteral("whole.out")));
            QElapsedTimer clock;
            clock.start();
            p.start(proof::cliProgram(), lockchecks::unpostArgs(co));
            QVERIFY(p.waitForStarted(10000));
            p.closeWriteChannel();
            const proof::Result r = proof::finish(p);
            runNs_ = clock.nsecsElapsed();
            QVERIFY2(r.status == 0, qPrintable(r.describe()));
            qInfo("an unkilled run on the server takes %.0f ms", double(runNs_) / 1e6);
        }
        const lockchecks::Company co = company();
        const qint64 at = runNs_ * (2 * step + 1) / (2 * kKills);
        auto probe = host::Connection::open(co.connection);
        QProcess p;
        proof::prepare(p, co.env);
        p.setStandardOutputFile(dir_.filePath(QStringLiteral("killed.out")));
        QElapsedTimer clock;
        clock.start();
        p.start(proof::cliProgram(), lockchecks::unpostArgs(co));
        QVERIFY(p.waitForStarted(10000));
        p.closeWriteChannel();
        sleepUntil(clock, at);
        // Stopped, then the server asked, then killed: whether the run's
        // transaction had written (it has a transaction id) and its lock was
        // held at the kill is known.
        bool writing = false, locked = false;
        if (heldlocks::stop(p.processId())) {
            writing = proof::number(*probe, QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = "
                                                           "current_database() AND pid <> pg_backend_pid() AND "
                                                           "backend_xid IS NOT NULL")) > 0;
            locked = proof::number(*probe, QStringLiteral("SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' "
                                                          "AND granted AND database = (SELECT oid FROM pg_database "
                                                          "WHERE datname = current_database())")) > 0;
        }
        probe.reset();
        ::kill(pid_t(p.processId()), SIGKILL);
        QVERIFY(p.waitForFinished(30000));
        ++kills_;

        qint64 took = 0;
        QVERIFY2(lockchecks::lockFreeWithin(co.connection, 10000, &took), "the killed run's lock stays taken");
        // The run's own sessions end when the server notices; until then a
        // transaction of it may still be finishing.
        auto c = host::Connection::open(co.connection);
        QElapsedTimer gone;
        gone.start();
        while (proof::number(*c, QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = "
                                                "current_database() AND pid <> pg_backend_pid()")) > 0) {
            QVERIFY2(gone.elapsed() < 10000, "the killed run's sessions stay on the server");
            QThread::msleep(20);
        }
        const QStringList broken = ledger::checkInvariant(*c);
        QVERIFY2(broken.isEmpty(), qPrintable(broken.mid(0, 3).join(QLatin1String("; "))));
        const proof::Counts now = proof::counts(*c);
        proof::Counts whole = before_;
        whole.posted -= before_.postable;
        whole.postable = 0;
        whole.log += 1;
        whole.runLog += 1;
        QVERIFY2(now == before_ || now == whole, qPrintable(QStringLiteral("half a run: ") + proof::describe(now)));
        if (writing && locked && now == before_) ++midRun_;
        qInfo("killed at %.0f ms%s: %s; the lock was free after %lld ms", double(at) / 1e6,
              writing  ? " inside its transaction"
              : locked ? " holding the lock"
                       : "",
              now == before_ ? "nothing done" : "the whole run", took);
    }

    // The kills landed: some found the run inside a transaction that had
    // written, and left nothing done.
    void killsLandedMidRun() {
        qInfo("of %d kills, %d inside the run's transaction left nothing done", kills_, midRun_);
        if (kills_ == 0) QSKIP("no kill was made");
        QVERIFY2(midRun_ >= kMidRun, "the kills did not land inside the run's transaction");
    }
};

QTEST_GUILESS_MAIN(TestProofLockServer)
#include "tst_proof_lock_server.moc"
