// Two administrators at once, and a kill at the worst moment: two switches
// started together (also while another session holds the access rights), many
// registrations of demo companies in one catalog at once, catalogs that are
// not plain files, and an archive of the log killed at moments spread over it.
// Every program is a separate gltool-cli process on a real company (an SQLite
// file, or a database of the PostgreSQL server).

#include "host/process.h"
#include "ledger/schema.h"
#include "login/AdminTrail.h"
#include "tests/proof/proofkit.h"
#include "tests/support/backends.h"
#include "tests/support/pgtest.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <csignal>
#include <ctime>
#include <memory>
#include <vector>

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
    qint64 trail = 0;      // the switch's rows in the operation log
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
    s.trail = proof::number(
        c, QStringLiteral("SELECT COUNT(*) FROM t_log WHERE FFunctionID = '%1'").arg(trail::kSwitchFunction));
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

        qint64 trailBefore = switchState(*check).trail;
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
            int done = 0;
            for (const proof::Result* r : {&ra, &rb}) {
                // Done whole (exit 0), or done and then found turned by the other (exit 1, said so).
                QVERIFY2(r->status == 0 || (r->status == 1 && r->errText().contains(QStringLiteral("another user"))),
                         qPrintable(tag + QLatin1Char(' ') + r->describe()));
                ++done;
            }
            const SwitchState s = switchState(*check);
            QVERIFY2(s.settings.size() == 1, qPrintable(tag + QStringLiteral(": ") + s.settings.join(u',')));
            QVERIFY2(s.settings.first() == QLatin1String("GL=1") || s.settings.first() == QLatin1String("GL=0"),
                     qPrintable(s.settings.first()));
            const bool on = s.settings.first() == QLatin1String("GL=1");
            QVERIFY2(s.rights == (on ? 1 : 0), qPrintable(tag + QStringLiteral(": rights %1").arg(s.rights)));
            // The last switch to commit decides the state; each wrote its own log row.
            QVERIFY(on == (first == QLatin1String("on")) || on == (second == QLatin1String("on")));
            QCOMPARE(s.trail - trailBefore, qint64(done));
            trailBefore = s.trail;
        }
    }

    // Each administrator action leaves one row of its own in the operation
    // log, in the action's transaction: who, where, and what it did. Clearing
    // the whole log leaves that row alone, and an archive holds the removed
    // rows, not it. An action that fails leaves no row.
    void adminTrail_data() {
        testbackends::addColumn();
        QTest::addColumn<QStringList>("command");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("function");     // the new row's FFunctionID; empty: no new row
        QTest::addColumn<QString>("description");  // what the row's description holds (%1: rows removed)
        QTest::addColumn<bool>("allLog");          // the log holds that row alone afterwards
        for (const QString& b : testbackends::here()) {
            testbackends::newRow(b, QStringLiteral("switch on"))
                << QStringList{QStringLiteral("switch"), QStringLiteral("on")} << 0 << trail::kSwitchFunction
                << QStringLiteral(u"反过账开关: 已启用反过账; 用户 administrator") << false;
            testbackends::newRow(b, QStringLiteral("switch off"))
                << QStringList{QStringLiteral("switch"), QStringLiteral("off")} << 0 << trail::kSwitchFunction
                << QStringLiteral(u"反过账开关: 已禁用反过账; 用户 administrator") << false;
            testbackends::newRow(b, QStringLiteral("clear a range"))
                << QStringList{QStringLiteral("clear-log"), QStringLiteral("--from"),     QStringLiteral("2000-01-01"),
                               QStringLiteral("--to"),      QStringLiteral("2090-12-31"), QStringLiteral("--yes")}
                << 0 << trail::kClearLogFunction
                << QStringLiteral(u"清除日志(2000-01-01 至 2090-12-31): 清除 %1 条; 用户 administrator") << true;
            testbackends::newRow(b, QStringLiteral("clear all, archived"))
                << QStringList{QStringLiteral("clear-log"), QStringLiteral("--all"), QStringLiteral("--yes"),
                               QStringLiteral("--archive"), QStringLiteral("ARCHIVE")}
                << 0 << trail::kClearLogFunction
                << QStringLiteral(u"清除日志(所有时段): 清除 %1 条; 用户 administrator") << true;
            testbackends::newRow(b, QStringLiteral("clear all into a folder that is not there: no row"))
                << QStringList{QStringLiteral("clear-log"), QStringLiteral("--all"), QStringLiteral("--yes"),
                               QStringLiteral("--archive"), QStringLiteral("NOFOLDER")}
                << 1 << QString() << QString() << false;
        }
    }

    void adminTrail() {
        QFETCH(QString, backend);
        QFETCH(QStringList, command);
        QFETCH(int, status);
        QFETCH(QString, function);
        QFETCH(QString, description);
        QFETCH(bool, allLog);
        if (backend == testbackends::kPostgresql && !pgtest::available())
            QSKIP("no PostgreSQL server (GLTOOL_TEST_PG_ADMIN)");
        const auto co = company(backend);
        const QString archive = dir_.filePath(QStringLiteral("trail%1.csv").arg(n_));
        command.replaceInStrings(QStringLiteral("NOFOLDER"), dir_.filePath(QStringLiteral("none/x.csv")));
        command.replaceInStrings(QStringLiteral("ARCHIVE"), archive);
        auto c = host::Connection::open(co->connection);
        const qint64 before = proof::number(*c, QStringLiteral("SELECT COUNT(*) FROM t_log"));
        QVERIFY(before > 0);

        const proof::Result r = proof::runCli(co->session + command);
        QVERIFY2(r.status == status, qPrintable(r.describe()));
        const qint64 after = proof::number(*c, QStringLiteral("SELECT COUNT(*) FROM t_log"));
        if (function.isEmpty()) {
            QCOMPARE(after, before);
            return;
        }
        QCOMPARE(proof::number(*c, QStringLiteral("SELECT COUNT(*) FROM t_log WHERE FFunctionID = '%1'").arg(function)),
                 qint64(1));
        auto row =
            c->execute(QStringLiteral("SELECT FUserID, FDescription, FMachineName FROM t_log WHERE FFunctionID = '%1'")
                           .arg(function));
        QCOMPARE(row->value(0).toText().toInt(), 1);
        const QString expected = description.contains(QStringLiteral("%1")) ? description.arg(before) : description;
        QCOMPARE(row->value(1).toText(), expected);
        QCOMPARE(row->value(2).toText(), host::process::computerName());
        row->close();
        if (allLog)
            QCOMPARE(after, qint64(1));
        else
            QCOMPARE(after, before + 1);
        if (command.contains(archive)) {
            // The removed rows and not the clearing's own.
            QFile f(archive);
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QByteArray text = f.readAll();
            QCOMPARE(text.count("\r\n") - 1, int(before));  // the header, then one line a row (none has a line break)
            QVERIFY(!text.contains(trail::kClearLogFunction.toUtf8()));
        }
    }

    // Twenty registrations at once in one catalog: every company is there
    // afterwards (writers of the catalog take turns).
    void parallelRegistrations() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString catalog = folder.filePath(QStringLiteral("accounts.ini"));
        const QHash<QString, QString> env{{QStringLiteral("LEDGER_ACCOUNTS"), catalog}};
        constexpr int kCount = 20;
        std::vector<std::unique_ptr<QProcess>> runs;
        for (int i = 0; i < kCount; ++i) {
            auto p = std::make_unique<QProcess>();
            proof::prepare(*p, env);
            p->start(proof::cliProgram(),
                     {QStringLiteral("demo"), folder.filePath(QStringLiteral("c%1.db").arg(i)),
                      QStringLiteral("--vouchers"), QStringLiteral("5"), QStringLiteral("--register")});
            runs.push_back(std::move(p));
        }
        for (auto& p : runs) {
            QVERIFY(p->waitForStarted());
            p->closeWriteChannel();
        }
        for (auto& p : runs) {
            const proof::Result r = proof::finish(*p);
            QVERIFY2(r.status == 0, qPrintable(r.describe()));
        }
        QFile f(catalog);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(f.readAll());
        for (int i = 0; i < kCount; ++i)
            QVERIFY2(text.contains(QStringLiteral("[c%1]").arg(i)), qPrintable(QStringLiteral("c%1 lost").arg(i)));
    }

    // A catalog that is not a plain, writable file: refused clearly before any
    // company is made (never a hang on a FIFO, never a company file left that
    // blocks the retry); a catalog reached through a link that dangles keeps
    // its link and its target gets the company.
    void hostileCatalogs_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");  // what standard error holds
        QTest::newRow("a FIFO") << "fifo" << 1 << "is a FIFO, not a regular file";
        QTest::newRow("a folder") << "folder" << 1 << "is a folder, not a regular file";
        QTest::newRow("on a read-only file system") << "read-only" << 1 << "Read-only file system";
        QTest::newRow("a dangling link") << "dangling" << 0 << "";
        QTest::newRow("a link to a link that dangles") << "dangling2" << 0 << "";
    }

    void hostileCatalogs() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        QFETCH(QString, kind);
        QFETCH(int, status);
        QFETCH(QString, error);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        QString catalog = folder.filePath(QStringLiteral("accounts.ini"));
        const QString company = folder.filePath(QStringLiteral("made.db"));
        const QString target = folder.filePath(QStringLiteral("real/accounts.ini"));
        QVERIFY(QDir().mkpath(folder.filePath(QStringLiteral("real"))));
        if (kind == QLatin1String("fifo")) QCOMPARE(::mkfifo(QFile::encodeName(catalog).constData(), 0600), 0);
        if (kind == QLatin1String("folder")) QVERIFY(QDir().mkpath(catalog));
        if (kind == QLatin1String("dangling")) QVERIFY(QFile::link(target, catalog));
        if (kind == QLatin1String("dangling2")) {
            QVERIFY(QFile::link(folder.filePath(QStringLiteral("middle.ini")), catalog));
            QVERIFY(QFile::link(QStringLiteral("real/accounts.ini"), folder.filePath(QStringLiteral("middle.ini"))));
        }
        const QStringList args{QStringLiteral("demo"), company, QStringLiteral("--vouchers"), QStringLiteral("5"),
                               QStringLiteral("--register")};
        proof::Result r;
        if (kind == QLatin1String("read-only")) {
            const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
            if (unshare.isEmpty()) QSKIP("unshare (util-linux) is not installed");
            // The catalog's folder a read-only file system in a mount namespace of the run's own.
            const QString ro = folder.filePath(QStringLiteral("ro"));
            QVERIFY(QDir().mkpath(ro));
            catalog = ro + QStringLiteral("/accounts.ini");
            r = proof::runProgram(
                unshare,
                QStringList{QStringLiteral("-r"), QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"),
                            QStringLiteral("mount -t tmpfs -o ro,size=16k tmpfs \"$0\" || exit 99; "
                                           "exec \"$@\""),
                            ro, proof::cliProgram()} +
                    args,
                {{QStringLiteral("LEDGER_ACCOUNTS"), catalog}});
            if (r.status == 99) QSKIP("no mount namespace here to mount a file system in");
        } else {
            r = proof::runCli(args, {{QStringLiteral("LEDGER_ACCOUNTS"), catalog}});
        }
        QVERIFY2(r.status == status, qPrintable(r.describe()));
        QVERIFY2(r.errText().contains(error), qPrintable(r.errText()));
        if (status != 0) {
            QVERIFY2(!QFileInfo::exists(company), "a company file was left behind");
            return;
        }
        // The link stays a link; its final target holds the company.
        QVERIFY(QFileInfo(catalog).isSymLink());
        QFile f(target);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(f.readAll().contains("[made]"));
    }

    // The archive lists its rows oldest first by the time each writes,
    // whatever form its text has.
    void archiveOldestFirst() {
        QFETCH(QString, backend);
        if (backend == testbackends::kPostgresql && !pgtest::available())
            QSKIP("no PostgreSQL server (GLTOOL_TEST_PG_ADMIN)");
        const auto co = company(backend);
        {
            auto c = host::Connection::open(co->connection);
            c->execute(QStringLiteral("DELETE FROM t_log"));
            // Inserted out of order, in the forms other clients write.
            for (const char* t : {"2026-03-10 08:30:00", "2026-03-10T01:00:00", "2026-03-09 23:00:00",
                                  "2026-03-10T08:29:59", "2026-03-10", "2026-03-10 01:00:01"})
                c->execute(QStringLiteral("INSERT INTO t_log (FDate, FUserID, FFunctionID, FDescription, FMachineName) "
                                          "VALUES ('%1', 1, 'test', '%1', 'PC')")
                               .arg(QLatin1String(t)));
        }
        const QString archive = dir_.filePath(QStringLiteral("ordered%1.csv").arg(n_));
        const proof::Result r =
            proof::runCli(co->session + QStringList{QStringLiteral("clear-log"), QStringLiteral("--all"),
                                                    QStringLiteral("--yes"), QStringLiteral("--archive"), archive});
        QVERIFY2(r.status == 0, qPrintable(r.describe()));
        QFile f(archive);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QStringList times;
        for (const QByteArray& line : f.readAll().split('\n').mid(1))
            if (!line.trimmed().isEmpty()) times << QString::fromUtf8(line.left(line.indexOf(',')));
        QCOMPARE(times, (QStringList{"2026-03-09T23:00:00", "2026-03-10T00:00:00", "2026-03-10T01:00:00",
                                     "2026-03-10T01:00:01", "2026-03-10T08:29:59", "2026-03-10T08:30:00"}));
    }
    void archiveOldestFirst_data() { testbackends::addRows(); }

    // `clear-log --all --archive F --yes` killed outright (SIGKILL) at moments
    // spread over an unkilled run. After every kill one of two holds: no file
    // F and the log whole, or F finished, holding exactly the removed rows. A
    // file left under the unfinished name is named by the next clear-log,
    // with what it holds, and is never removed; no removed row is ever lost.
    void archiveKilled_data() { testbackends::addRows(); }
    void archiveKilled() {
        QFETCH(QString, backend);
        if (backend == testbackends::kPostgresql && !pgtest::available())
            QSKIP("no PostgreSQL server (GLTOOL_TEST_PG_ADMIN)");
        constexpr int kRows = 150000;
        constexpr int kKills = 10;
        const auto base = company(backend);
        {
            auto c = host::Connection::open(base->connection);
            c->execute(QStringLiteral("DELETE FROM t_log"));
            // Half the times with a blank before the time, half with a 'T'.
            c->execute(backend == testbackends::kSqlite
                           ? QStringLiteral(
                                 "INSERT INTO t_log (FDate, FUserID, FFunctionID, FDescription, FMachineName) "
                                 "WITH RECURSIVE g(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM g WHERE x < %1) "
                                 "SELECT strftime(CASE x % 2 WHEN 0 THEN '%Y-%m-%dT%H:%M:%S' ELSE '%Y-%m-%d %H:%M:%S' "
                                 "END, '2026-01-01', '+' || x || ' seconds'), 1, 'Gl0401', 'row ' || x, 'PC' FROM g")
                                 .arg(kRows - 1)
                           : QStringLiteral(
                                 "INSERT INTO t_log (FDate, FUserID, FFunctionID, FDescription, FMachineName) "
                                 "SELECT TIMESTAMP '2026-01-01' + g * INTERVAL '1 second', 1, 'Gl0401', 'row ' || g, "
                                 "'PC' FROM generate_series(0, %1) AS g")
                                 .arg(kRows - 1));
        }
        const QString folder = dir_.filePath(QStringLiteral("killed%1").arg(n_));
        QVERIFY(QDir().mkpath(folder));
        const auto copy = [&](int i) {
            auto c = std::make_unique<Company>();
            if (!base->path.isEmpty()) {
                c->path = proof::copyCompany(base->path, folder + QStringLiteral("/c%1.db").arg(i));
                c->connection = ledger::sqliteConnectionString(c->path);
                c->session = {QStringLiteral("--company"), c->path};
            } else {
                c->connection = pgtest::copyOfDatabase(base->connection);
                c->session = pgtest::propsFileSession(folder + QStringLiteral("/p%1").arg(i), c->connection);
            }
            return c;
        };
        const auto args = [&](const Company& c, const QString& archive) {
            return c.session + QStringList{QStringLiteral("clear-log"), QStringLiteral("--all"),
                                           QStringLiteral("--yes"), QStringLiteral("--archive"), archive};
        };
        const auto archiveRows = [](const QString& file) {
            QFile f(file);
            if (!f.open(QIODevice::ReadOnly)) return qint64(-1);
            return qint64(f.readAll().count("\r\n")) - 1;  // less the header
        };

        // The length of an unkilled run.
        QElapsedTimer clock;
        qint64 length = 0;
        {
            const auto c = copy(0);
            const QString archive = folder + QStringLiteral("/whole.csv");
            clock.start();
            const proof::Result r = proof::runCli(args(*c, archive));
            length = clock.nsecsElapsed();
            QVERIFY2(r.status == 0, qPrintable(r.describe()));
            QCOMPARE(archiveRows(archive), qint64(kRows));
        }

        int inProgress = 0;  // kills that found the archive being written, the log whole
        int finishedKills = 0;
        for (int k = 0; k < kKills; ++k) {
            const QString tag = QStringLiteral("kill %1").arg(k);
            const auto c = copy(k + 1);
            const QString archive = folder + QStringLiteral("/a%1.csv").arg(k);
            const QString unfinished = archive + QStringLiteral(".unfinished");
            QProcess p;
            proof::prepare(p);
            clock.start();
            p.start(proof::cliProgram(), args(*c, archive));
            QVERIFY(p.waitForStarted());
            const qint64 at = length * (2 * k + 1) / (2 * kKills);
            while (clock.nsecsElapsed() < at && p.state() == QProcess::Running) {
                const qint64 left = at - clock.nsecsElapsed();
                timespec t{time_t(left / 1000000000), long(left % 1000000000)};
                ::nanosleep(&t, nullptr);
            }
            ::kill(pid_t(p.processId()), SIGKILL);
            p.waitForFinished();

            auto check = host::Connection::open(c->connection);
            if (base->path.isEmpty()) {
                // The killed session gone from the server: its transaction has ended one way or the other.
                QDeadlineTimer gone(30000);
                while (proof::number(*check, QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = "
                                                            "current_database() AND pid <> pg_backend_pid()")) > 0 &&
                       !gone.hasExpired())
                    QThread::msleep(5);
            }
            const qint64 log = proof::number(*check, QStringLiteral("SELECT COUNT(*) FROM t_log"));
            const bool finished = QFileInfo::exists(archive);
            const bool left = QFileInfo::exists(unfinished);
            if (finished) {
                // Finished: the removed rows exactly, and the clearing's own row alone in the log.
                QVERIFY2(!left, qPrintable(tag));
                QCOMPARE(archiveRows(archive), qint64(kRows));
                QCOMPARE(log, qint64(1));
                ++finishedKills;
                continue;
            }
            if (log == kRows) {
                if (left) ++inProgress;
            } else {
                // Committed, then killed before the file took its name: the unfinished file holds every row.
                QVERIFY2(left && log == 1, qPrintable(tag + QStringLiteral(": log %1").arg(log)));
                QCOMPARE(archiveRows(unfinished), qint64(kRows));
            }
            if (!left) continue;
            // The next clear-log names the unfinished file and what it holds, and removes nothing.
            const QByteArray kept = proof::fileHash(unfinished);
            const proof::Result again = proof::runCli(args(*c, archive));
            QVERIFY2(again.status == 2, qPrintable(again.describe()));
            QVERIFY2(
                again.errText().contains(unfinished) && again.errText().contains(QStringLiteral("unfinished archive")),
                qPrintable(again.errText()));
            if (log != kRows)
                QVERIFY2(again.errText().contains(QStringLiteral("%1 entries").arg(kRows)),
                         qPrintable(again.errText()));
            QCOMPARE(proof::number(*check, QStringLiteral("SELECT COUNT(*) FROM t_log")), log);
            QCOMPARE(proof::fileHash(unfinished), kept);
            QVERIFY(!QFileInfo::exists(archive));
        }
        qInfo("%d kills: %d found the archive being written (log whole), %d a finished archive", kKills, inProgress,
              finishedKills);
        QVERIFY2(inProgress > 0, "no kill found the archive being written; the kills proved nothing");
    }
};

QTEST_GUILESS_MAIN(TestProofRaces)
#include "tst_proof_races.moc"
