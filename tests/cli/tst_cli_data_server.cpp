// The dry run, the JSON documents and the archive before clearing against a
// PostgreSQL company: the read transaction of the dry run, and the hold on
// the log that keeps the archive exactly the rows removed while another
// session keeps writing the log.

#include "host/database.h"
#include "ledger/demo.h"
#include "ledger/tasklock.h"
#include "tests/cli/clirun.h"
#include "tests/cli/datacheck.h"
#include "tests/support/pgtest.h"

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

using clitest::Result;
using clitest::runCli;

// Fills one PostgreSQL demo company in initTestCase, then runs gltool-cli against it through
// runCli and compares what the program prints and writes with what the test reads over its own
// connection c_. The slots share that company and run in the order they are declared:
// dryRunThenRun really unposts the vouchers, and the archive slot then works on the log those runs
// leave behind. In both slots a second session is active while the program works, first a held
// TaskLock, then the cli_log_writer process. The session_ arguments lead every command line and
// name the props file that initTestCase writes.
class TestCliDataServer : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    // Kept beside c_ because the task lock and the writer process open sessions of their own from
    // it.
    QString cs_;
    host::ConnectionRef c_;
    ledger::DemoSummary made_;
    QStringList session_;

    // A failing query or an empty result ends the whole test program through qFatal, since QVERIFY
    // returns without a value and cannot stand in a function that returns one.
    qint64 number(const QString& sql) {
        QSqlQuery q(c_->database());
        if (!q.exec(sql) || !q.next()) qFatal("query failed: %s", qPrintable(sql));
        return q.value(0).toLongLong();
    }
    qint64 posted() {
        return number(QStringLiteral("SELECT COUNT(*) FROM t_Voucher WHERE FPosted=1 AND FYear=%1 AND FPeriod=%2 "
                                     "AND FAdjust=0")
                          .arg(made_.year)
                          .arg(made_.period));
    }
    // The query has no ORDER BY, so the order of the list means nothing; sort it before comparing.
    QStringList descriptions() {
        QStringList out;
        QSqlQuery q(c_->database());
        if (!q.exec(QStringLiteral("SELECT FDescription FROM t_log"))) qFatal("cannot read the log");
        while (q.next()) out << q.value(0).toString();
        return out;
    }

private slots:
    void initTestCase() {
        // A skip inside initTestCase skips the other slots too, so none of them runs with c_
        // unset.
        if (!pgtest::available()) QSKIP("no PostgreSQL server (GLTOOL_TEST_PG_ADMIN)");
        QVERIFY(dir_.isValid());
        cs_ = pgtest::freshDatabase();
        c_ = host::Connection::open(cs_);
        ledger::DemoOptions o;
        o.vouchers = 400;
        o.seed = 9;
        made_ = ledger::fillDemoCompany(*c_, o);
        // Both kinds of voucher must exist, some to de-post and some kept because they are written
        // off; with either at zero the counts checked later would prove nothing.
        QVERIFY(made_.currentPosted > made_.currentWrittenOff && made_.currentWrittenOff > 0);
        const QString propsFile = dir_.filePath(QStringLiteral("props"));
        QFile f(propsFile);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The file is limited to its owner before the connection string goes into it.
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        f.write(QStringLiteral("ConnectString={%1};UserName=administrator;UserID=1;AcctID=pg;AcctName=pg;SubID=GL;"
                               "Setuptype=Standard;AcctClosed=0\n")
                    .arg(cs_)
                    .toUtf8());
        session_ = QStringList{QStringLiteral("--props-file"), propsFile};
    }

    // While another session holds the server's function lock the dry run
    // still reads, changes no table, and prints what the real run then prints.
    void dryRunThenRun() {
        // Taken before the lock is acquired and compared after its release, so the comparison
        // covers the lock's own traces as well as the two dry runs.
        const auto before = datacheck::everyTable(*c_);
        Result dry, json;
        {
            ledger::TaskLock lock(cs_);
            const int32_t handle =
                lock.acquire(QStringLiteral("Gl0407"), QStringLiteral("elsewhere"), made_.year, made_.period);
            QVERIFY(handle > 0);
            dry = runCli(session_ + QStringList{QStringLiteral("unpost"), QStringLiteral("--dry-run")});
            json = runCli(session_ + QStringList{"unpost", "--dry-run", "--format", "json"});
            QVERIFY(lock.release(handle));
        }
        CHECK_STATUS(dry, 0);
        CHECK_STATUS(json, 0);
        QCOMPARE(datacheck::everyTable(*c_), before);
        QString error;
        const QJsonObject d = datacheck::document(json.out, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const QJsonObject counts = d[QLatin1String("counts")].toObject();
        // With 300 vouchers posted and 40 of them written off, the document has to say 260
        // de-posted and 40 kept.
        QCOMPARE(counts[QLatin1String("dePosted")].toInteger(), qint64(made_.currentPosted - made_.currentWrittenOff));
        QCOMPARE(counts[QLatin1String("kept")].toInteger(), qint64(made_.currentWrittenOff));

        const Result run = runCli(session_ + QStringList{QStringLiteral("unpost"), QStringLiteral("--yes")});
        CHECK_STATUS(run, 0);
        // The match is byte for byte, so the text output can hold nothing that differs between the
        // two runs, such as a time or a run number.
        QCOMPARE(dry.out, run.out + "dry run: nothing was changed\n");
        QCOMPARE(posted(), qint64(made_.currentWrittenOff));

        const Result status = runCli(session_ + QStringList{"status", "--format", "json"});
        CHECK_STATUS(status, 0);
        const QJsonObject s = datacheck::document(status.out, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(s[QLatin1String("posted")].toInteger(), posted());
        QCOMPARE(s[QLatin1String("logEntries")].toInteger(), number(QStringLiteral("SELECT COUNT(*) FROM t_log")));
    }

    // Another session adds entries to the cleared day, one commit each, all
    // through the clearing: every entry is either in the archive or still in
    // the log, never both and never neither.
    void archiveWhileAnotherSessionWrites() {
        // The rows lie one second apart from midnight, so the last, 29999 seconds on, falls at
        // 08:19:59 and all 30000 stay inside the cleared day.
        QSqlQuery q(c_->database());
        QVERIFY(q.exec(QStringLiteral(
            "INSERT INTO t_log (FDate, FUserID, FFunctionID, FDescription, FMachineName) "
            "SELECT TIMESTAMP '2026-03-10 00:00:00' + g * INTERVAL '1 second', 1, 'Gl0401', 'filled-' || g, 'PC' "
            "FROM generate_series(0, 29999) AS g")));
        // Read before the writer starts, so it holds the filled rows and whatever was logged
        // earlier, but no writer entry.
        const QStringList before = descriptions();

        QProcess writer;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("GLTOOL_WRITER_CS"), cs_);
        writer.setProcessEnvironment(e);
        writer.start(qEnvironmentVariable("GLTOOL_BIN_DIR") + QStringLiteral("/cli_log_writer"), QStringList());
        QVERIFY(writer.waitForStarted());
        QVERIFY(writer.waitForReadyRead(20000));
        // Waiting for this line makes sure the writer is at work before the clearing begins. Only
        // the one line is read here, which leaves the final count for readAll.
        QCOMPARE(writer.readLine(), QByteArray("started\n"));

        const QString archive = dir_.filePath(QStringLiteral("log.csv"));
        const Result cleared = runCli(session_ + QStringList{"clear-log", "--from", "2026-03-10", "--to", "2026-03-10",
                                                             "--yes", "--archive", archive, "--format", "json"});
        // The writer's input stays open until the clearing has returned, so that its writing spans
        // the whole clearing.
        writer.closeWriteChannel();
        QVERIFY(writer.waitForFinished(20000));
        QCOMPARE(writer.exitCode(), 0);
        const int written = writer.readAll().trimmed().toInt();
        CHECK_STATUS(cleared, 0);

        QFile f(archive);
        QVERIFY(f.open(QIODevice::ReadOnly));
        bool ok = false;
        QList<QStringList> records = datacheck::csvRecords(QString::fromUtf8(f.readAll()), &ok);
        QVERIFY(ok && !records.isEmpty());
        // The first record is the header; without this step the count would be one more than the
        // rows removed.
        records.removeFirst();
        QString error;
        const QJsonObject d = datacheck::document(cleared.out, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(d[QLatin1String("removed")].toInteger(), qint64(records.size()));

        // The expected entries are the old ones plus writer-0 up to writer-(written-1). The found
        // ones are the log as it stands now plus the archive. As sorted lists keep duplicates, an
        // entry in both places shows up twice and a lost one is missing, and either breaks the
        // comparison. An entry logged by the clearing itself would break it too.
        QStringList everything = before;
        for (int i = 0; i < written; ++i) everything << QStringLiteral("writer-%1").arg(i);
        QStringList found = descriptions();
        for (const QStringList& r : records) {
            QCOMPARE(r.size(), 5);
            QVERIFY2(r[0].startsWith(QLatin1String("2026-03-10T")), qPrintable(r[0]));
            found << r[3];
        }
        std::sort(everything.begin(), everything.end());
        std::sort(found.begin(), found.end());
        QCOMPARE(found, everything);
        // The 30000 filled rows must all be archived; writer entries that were committed in time
        // come on top.
        QVERIFY(records.size() >= 30000);
    }
};

QTEST_GUILESS_MAIN(TestCliDataServer)
#include "tst_cli_data_server.moc"
