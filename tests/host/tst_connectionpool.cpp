// Connections shared by connection string within a thread: what is shared,
// and what never is (a connection inside a transaction, one reading rows, one
// whose file was replaced, one of another thread); the thread's shared
// transaction, which the thread's own opens join and no other thread does.

#include "host/connectionpool.h"
#include "host/failure.h"
#include "host/statement.h"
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

    void readingNotShared() {
        const QString a = company(QStringLiteral("reading.db"));
        ConnectionRef reader = openShared(a);
        reader->execute(QStringLiteral("INSERT INTO t VALUES (1), (2), (3)"));
        {
            Statement q(*reader, QStringLiteral("test"));
            q.execute(QStringLiteral("SELECT v FROM t ORDER BY v"));
            QVERIFY(q.next());
            // Rows not all read: another open gets a connection of its own.
            ConnectionRef other = openShared(a);
            QVERIFY(other.get() != reader.get());
            QCOMPARE(rows(other), 3);
            QVERIFY(q.next());
            QCOMPARE(q.value(0).toInt(), 2);
            q.finish();
            // The read done, it is shared again (the first of the pool that fits).
            QCOMPARE(openShared(a).get(), reader.get());
        }
    }

    // The thread's shared transaction lends its connection to the thread's
    // own opens, inside it: what they write is committed or rolled back with it.
    void sharedTransactionJoinedByTheThread_data() {
        QTest::addColumn<bool>("commit");
        QTest::newRow("committed") << true;
        QTest::newRow("rolled back at the end of the scope") << false;
    }
    void sharedTransactionJoinedByTheThread() {
        QFETCH(bool, commit);
        const QString a = company(QStringLiteral("ambient%1.db").arg(commit));
        ConnectionRef outside = Connection::open(a);
        Connection* lent = nullptr;
        {
            SharedTransaction tx(a);
            QVERIFY(tx.connection().inTransaction());
            ConnectionRef joined = openShared(a);
            lent = joined.get();
            QCOMPARE(lent, &tx.connection());
            joined->execute(QStringLiteral("INSERT INTO t VALUES (1)"));
            joined.reset();
            openShared(a)->execute(QStringLiteral("INSERT INTO t VALUES (2)"));
            QCOMPARE(rows(tx.connectionRef()), 2);
            QCOMPARE(rows(outside), 0);  // nothing seen outside before the end
            // One at a time on a thread and string.
            QVERIFY_THROWS_EXCEPTION(Error, SharedTransaction{a});
            if (commit) tx.commit();
        }
        QCOMPARE(rows(outside), commit ? 2 : 0);
        // Once it has ended, the connection is pooled as any other.
        ConnectionRef after = openShared(a);
        QCOMPARE(after.get(), lent);
        QVERIFY(!after->inTransaction());
    }

    // What is never lent: a plain transaction's connection, a shared
    // transaction's connection while it reads rows, or to another thread.
    void sharedTransactionNotLent() {
        const QString a = company(QStringLiteral("notlent.db"));
        const QString b = company(QStringLiteral("notlent-b.db"));
        SharedTransaction tx(a);
        tx.connection().execute(QStringLiteral("INSERT INTO t VALUES (1), (2)"));
        // Another string: a connection of its own.
        QVERIFY(openShared(b).get() != &tx.connection());
        // Another thread: a connection of its own, outside the transaction.
        Connection* theirs = nullptr;
        bool theirsInTransaction = true;
        int theirRows = -1;
        std::thread t([&] {
            ConnectionRef c = openShared(a);
            theirs = c.get();
            theirsInTransaction = c->inTransaction();
            theirRows = rows(c);
        });
        t.join();
        QVERIFY(theirs != nullptr && theirs != &tx.connection());
        QVERIFY(!theirsInTransaction);
        QCOMPARE(theirRows, 0);
        // Reading rows: not lent while the read is open.
        {
            Statement q(tx.connection(), QStringLiteral("test"));
            q.execute(QStringLiteral("SELECT v FROM t"));
            QVERIFY(q.next());
            ConnectionRef other = openShared(a);
            QVERIFY(other.get() != &tx.connection());
            QVERIFY(!other->inTransaction());
            q.finish();
        }
        QCOMPARE(openShared(a).get(), &tx.connection());
        // A plain transaction on the thread's connection of another string is not lent.
        ConnectionRef plain = openShared(b);
        plain->beginTransaction();
        QVERIFY(openShared(b).get() != plain.get());
        plain->rollback();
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
