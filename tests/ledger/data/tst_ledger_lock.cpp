// The function lock on an SQLite company, across real processes.

#include "host/failure.h"
#include "ledger/demo.h"
#include "ledger/schema.h"
#include "ledger/tasklock.h"
#include "lockcheck.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

class TestLedgerLock : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString company_;

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        QVERIFY2(QFileInfo::exists(lockcheck::helperPath()), qPrintable(lockcheck::helperPath()));
        company_ = dir_.filePath(QStringLiteral("company.db"));
        ledger::DemoOptions o;
        o.vouchers = 10;
        ledger::createDemoCompany(company_, o);
    }

    void sqliteAcrossProcesses() { lockcheck::acrossProcesses(ledger::sqliteConnectionString(company_), 0); }
    void sqliteWithinOneProcess() {
        lockcheck::withinOneProcess(ledger::sqliteConnectionString(company_));
        // The lock files sit next to the company, private to its owner; odd task ids stay inside.
        struct stat st {};
        const QString file = company_ + QStringLiteral(".locks/Gl0407");
        QCOMPARE(::stat(QFile::encodeName(file).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0600u);
        QVERIFY(QFileInfo::exists(company_ + QStringLiteral(".locks/a%2f%2e%2e%2f%2e%2e%2fb")));
        QVERIFY(!QFileInfo::exists(dir_.filePath(QStringLiteral("b"))));
    }

};

QTEST_GUILESS_MAIN(TestLedgerLock)
#include "tst_ledger_lock.moc"
