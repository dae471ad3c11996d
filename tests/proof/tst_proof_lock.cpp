// Whole de-posting runs at the same time on one SQLite company: one proceeds,
// the other is refused with the lock's text in the run's language; a run
// killed while it holds the lock leaves it free at once.

#include "tests/proof/lockchecks.h"

#include <QTemporaryDir>

class TestProofLock : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString pristine_;
    int made_ = 0;

    lockchecks::Company company() {
        const QString file =
            proof::copyCompany(pristine_, dir_.filePath(QStringLiteral("company%1.db").arg(++made_)));
        lockchecks::Company co;
        co.session = {QStringLiteral("--company"), file};
        co.connection = ledger::sqliteConnectionString(file);
        co.folder = dir_.path();
        return co;
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        // Enough vouchers that a report outgrows a pipe's buffer.
        pristine_ = proof::makeDemo(dir_.filePath(QStringLiteral("pristine.db")), 10000);
    }

    void twoRunsTogether_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("chs") << "chs" << QStringLiteral(u"当前使用的功能与其他用户有冲突,目前无法使用!");
        QTest::newRow("en") << "en"
                            << QStringLiteral("This function is in use by another user and cannot be used right now.");
        QTest::newRow("cht") << "cht" << QStringLiteral(u"目前使用的功能與其他使用者衝突，暫時無法使用！");
    }
    void twoRunsTogether() {
        QFETCH(QString, language);
        QFETCH(QString, refusal);
        lockchecks::twoRunsTogether(company(), language, refusal);
    }

    void killedHolderFreesLock() { lockchecks::killedHolderFreesLock(company(), 0); }
};

QTEST_GUILESS_MAIN(TestProofLock)
#include "tst_proof_lock.moc"
