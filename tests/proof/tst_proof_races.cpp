// Two administrators at once, and a kill at the worst moment: two switches
// started together (also while another session holds the access rights), many
// registrations of demo companies in one catalog at once, catalogs that are
// not plain files, and an archive of the log killed at moments spread over it.
// Every program is a separate gltool-cli process on a real company (an SQLite
// file, or a database of the PostgreSQL server).

#include "ledger/schema.h"
#include "tests/proof/proofkit.h"
#include "tests/support/backends.h"
#include "tests/support/pgtest.h"

#include <QDeadlineTimer>
#include <QTemporaryDir>

#include <memory>

namespace {

// A company for one test row: a copy of the pristine one, on its backend.
struct Company {
    QString connection;   // the tests' own connection string
    QStringList session;  // the gltool-cli options that name it
    QString path;         // the SQLite file; empty on the server
    ~Company() {
        if (path.isEmpty() && !connection.isEmpty()) pgtest::dropDatabase(connection);
    }
};

struct SwitchState {
    QStringList settings;  // "category=value" of every setting row of the switch
    qint64 rights = 0;     // access-right rows (4, 0, 9)
};

SwitchState switchState(host::Connection& c) {
    SwitchState s;
    auto rows =
        c.execute(QStringLiteral("SELECT FCategory, FValue FROM t_SystemProfile WHERE FKey = 'StartNewAcctStd'"));
    for (; !rows->eof(); rows->moveNext())
        s.settings << rows->value(0).toText().trimmed() + QLatin1Char('=') + rows->value(1).toText().trimmed();
    rows->close();
    s.rights = proof::number(c, QStringLiteral("SELECT COUNT(*) FROM t_ObjectAccessType WHERE FObjectType = 4 AND "
                                               "FObjectID = 0 AND FIndex = 9"));
    return s;
}

// Sessions of this database that wait for a lock another session holds.
qint64 lockWaiters(host::Connection& c) {
    return proof::number(c, QStringLiteral("SELECT COUNT(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
                                           "WHERE NOT l.granted AND a.datname = current_database()"));
}

}  // namespace

class TestProofRaces : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString sqliteBase_, pgBase_;
    int n_ = 0;

    std::unique_ptr<Company> company(const QString& backend) {
        auto c = std::make_unique<Company>();
        if (backend == testbackends::kSqlite) {
            c->path = proof::copyCompany(sqliteBase_, dir_.filePath(QStringLiteral("c%1.db").arg(++n_)));
            c->connection = ledger::sqliteConnectionString(c->path);
            c->session = {QStringLiteral("--company"), c->path};
        } else {
            if (pgBase_.isEmpty()) pgBase_ = pgtest::demoDatabase(40, 5);
            c->connection = pgtest::copyOfDatabase(pgBase_);
            c->session = pgtest::propsFileSession(dir_.filePath(QStringLiteral("p%1").arg(++n_)), c->connection);
        }
        return c;
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        sqliteBase_ = proof::makeDemo(dir_.filePath(QStringLiteral("base.db")), 40, 5);
    }

    // Two switches started together, round after round; on the server also
    // while another session holds the access rights until both wait. After
    // every round exactly one state holds, and each switch did its work whole.
    void twoSwitchesAtOnce_data() {
        testbackends::addColumn();
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<bool>("held");  // another session holds t_ObjectAccessType until both switches wait
        for (const QString& b : testbackends::here()) {
            testbackends::newRow(b, QStringLiteral("on and off"))
                << QStringLiteral("on") << QStringLiteral("off") << false;
            testbackends::newRow(b, QStringLiteral("on and on"))
                << QStringLiteral("on") << QStringLiteral("on") << false;
            testbackends::newRow(b, QStringLiteral("off and off"))
                << QStringLiteral("off") << QStringLiteral("off") << false;
            if (b == testbackends::kPostgresql) {
                testbackends::newRow(b, QStringLiteral("on and off, rights held"))
                    << QStringLiteral("on") << QStringLiteral("off") << true;
                testbackends::newRow(b, QStringLiteral("on and on, rights held"))
                    << QStringLiteral("on") << QStringLiteral("on") << true;
            }
        }
    }

    void twoSwitchesAtOnce() {
        QFETCH(QString, backend);
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(bool, held);
        if (backend == testbackends::kPostgresql && !pgtest::available())
            QSKIP("no PostgreSQL server (GLTOOL_TEST_PG_ADMIN)");
        const auto co = company(backend);
        auto check = host::Connection::open(co->connection);

        for (int round = 0; round < 8; ++round) {
            const QString tag = QStringLiteral("round %1").arg(round);
            host::ConnectionRef holder;
            if (held) {
                holder = host::Connection::open(co->connection);
                holder->beginTransaction();
                holder->execute(QStringLiteral("LOCK TABLE t_ObjectAccessType IN EXCLUSIVE MODE"));
            }
            QProcess a, b;
            proof::prepare(a);
            proof::prepare(b);
            a.start(proof::cliProgram(), co->session + QStringList{QStringLiteral("switch"), first});
            b.start(proof::cliProgram(), co->session + QStringList{QStringLiteral("switch"), second});
            QVERIFY(a.waitForStarted() && b.waitForStarted());
            a.closeWriteChannel();
            b.closeWriteChannel();
            if (holder) {
                // Both wait (one for the rights, one for its turn), then the holder lets go.
                QDeadlineTimer deadline(30000);
                while (lockWaiters(*check) < 2 && !deadline.hasExpired()) QThread::msleep(5);
                QVERIFY2(!deadline.hasExpired(), "the two switches never both waited");
                holder->rollback();
                holder.reset();
            }
            const proof::Result ra = proof::finish(a);
            const proof::Result rb = proof::finish(b);
            for (const proof::Result* r : {&ra, &rb}) {
                // Done whole (exit 0), or done and then found turned by the other (exit 1, said so).
                QVERIFY2(r->status == 0 || (r->status == 1 && r->errText().contains(QStringLiteral("another user"))),
                         qPrintable(tag + QLatin1Char(' ') + r->describe()));
            }
            const SwitchState s = switchState(*check);
            QVERIFY2(s.settings.size() == 1, qPrintable(tag + QStringLiteral(": ") + s.settings.join(u',')));
            QVERIFY2(s.settings.first() == QLatin1String("GL=1") || s.settings.first() == QLatin1String("GL=0"),
                     qPrintable(s.settings.first()));
            const bool on = s.settings.first() == QLatin1String("GL=1");
            QVERIFY2(s.rights == (on ? 1 : 0), qPrintable(tag + QStringLiteral(": rights %1").arg(s.rights)));
            // The last switch to commit decides the state.
            QVERIFY(on == (first == QLatin1String("on")) || on == (second == QLatin1String("on")));
        }
    }
};

QTEST_GUILESS_MAIN(TestProofRaces)
#include "tst_proof_races.moc"
