// gltool-cli against a PostgreSQL company, through a property-string file:
// the same commands, the server's function lock, and no password in any output.

#include "host/database.h"
#include "ledger/demo.h"
#include "ledger/schema.h"
#include "ledger/tasklock.h"
#include "tests/cli/clirun.h"
#include "tests/support/pgtest.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using clitest::Result;
using clitest::runCli;

// Runs the command-line tool against a demo company in a PostgreSQL database and judges each
// command by its exit status, its output and the rows it leaves. A single database serves the
// whole slot, so the order matters: a refused command is followed by a count that must not have
// moved, then the accepted unpost lowers the posted count, and clearing the log comes last. The
// counts are read through a connection of the test's own, and the figures reported when the demo
// was made are what they are compared with.
class TestCliServer : public QObject {
    Q_OBJECT

    static qint64 number(host::Connection& c, const QString& sql) {
        // A count passes through a double without loss up to 2^53, far above any count here.
        auto rows = c.execute(sql);
        const qint64 n = qint64(rows->value(0).toDouble());
        rows->close();
        return n;
    }

private slots:
    void commandsOnServerCompany() {
        if (!pgtest::available()) QSKIP("no PostgreSQL server (GLTOOL_TEST_PG_ADMIN)");
        // The demo company through a session, as a user fills a server database.
        QMap<QString, QString> loaded;
        // The map brings back the figures of the company just made, by name; the 400 asked for
        // here is checked against its "vouchers" entry below.
        const QString cs = pgtest::demoDatabase(400, 5, &loaded);
        auto c = host::Connection::open(cs);
        ledger::DemoSummary made;
        made.year = loaded.value(QStringLiteral("year")).toInt();
        made.period = loaded.value(QStringLiteral("period")).toInt();
        made.currentPosted = loaded.value(QStringLiteral("posted")).toInt();
        made.currentWrittenOff = loaded.value(QStringLiteral("posted-written-off")).toInt();
        // The unpost below must bring the posted count from currentPosted down to
        // currentWrittenOff. Were the two equal, an unpost that did nothing would pass; were the
        // second zero, one that also unposted the written-off vouchers would. A figure missing
        // from the map reads as 0 and fails here too.
        QVERIFY(made.currentPosted > made.currentWrittenOff && made.currentWrittenOff > 0);
        QVERIFY(ledger::checkInvariant(*c).isEmpty());
        QCOMPARE(loaded.value(QStringLiteral("vouchers")), QStringLiteral("400"));

        QTemporaryDir dir;
        const QString propsFile = dir.filePath(QStringLiteral("props"));
        {
            // The block's end closes the file, so the text is flushed before the first command
            // reads it.
            QFile f(propsFile);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // Set while the file is still empty, so the password is never in it under wider
            // permissions.
            f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
            // The connection string has semicolons of its own; the braces keep it one property
            // value.
            f.write(QStringLiteral("ConnectString={%1};UserName=administrator;UserID=1;AcctID=pg;AcctName=Server "
                                   "company;SubID=GL;Setuptype=Standard;AcctClosed=0\n")
                        .arg(cs)
                        .toUtf8());
        }
        const QStringList session{QStringLiteral("--props-file"), propsFile};
        const QString password =
            QRegularExpression(QStringLiteral("PWD=([^;]*)")).match(cs).captured(1);
        // Every text contains the empty string, so without this check a missing password would
        // show up later as a leak in every output.
        QVERIFY(!password.isEmpty());
        const auto noPassword = [&](const Result& r) {
            return !r.outText().contains(password) && !r.errText().contains(password);
        };

        // A database that holds a company is refused and left as it is.
        const qint64 vouchers = number(*c, QStringLiteral("SELECT COUNT(*) FROM t_Voucher"));
        const Result again = runCli(session + QStringList{QStringLiteral("demo"), QStringLiteral("--vouchers"),
                                                          QStringLiteral("5")});
        CHECK_STATUS(again, 1);
        QVERIFY2(again.errText().contains(QStringLiteral("holds a company already")), qPrintable(again.errText()));
        // A demo that wrote some rows before it failed would show here, whatever its status said.
        QCOMPARE(number(*c, QStringLiteral("SELECT COUNT(*) FROM t_Voucher")), vouchers);

        const Result status = runCli(session + QStringList{QStringLiteral("status")});
        CHECK_STATUS(status, 0);
        QVERIFY2(status.outText().startsWith(QStringLiteral("company: Server company\nyear: %1\nperiod: %2\n"
                                                           "switch: disabled\nposted: %3\n")
                                                 .arg(made.year)
                                                 .arg(made.period)
                                                 .arg(made.currentPosted)),
                 qPrintable(status.outText()));

        const Result on = runCli(session + QStringList{QStringLiteral("switch"), QStringLiteral("on")});
        CHECK_STATUS(on, 0);
        QCOMPARE(on.outText(), QStringLiteral("enabled\n"));

        {
            // The server's lock held by another session: refused, nothing changed.
            ledger::TaskLock lock(cs);
            // Taken for the company's current year and period, the ones the unpost works on.
            const int32_t handle =
                lock.acquire(QStringLiteral("Gl0407"), QStringLiteral("elsewhere"), made.year, made.period);
            QVERIFY(handle > 0);
            const Result refused = runCli(session + QStringList{QStringLiteral("unpost"), QStringLiteral("--yes")});
            CHECK_STATUS(refused, 3);
            QVERIFY(noPassword(refused));
            // Released before the next unpost, which would otherwise be refused like this one.
            QVERIFY(lock.release(handle));
        }
        const QString posted = QStringLiteral("SELECT COUNT(*) FROM t_Voucher WHERE FPosted=1 AND FYear=%1 AND "
                                              "FPeriod=%2 AND FAdjust=0")
                                   .arg(made.year)
                                   .arg(made.period);
        QCOMPARE(number(*c, posted), qint64(made.currentPosted));

        const Result run = runCli(session + QStringList{QStringLiteral("unpost"), QStringLiteral("--yes")});
        CHECK_STATUS(run, 0);
        QVERIFY(run.out.endsWith("\r\n\r\n\r\n"));
        QCOMPARE(number(*c, posted), qint64(made.currentWrittenOff));
        QCOMPARE(ledger::checkInvariant(*c), QStringList());

        const Result cleared = runCli(session + QStringList{QStringLiteral("clear-log"), QStringLiteral("--all"),
                                                            QStringLiteral("--yes")});
        CHECK_STATUS(cleared, 0);
        // Zero also means that clearing the log leaves no entry about itself.
        QCOMPARE(number(*c, QStringLiteral("SELECT COUNT(*) FROM t_log")), qint64(0));

        for (const Result* r : {&status, &on, &run, &cleared}) QVERIFY(noPassword(*r));
    }
};

QTEST_GUILESS_MAIN(TestCliServer)
#include "tst_cli_server.moc"
