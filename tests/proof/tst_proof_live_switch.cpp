// `gltool-cli switch on|off` sets the state it names, on SQLite and on the
// PostgreSQL server: whatever setting and access-right rows were there, it
// leaves exactly one setting row in category 'GL' and the access right present
// once (on) or absent (off); a step that fails changes nothing.

#include "ledger/schema.h"
#include "tests/proof/proofkit.h"
#include "tests/support/pgtest.h"

#include <QTemporaryDir>

namespace {

// The demo company starts without this row, so a case adds it once for a right that is there and
// twice for a doubled one. Its first three values (4, 0, 9) are the ones the final count filters
// on.
const QString kRight = QStringLiteral(
    "INSERT INTO t_ObjectAccessType (FObjectType, FObjectID, FIndex, FAccessMask, FAccessUse, FName, FDescription, "
    "FName_cht, FName_en, FDescription_cht, FDescription_en) VALUES (4,0,9,4,3145728,'反过账','可对凭证进行反过账处理',"
    "'反過賬','De-post','可對憑證進行反過賬處理','Can cancel posting for vouchers')");
// Matches on the key alone, so it rewrites that key's row in whatever category it is. It only
// updates: it relies on the demo company already holding the row.
const QString kSetting = QStringLiteral("UPDATE t_SystemProfile SET FValue = '%1' WHERE FKey = 'StartNewAcctStd'");
// Another session refuses the access right's insert (on PostgreSQL %1 is the trigger's function).
const QString kRefuse = QStringLiteral("refuse the access right");

}  // namespace

class TestProofLiveSwitch : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    // Made once and then only copied, so no case sees what an earlier one changed. pgBase_ stays
    // empty when there is no server.
    QString sqliteBase_, pgBase_;
    // Numbers the files of both backends, so that no row reuses an earlier row's name: c1.db to
    // c8.db, then p9 onwards.
    int n_ = 0;

    // Runs the statements in order. A case that needs the right present must list kRight before
    // kRefuse, or the trigger would refuse the test's own insert.
    static void apply(host::Connection& c, const QStringList& statements) {
        for (const QString& s : statements) {
            if (s == kRefuse) {
                if (c.backend() == host::Backend::SQLite) {
                    // ABORT undoes the failing insert but leaves the transaction open, so an
                    // earlier write of the setting goes away only if the program rolls back.
                    c.execute(
                        QStringLiteral("CREATE TRIGGER refuse_right BEFORE INSERT ON t_ObjectAccessType "
                                       "BEGIN SELECT RAISE(ABORT, 'refused by another session'); END"));
                } else {
                    // The function must exist before the trigger that names it. Its body is a
                    // quoted string, hence the doubled quotes inside.
                    c.execute(
                        QStringLiteral("CREATE FUNCTION refuse_right() RETURNS trigger LANGUAGE plpgsql AS "
                                       "'BEGIN RAISE EXCEPTION ''refused by another session''; END'"));
                    c.execute(
                        QStringLiteral("CREATE TRIGGER refuse_right BEFORE INSERT ON t_ObjectAccessType "
                                       "FOR EACH ROW EXECUTE FUNCTION refuse_right()"));
                }
            } else {
                c.execute(s);
            }
        }
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        sqliteBase_ = proof::makeDemo(dir_.filePath(QStringLiteral("base.db")), 20, 3);
        if (pgtest::available()) pgBase_ = pgtest::demoDatabase(20, 3);
    }

    void switchSetsItsState_data() {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QStringList>("before");  // statements that make the state found
        QTest::addColumn<bool>("on");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("value");  // the one setting row's value afterwards
        QTest::addColumn<int>("rights");     // access-right rows afterwards

        // With the demo's own row these two make three rows for one key: GL=0, AR=1 and GL=0
        // again. Switching off must leave a single GL=0.
        const QString otherCategory = QStringLiteral(
            "INSERT INTO t_SystemProfile (FCategory, FKey, FValue) VALUES ('AR', 'StartNewAcctStd', '1')");
        const QString twice = QStringLiteral(
            "INSERT INTO t_SystemProfile (FCategory, FKey, FValue) VALUES ('GL', 'StartNewAcctStd', '0')");
        for (const QString& b : {QStringLiteral("sqlite"), QStringLiteral("pg")}) {
            const QByteArray p = b.toLatin1() + ": ";
            QTest::newRow(p + "half on (setting 1, no right): on repairs")
                << b << QStringList{kSetting.arg(1)} << true << 0 << "1" << 1;
            QTest::newRow(p + "half off (setting 0, right there): off repairs")
                << b << QStringList{kRight} << false << 0 << "0" << 0;
            QTest::newRow(p + "right doubled: on leaves one")
                << b << QStringList{kSetting.arg(1), kRight, kRight} << true << 0 << "1" << 1;
            QTest::newRow(p + "right doubled: off leaves none")
                << b << QStringList{kSetting.arg(1), kRight, kRight} << false << 0 << "0" << 0;
            QTest::newRow(p + "settings in two categories and twice: off leaves one")
                << b << QStringList{otherCategory, twice, kRight} << false << 0 << "0" << 0;
            QTest::newRow(p + "unreadable setting: on replaces it")
                << b << QStringList{kSetting.arg(QStringLiteral("junk"))} << true << 0 << "1" << 1;
            QTest::newRow(p + "already on: on keeps it")
                << b << QStringList{kSetting.arg(1), kRight} << true << 0 << "1" << 1;
            // The expected value 0 and no right are the demo's untouched state, so a setting left
            // at 1 after the refused insert fails this case.
            QTest::newRow(p + "the right refused: on changes nothing")
                << b << QStringList{kRefuse} << true << 1 << "0" << 0;
        }
    }

    void switchSetsItsState() {
        QFETCH(QString, backend);
        QFETCH(QStringList, before);
        QFETCH(bool, on);
        QFETCH(int, status);
        QFETCH(QString, value);
        QFETCH(int, rights);

        QString cs;
        QStringList session;
        if (backend == QLatin1String("sqlite")) {
            const QString path = proof::copyCompany(sqliteBase_, dir_.filePath(QStringLiteral("c%1.db").arg(++n_)));
            cs = ledger::sqliteConnectionString(path);
            session = {QStringLiteral("--company"), path};
        } else {
            // The server rows are listed even without a server; the skip comes before the empty
            // pgBase_ could be copied.
            if (!pgtest::available()) QSKIP("no PostgreSQL server (GLTOOL_TEST_PG_ADMIN)");
            cs = pgtest::copyOfDatabase(pgBase_);
            session = pgtest::propsFileSession(dir_.filePath(QStringLiteral("p%1").arg(++n_)), cs);
        }
        {
            // The inner scope releases this connection before the program starts, so the test's
            // own session cannot get in its way.
            auto c = host::Connection::open(cs);
            apply(*c, before);
        }

        const proof::Result r = proof::runCli(
            session + QStringList{QStringLiteral("switch"), on ? QStringLiteral("on") : QStringLiteral("off")});
        QVERIFY2(r.status == status, qPrintable(r.describe()));
        if (status == 0) QCOMPARE(r.outText(), on ? QStringLiteral("enabled\n") : QStringLiteral("disabled\n"));

        auto c = host::Connection::open(cs);
        // No filter on the category, so a row left in another one shows up as an extra entry.
        auto rows =
            c->execute(QStringLiteral("SELECT FCategory, FValue FROM t_SystemProfile WHERE "
                                      "FKey = 'StartNewAcctStd'"));
        QStringList settings;
        for (; !rows->eof(); rows->moveNext())
            settings << rows->value(0).toText().trimmed() + QLatin1Char('=') + rows->value(1).toText().trimmed();
        rows->close();
        // Comparing whole lists checks number, category and value together: a leftover AR row
        // would give two entries, not the one "GL=0".
        QCOMPARE(settings, QStringList{QStringLiteral("GL=") + value});
        // Counts rather than tests for presence, so a right still doubled fails as 2 against 1.
        QCOMPARE(proof::number(*c, QStringLiteral("SELECT COUNT(*) FROM t_ObjectAccessType WHERE FObjectType = 4 AND "
                                                  "FObjectID = 0 AND FIndex = 9")),
                 qint64(rights));
        if (backend == QLatin1String("pg")) {
            // PostgreSQL refuses to drop a database that has sessions, so the checking connection
            // goes first. The SQLite copies go with dir_.
            c.reset();
            pgtest::dropDatabase(cs);
        }
    }
};

QTEST_GUILESS_MAIN(TestProofLiveSwitch)
#include "tst_proof_live_switch.moc"
