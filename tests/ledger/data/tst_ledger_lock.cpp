// The function lock on an SQLite company and on PostgreSQL, across real
// processes and within one, the backend a data row.

#include "host/failure.h"
#include "ledger/demo.h"
#include "ledger/schema.h"
#include "ledger/tasklock.h"
#include "tasklockchecks.h"
#include "tests/support/backends.h"
#include "tests/support/pgtest.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

class TestLedgerLock : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString company_;

    // The company of a row: the one SQLite company, or a fresh server database.
    QString connection(const QString& backend) {
        return backend == testbackends::kPostgresql ? pgtest::freshDatabase()
                                                    : ledger::sqliteConnectionString(company_);
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        QVERIFY2(QFileInfo::exists(tasklockchecks::helperPath()), qPrintable(tasklockchecks::helperPath()));
        company_ = dir_.filePath(QStringLiteral("company.db"));
        ledger::DemoOptions o;
        o.vouchers = 10;
        ledger::createDemoCompany(company_, o);
    }

    void acrossProcesses_data() { testbackends::addRows(); }
    void acrossProcesses() {
        GL_FETCH_BACKEND(backend);
        // The server may take a moment to notice a killed holder's session.
        tasklockchecks::acrossProcesses(connection(backend), backend == testbackends::kPostgresql ? 15000 : 0);
    }

    void withinOneProcess_data() { testbackends::addRows(); }
    void withinOneProcess() {
        GL_FETCH_BACKEND(backend);
        tasklockchecks::withinOneProcess(connection(backend));
        if (backend != testbackends::kSqlite) return;
        // On SQLite the lock files sit next to the company, private to its owner;
        // odd task ids stay inside.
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
