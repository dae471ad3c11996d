// The same runs at the same time on a PostgreSQL company through ODBC: the
// company made by the ledger's demo on a fresh database, gltool-cli given its
// property string. The lock is the server's session lock; a killed holder's
// session ends when the server notices the connection is gone.

#include "ledger/demo.h"
#include "tests/proof/lockchecks.h"
#include "tests/support/pgtest.h"

#include <QTemporaryDir>

class TestProofLockServer : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

    lockchecks::Company company() {
        lockchecks::Company co;
        co.connection = pgtest::freshDatabase();
        {
            auto c = host::Connection::open(co.connection);
            ledger::DemoOptions o;
            o.vouchers = 6000;
            o.logEntries = 50;
            ledger::fillDemoCompany(*c, o);
        }
        co.env[QStringLiteral("GLTOOL_PROPS")] = proof::propsFor(co.connection);
        co.folder = dir_.path();
        return co;
    }

private slots:
    void initTestCase() {
        if (!pgtest::available()) QSKIP("no PostgreSQL test server (GLTOOL_TEST_PG_ADMIN)");
        QVERIFY(dir_.isValid());
    }

    void twoRunsTogether() {
        lockchecks::twoRunsTogether(company(), QStringLiteral("chs"),
                                    QStringLiteral(u"当前使用的功能与其他用户有冲突,目前无法使用!"));
    }

    void killedHolderFreesLock() { lockchecks::killedHolderFreesLock(company(), 10000); }
};

QTEST_GUILESS_MAIN(TestProofLockServer)
#include "tst_proof_lock_server.moc"
