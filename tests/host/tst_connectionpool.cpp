// Connections shared by connection string within a thread: what is shared,
// and what never is (a connection inside a transaction, one whose file was
// replaced, one of another thread).

#include "host/connectionpool.h"
#include "host/worker.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>

using namespace host;

class TestConnectionPool : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

    // A new SQLite file with one table; its connection string.
    QString company(const QString& name) {
        const QString path = dir_.filePath(name);
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("make"));
            db.setDatabaseName(path);
            if (!db.open()) qFatal("cannot make the file");
            QSqlQuery(db).exec(QStringLiteral("CREATE TABLE t (v INTEGER)"));
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("make"));
        return QStringLiteral("Provider=SQLite;Data Source=") + path;
    }

    static int rows(const ConnectionRef& c) {
        return c->execute(QStringLiteral("SELECT COUNT(*) FROM t"))->value(0).toInt32();
    }

private slots:
    void cleanup() { closeIdleConnections(); }

    void sharedWithinThread() {
        const QString a = company(QStringLiteral("a.db"));
        const QString b = company(QStringLiteral("b.db"));
        ConnectionRef first = openShared(a);
        QCOMPARE(openShared(a).get(), first.get());
        QVERIFY(openShared(b).get() != first.get());
        // Kept while nobody holds it, for the next open of the same string.
        Connection* const kept = first.get();
        first.reset();
        QCOMPARE(openShared(a).get(), kept);
        closeIdleConnections();
        ConnectionRef after = openShared(a);
        QVERIFY(after);
        QCOMPARE(rows(after), 0);
    }

    void transactionNotShared() {
        const QString a = company(QStringLiteral("tx.db"));
        ConnectionRef writer = openShared(a);
        writer->beginTransaction();
        writer->execute(QStringLiteral("INSERT INTO t VALUES (1)"));
        // Another open gets a connection of its own, outside the open transaction.
        ConnectionRef other = openShared(a);
        QVERIFY(other.get() != writer.get());
        QVERIFY(!other->inTransaction());
        QCOMPARE(rows(other), 0);
        writer->rollback();
        QCOMPARE(rows(writer), 0);
        // Once the transaction has ended, the first is shared again.
        QCOMPARE(openShared(a).get(), writer.get());
    }

    void replacedFileNotShared() {
        const QString a = company(QStringLiteral("replaced.db"));
        const QString path = dir_.filePath(QStringLiteral("replaced.db"));
        ConnectionRef old = openShared(a);
        old->execute(QStringLiteral("INSERT INTO t VALUES (7)"));
        Connection* const oldPtr = old.get();
        old.reset();
        // A copy of a fresh company put in its place, as a restore does.
        company(QStringLiteral("fresh.db"));
        QVERIFY(QFile::remove(path));
        QVERIFY(QFile::rename(dir_.filePath(QStringLiteral("fresh.db")), path));
        ConnectionRef now = openShared(a);
        QVERIFY(now.get() != oldPtr);
        QCOMPARE(rows(now), 0);
    }

    void otherThreadHasItsOwn() {
        const QString a = company(QStringLiteral("thread.db"));
        ConnectionRef mine = openShared(a);
        Connection* theirs = nullptr;
        int theirRows = -1;
        std::thread t([&] {
            ConnectionRef c = openShared(a);
            theirs = c.get();
            theirRows = rows(c);
        });
        t.join();
        QVERIFY(theirs != nullptr && theirs != mine.get());
        QCOMPARE(theirRows, 0);
        QCOMPARE(openShared(a).get(), mine.get());
    }

    void workerClosesItsConnectionsAsItEnds() {
        // A worker thread's connections are closed by the time the worker is
        // gone: the caller, or the program's exit, may follow at once.
        const QString a = company(QStringLiteral("worker.db"));
        std::weak_ptr<Connection> theirs;
        {
            WorkerThread worker;
            worker.run([&] {
                ConnectionRef c = openShared(a);
                // Some megabytes that its close copies back from the log into
                // the file, so closing takes a while.
                c->execute(QStringLiteral("PRAGMA journal_mode = WAL"));
                c->execute(QStringLiteral("PRAGMA wal_autocheckpoint = 0"));
                c->execute(
                    QStringLiteral("WITH RECURSIVE n (x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n "
                                   "WHERE x < 2000) INSERT INTO t SELECT randomblob(8000) FROM n"));
                theirs = c;
            });
        }
        QVERIFY(theirs.expired());
        QCOMPARE(rows(openShared(a)), 2000);
    }
};

QTEST_GUILESS_MAIN(TestConnectionPool)
#include "tst_connectionpool.moc"
