// Whole de-posting runs at the same time on one company, on SQLite and on
// PostgreSQL through ODBC (the backend a data row): one proceeds, the other is
// refused with the lock's text in the run's language; a run killed while it
// holds the lock leaves it free (at once on SQLite; on a server once its
// session ends, its open transaction rolled back with it).
//
// An SQLite company is a copy of one demo file; a server company a copy, as a
// template, of one demo database, gltool-cli given its property string. On
// the server a run is also killed at moments spread over its length: each
// kill leaves the invariant true and the work done wholly or not at all; each
// first stops the run (SIGSTOP) and asks the server what it holds, and some
// kills must have found it inside a transaction that had written, its lock
// held, and left nothing done.

#include "ledger/demo.h"
#include "tests/proof/runlockchecks.h"
#include "tests/support/backends.h"
#include "tests/support/heldlocks.h"
#include "tests/support/pgtest.h"

#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>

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
    const QString name = QStringLiteral("gltool_p_%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(16));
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

constexpr int kKills = 24;
constexpr int kMidRun = 3;  // kills at least that find the run writing and leave nothing done

}  // namespace

class TestProofLock : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString pristine_;  // the SQLite demo file
    int made_ = 0;
    QString template_;  // the server's demo database
    proof::Counts before_;
    qint64 runNs_ = 0;
    proof::KillTally kills_;  // mid-run: inside a transaction of the run that had written, with nothing done

    // A new company on `backend`, a copy of that backend's demo company (made at its first use).
    runlockchecks::Company company(const QString& backend) {
        runlockchecks::Company co;
        co.folder = dir_.path();
        if (backend == testbackends::kPostgresql) {
            if (template_.isEmpty()) {
                template_ = pgtest::freshDatabase();
                auto c = host::Connection::open(template_);
                ledger::DemoOptions o;
                o.vouchers = 6000;  // a report that outgrows a pipe's buffer
                o.logEntries = 50;
                ledger::fillDemoCompany(*c, o);
                before_ = proof::counts(*c);
            }
            co.connection = copyOfDatabase(template_);
            co.env[QStringLiteral("GLTOOL_PROPS")] = proof::propsFor(co.connection);
            return co;
        }
        if (pristine_.isEmpty())
            // Enough vouchers that a report outgrows a pipe's buffer.
            pristine_ = proof::makeDemo(dir_.filePath(QStringLiteral("pristine.db")), 10000);
        const QString file = proof::copyCompany(pristine_, dir_.filePath(QStringLiteral("company%1.db").arg(++made_)));
        co.session = {QStringLiteral("--company"), file};
        co.connection = ledger::sqliteConnectionString(file);
        return co;
    }

private slots:
    void initTestCase() { QVERIFY(dir_.isValid()); }

    void twoRunsTogether_data() {
        testbackends::addColumn();
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("refusal");
        const QString chs = QStringLiteral(u"当前使用的功能与其他用户有冲突,目前无法使用!");
        const QString& lite = testbackends::kSqlite;
        if (testbackends::runs(lite)) {
            testbackends::newRow(lite, QStringLiteral("chs")) << "chs" << chs;
            testbackends::newRow(lite, QStringLiteral("en"))
                << "en" << QStringLiteral("This function is in use by another user and cannot be used right now.");
            testbackends::newRow(lite, QStringLiteral("cht"))
                << "cht" << QStringLiteral(u"目前使用的功能與其他使用者衝突，暫時無法使用！");
        }
        if (testbackends::runs(testbackends::kPostgresql))
            testbackends::newRow(testbackends::kPostgresql, QStringLiteral("chs")) << "chs" << chs;
    }
    void twoRunsTogether() {
        GL_FETCH_BACKEND(backend);
        QFETCH(QString, language);
        QFETCH(QString, refusal);
        runlockchecks::twoRunsTogether(company(backend), language, refusal);
    }

    void killedHolderFreesLock_data() { testbackends::addRows(); }
    void killedHolderFreesLock() {
        GL_FETCH_BACKEND(backend);
        // A server notices a dead session after a moment.
        runlockchecks::killedHolderFreesLock(company(backend), backend == testbackends::kPostgresql ? 10000 : 0);
    }

    // On the server alone: a killed SQLite run is the subject of tst_proof_crash.
    void killedAtMoments_data() {
        if (!testbackends::runs(testbackends::kPostgresql)) return;  // no rows: the function skips once
        testbackends::addColumn();
        QTest::addColumn<int>("step");
        for (int i = 0; i < kKills; ++i)
            testbackends::newRow(testbackends::kPostgresql, QStringLiteral("kill %1/%2").arg(2 * i + 1).arg(2 * kKills))
                << i;
    }
    void killedAtMoments() {
        GL_REQUIRE_BACKEND(testbackends::kPostgresql);
        QFETCH(int, step);
        if (runNs_ == 0) {
            // The length of a whole run, timed the way the kills are.
            const runlockchecks::Company co = company(testbackends::kPostgresql);
            QProcess p;
            proof::prepare(p, co.env);
            p.setStandardOutputFile(dir_.filePath(QStringLiteral("whole.out")));
            QElapsedTimer clock;
            clock.start();
            p.start(proof::cliProgram(), runlockchecks::unpostArgs(co));
            QVERIFY(p.waitForStarted(10000));
            p.closeWriteChannel();
            const proof::Result r = proof::finish(p);
            runNs_ = clock.nsecsElapsed();
            QVERIFY2(r.status == 0, qPrintable(r.describe()));
            qInfo("an unkilled run on the server takes %.0f ms", double(runNs_) / 1e6);
        }
        const runlockchecks::Company co = company(testbackends::kPostgresql);
        const qint64 at = runNs_ * (2 * step + 1) / (2 * kKills);
        auto probe = host::Connection::open(co.connection);
        QProcess p;
        proof::prepare(p, co.env);
        p.setStandardOutputFile(dir_.filePath(QStringLiteral("killed.out")));
        QElapsedTimer clock;
        clock.start();
        p.start(proof::cliProgram(), runlockchecks::unpostArgs(co));
        QVERIFY(p.waitForStarted(10000));
        p.closeWriteChannel();
        proof::sleepUntil(clock, at);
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

        qint64 took = 0;
        QVERIFY2(runlockchecks::lockFreeWithin(co.connection, 10000, &took), "the killed run's lock stays taken");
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
        kills_.note(writing && locked && now == before_);
        qInfo("killed at %.0f ms%s: %s; the lock was free after %lld ms", double(at) / 1e6,
              writing  ? " inside its transaction"
              : locked ? " holding the lock"
                       : "",
              now == before_ ? "nothing done" : "the whole run", took);
    }

    // The kills landed: some found the run inside a transaction that had
    // written, and left nothing done.
    void killsLandedMidRun() {
        GL_REQUIRE_BACKEND(testbackends::kPostgresql);
        PROOF_VERIFY_KILLS_LANDED(kills_, kMidRun);
    }
};

QTEST_GUILESS_MAIN(TestProofLock)
#include "tst_proof_lock.moc"
