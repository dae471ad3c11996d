// Waits that end: gltool-cli against a company where another session holds
// the data the job needs, on SQLite (the write lock of another connection)
// and on PostgreSQL (a table lock, or an open transaction that has read the
// log). One table of scenarios, each a real gltool-cli process:
//   - the wait ends at the lock bound (GLTOOL_LOCK_TIMEOUT, shortened here to
//     2 s): exit 1, "error 1222: Another session has locked ...", nothing changed
//   - SIGINT or SIGTERM while the job waits: the statement is cancelled and
//     rolled back; exit 130 or 143 with one line; once the other session has
//     ended, nothing has changed
// and, on PostgreSQL, a voucher that another session writes off, takes out of
// write-off, changes or de-posts while the run waits for it (the report and
// the balances follow what that session committed),
// and an interrupt after the run has committed (it says the job was done),
// and, on PostgreSQL, a link that goes silent in the middle of a run (a proxy
// of the test's own on loopback that keeps both sockets open and forwards
// nothing more): the run ends with "error 10054" well within 120 s, and the
// company is whole or untouched.

#include "ledger/demo.h"
#include "ledger/gldata.h"
#include "tests/cli/datacheck.h"
#include "tests/proof/proofkit.h"
#include "tests/proof/stalledrun.h"
#include "tests/support/heldlocks.h"
#include "tests/support/pgtest.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int kLockBound = 2;  // seconds, through GLTOOL_LOCK_TIMEOUT

QString withDatabase(const QString& cs, const QString& name) {
    QString out = cs;
    out.replace(QRegularExpression(QStringLiteral("(^|;)Database=[^;]*"), QRegularExpression::CaseInsensitiveOption),
                QStringLiteral("\\1Database=") + name);
    return out;
}

QString itemOf(const QString& cs, const QString& key) {
    return QRegularExpression(QStringLiteral("(?:^|;)%1=([^;]*)").arg(key), QRegularExpression::CaseInsensitiveOption)
        .match(cs)
        .captured(1);
}

// A new database made from `templateCs`'s database; its connection string.
QString copyOfDatabase(const QString& templateCs) {
    const QString name = QStringLiteral("gltool_w_%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(16));
    auto admin = host::Connection::open(qEnvironmentVariable("GLTOOL_TEST_PG_ADMIN"));
    admin->execute(QStringLiteral("CREATE DATABASE %1 TEMPLATE %2").arg(name, itemOf(templateCs, "Database")), 0);
    return withDatabase(templateCs, name);
}

// What a job may change, read back.
struct State {
    proof::Counts counts;
    QString switchValue;
    qint64 accessRights = 0;
    qint64 settingRows = 0;
    QStringList broken;  // violations of the ledger's invariant
    bool operator==(const State&) const = default;
    QString describe() const {
        return proof::describe(counts) + QStringLiteral(", switch '%1' in %2 rows, access rights %3, %4 broken")
                                             .arg(switchValue)
                                             .arg(settingRows)
                                             .arg(accessRights)
                                             .arg(broken.size());
    }
};

State stateOf(const QString& connection) {
    auto c = host::Connection::open(connection);
    State s;
    s.counts = proof::counts(*c);
    s.switchValue =
        proof::text(*c, QStringLiteral("SELECT MIN(FValue) FROM t_SystemProfile WHERE FKey='StartNewAcctStd'"));
    s.settingRows =
        proof::number(*c, QStringLiteral("SELECT COUNT(*) FROM t_SystemProfile WHERE FKey='StartNewAcctStd'"));
    s.accessRights = proof::number(
        *c, QStringLiteral("SELECT COUNT(*) FROM t_ObjectAccessType WHERE FObjectType=4 AND FObjectID=0 AND FIndex=9"));
    s.broken = ledger::checkInvariant(*c);
    return s;
}

// Waits until the server has no session of the database but the caller's own
// (a cancelled or cut-off run's sessions have ended and rolled back).
bool othersGone(const QString& connection, int withinMs) {
    auto c = host::Connection::open(connection);
    QElapsedTimer t;
    t.start();
    while (proof::number(*c, QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = "
                                            "current_database() AND pid <> pg_backend_pid()")) > 0) {
        if (t.elapsed() > withinMs) return false;
        QThread::msleep(20);
    }
    return true;
}

// Waits until a session of the database waits for a lock (the job has reached its wait).
bool someoneWaits(const QString& connection, int withinMs) {
    auto c = host::Connection::open(connection);
    QElapsedTimer t;
    t.start();
    while (proof::number(*c, QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = "
                                            "current_database() AND wait_event_type = 'Lock'")) == 0) {
        if (t.elapsed() > withinMs) return false;
        QThread::msleep(20);
    }
    return true;
}

// A TCP proxy on loopback in front of the server. Until it goes silent it
// forwards both ways; then it reads and writes nothing more, keeps every
// socket open and accepts new connections without forwarding them.
class SilentProxy {
public:
    SilentProxy(const QString& host, int port) : target_(host), targetPort_(port) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0)
            qFatal("the proxy cannot listen on loopback: %s", strerror(errno));
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~SilentProxy() { stop(); }
    int port() const { return port_; }
    // Stops forwarding; returns once the proxy has forwarded its last byte.
    void goSilent() {
        silent_ = true;
        while (!quiet_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Closes every socket: the server sees its clients go.
    void stop() {
        if (!thread_.joinable()) return;
        done_ = true;
        thread_.join();
        for (auto& [a, b] : pairs_) {
            ::close(a);
            if (b >= 0) ::close(b);
        }
        pairs_.clear();
        ::close(listen_);
    }

private:
    void loop() {
        while (!done_) {
            std::vector<pollfd> fds{{listen_, POLLIN, 0}};
            if (!silent_)
                for (auto& [a, b] : pairs_) {
                    fds.push_back({a, POLLIN, 0});
                    fds.push_back({b, POLLIN, 0});
                }
            ::poll(fds.data(), fds.size(), 50);
            if (fds[0].revents & POLLIN) accept();
            if (silent_) {
                quiet_ = true;
                continue;
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const auto& p = pairs_[(i - 1) / 2];
                const int from = fds[i].fd;
                const int to = from == p.first ? p.second : p.first;
                char buf[65536];
                const ssize_t n = ::read(from, buf, sizeof buf);
                if (n > 0) {
                    for (ssize_t off = 0; off < n;) {
                        const ssize_t w = ::write(to, buf + off, size_t(n - off));
                        if (w <= 0) break;
                        off += w;
                    }
                } else {
                    ::shutdown(to, SHUT_WR);
                }
            }
        }
    }
    void accept() {
        const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        int server = -1;
        if (!silent_) {
            server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(targetPort_));
            ::inet_pton(AF_INET, target_.toLatin1().constData(), &a.sin_addr);
            if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(server);
                ::close(client);
                return;
            }
        }
        pairs_.emplace_back(client, server);
    }

    QString target_;
    int targetPort_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> silent_{false};
    std::atomic<bool> quiet_{false};  // the loop has seen silent_ and forwards nothing more
    std::atomic<bool> done_{false};
    std::vector<std::pair<int, int>> pairs_;
    std::thread thread_;
};

}  // namespace

class TestProofWait : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString sqlitePristine_;
    QString pgTemplate_;
    int cases_ = 0;

    // A fresh company of the backend: its connection string; the session
    // arguments and environment of gltool-cli for it.
    struct Company {
        QString connection;
        QStringList session;
        QHash<QString, QString> env;
    };
    Company company(const QString& backend) {
        Company co;
        co.env[QStringLiteral("GLTOOL_LOCK_TIMEOUT")] = QString::number(kLockBound);
        if (backend == QLatin1String("sqlite")) {
            const QString file = dir_.filePath(QStringLiteral("c%1.db").arg(++cases_));
            proof::copyCompany(sqlitePristine_, file);
            co.connection = ledger::sqliteConnectionString(file);
            co.session = {QStringLiteral("--company"), file};
        } else {
            co.connection = copyOfDatabase(pgTemplate_);
            co.env[QStringLiteral("GLTOOL_PROPS")] = proof::propsFor(co.connection);
        }
        return co;
    }

    static QStringList jobArgs(const QString& job) {
        if (job == QLatin1String("unpost")) return {QStringLiteral("unpost"), QStringLiteral("--yes")};
        if (job == QLatin1String("switch")) return {QStringLiteral("switch"), QStringLiteral("on")};
        if (job == QLatin1String("clear-log"))
            return {QStringLiteral("clear-log"), QStringLiteral("--all"), QStringLiteral("--yes")};
        return {job};
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        sqlitePristine_ = proof::makeDemo(dir_.filePath(QStringLiteral("pristine.db")), 300);
        if (pgtest::available()) {
            pgTemplate_ = pgtest::freshDatabase();
            auto c = host::Connection::open(pgTemplate_);
            ledger::DemoOptions o;
            o.vouchers = 300;
            o.logEntries = 100;
            ledger::fillDemoCompany(*c, o);
        }
    }

    void heldLock_data() {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("job");
        QTest::addColumn<QStringList>("hold");  // the other session's statements, in its open transaction
        QTest::addColumn<QString>("ending");    // bound, SIGINT, SIGTERM, or none (the job does not wait)
        const QStringList writeLock;            // SQLite: the open write transaction alone
        const QStringList balances{QStringLiteral("LOCK TABLE t_Balance IN EXCLUSIVE MODE")};
        const QStringList settings{QStringLiteral("LOCK TABLE t_SystemProfile IN EXCLUSIVE MODE")};
        const QStringList readLog{QStringLiteral("SELECT COUNT(*) FROM t_log")};
        const QStringList logGone{QStringLiteral("LOCK TABLE t_log IN ACCESS EXCLUSIVE MODE")};
        const QString b = QStringLiteral("bound");
        QTest::newRow("sqlite unpost, bound") << "sqlite"
                                              << "unpost" << writeLock << b;
        QTest::newRow("sqlite switch, bound") << "sqlite"
                                              << "switch" << writeLock << b;
        QTest::newRow("sqlite clear-log, bound") << "sqlite"
                                                 << "clear-log" << writeLock << b;
        QTest::newRow("sqlite status, no wait") << "sqlite"
                                                << "status" << writeLock << "none";
        QTest::newRow("sqlite unpost, SIGINT") << "sqlite"
                                               << "unpost" << writeLock << "SIGINT";
        QTest::newRow("sqlite clear-log, SIGTERM") << "sqlite"
                                                   << "clear-log" << writeLock << "SIGTERM";
        QTest::newRow("postgresql unpost, bound") << "postgresql"
                                                  << "unpost" << balances << b;
        QTest::newRow("postgresql switch, bound") << "postgresql"
                                                  << "switch" << settings << b;
        QTest::newRow("postgresql clear-log, bound") << "postgresql"
                                                     << "clear-log" << readLog << b;
        QTest::newRow("postgresql status, bound") << "postgresql"
                                                  << "status" << logGone << b;
        QTest::newRow("postgresql unpost, SIGTERM") << "postgresql"
                                                    << "unpost" << balances << "SIGTERM";
        QTest::newRow("postgresql clear-log, SIGINT") << "postgresql"
                                                      << "clear-log" << readLog << "SIGINT";
        QTest::newRow("postgresql clear-log, SIGTERM") << "postgresql"
                                                       << "clear-log" << readLog << "SIGTERM";
        QTest::newRow("postgresql switch, SIGINT") << "postgresql"
                                                   << "switch" << settings << "SIGINT";
        // The tools window reads the switch while it loads.
        const QStringList settingsGone{QStringLiteral("LOCK TABLE t_SystemProfile IN ACCESS EXCLUSIVE MODE")};
        QTest::newRow("postgresql gltool, SIGTERM") << "postgresql"
                                                    << "gltool" << settingsGone << "SIGTERM";
    }
    void heldLock() {
        QFETCH(QString, backend);
        QFETCH(QString, job);
        QFETCH(QStringList, hold);
        QFETCH(QString, ending);
        const bool server = backend == QLatin1String("postgresql");
        if (server && !pgtest::available()) QSKIP("no PostgreSQL test server (GLTOOL_TEST_PG_ADMIN)");
        Company co = company(backend);
        const int sig = ending == QLatin1String("SIGINT") ? SIGINT : ending == QLatin1String("SIGTERM") ? SIGTERM : 0;
        if (sig) co.env[QStringLiteral("GLTOOL_LOCK_TIMEOUT")] = QStringLiteral("120");  // the signal ends the wait
        const State before = stateOf(co.connection);

        // The other session takes its locks and keeps its transaction open.
        auto other = host::Connection::open(co.connection);
        other->beginTransaction();
        for (const QString& sql : hold) other->execute(sql, 0);

        const bool window = job == QLatin1String("gltool");
        QTemporaryDir runtime;  // the tools window's single-instance lock, away from any other gltool
        if (window) co.env[QStringLiteral("XDG_RUNTIME_DIR")] = runtime.path();
        QProcess p;
        proof::prepare(p, co.env);
        QElapsedTimer clock;
        clock.start();
        if (window)
            p.start(qEnvironmentVariable("GLTOOL_BIN_DIR") + QStringLiteral("/gltool"),
                    {proof::propsFor(co.connection)});
        else
            p.start(proof::cliProgram(), co.session + jobArgs(job));
        QVERIFY(p.waitForStarted(10000));
        p.closeWriteChannel();
        if (sig) {
            if (server)
                QVERIFY2(someoneWaits(co.connection, 20000), "the job never waited for the lock");
            else
                QVERIFY2(heldlocks::waitsForSqliteLock(p.processId(), QFileInfo(co.session.last()).absoluteFilePath(),
                                                       20000),
                         "the job never waited for the lock");
            QVERIFY2(p.state() == QProcess::Running, "the job did not wait");
            ::kill(pid_t(p.processId()), sig);
            clock.restart();
        }
        const proof::Result r = proof::finish(p, 60000);
        const qint64 took = clock.elapsed();
        other->rollback();
        other.reset();
        if (server) QVERIFY2(othersGone(co.connection, 10000), "the job's sessions stay on the server");

        if (ending == QLatin1String("none")) {
            QVERIFY2(r.status == 0, qPrintable(r.describe()));
        } else if (ending == QLatin1String("bound")) {
            QVERIFY2(r.status == 1, qPrintable(r.describe()));
            QVERIFY2(r.errText().startsWith(QStringLiteral("error 1222: Another session has locked the data")),
                     qPrintable(r.describe()));
            QVERIFY2(took >= kLockBound * 1000 - 200 && took < (kLockBound + 10) * 1000,
                     qPrintable(QStringLiteral("ended after %1 ms").arg(took)));
        } else {
            QVERIFY2(r.status == 128 + sig, qPrintable(r.describe()));
            const QString line = QStringLiteral("%1: interrupted by %2: nothing was changed\n")
                                     .arg(window ? QStringLiteral("gltool") : QStringLiteral("gltool-cli"), ending);
            if (window)  // the window's own failure report may come first
                QVERIFY2(r.errText().endsWith(line), qPrintable(r.describe()));
            else
                QCOMPARE(r.errText(), line);
            QVERIFY2(took < 10000, qPrintable(QStringLiteral("ended %1 ms after the signal").arg(took)));
        }
        if (ending != QLatin1String("none")) {
            const State after = stateOf(co.connection);
            QVERIFY2(after == before,
                     qPrintable(QStringLiteral("before: %1\nafter: %2").arg(before.describe(), after.describe())));
        }
        qInfo("%s ended after %lld ms", qPrintable(ending), took);
    }

    // Another session changes a voucher of the run's selection while the run
    // waits for it: the session locked the voucher's row first, as the
    // ledger's clients do, and commits once the run waits. The run takes the
    // voucher as the other session left it: the report says what the database
    // holds and the balances still equal the posted entries.
    void changedWhileWaiting_data() {
        QTest::addColumn<bool>("writtenOff");     // the voucher has an entry in write-off before
        QTest::addColumn<QStringList>("change");  // %1 the voucher, %2 the year, %3 the period
        QTest::addColumn<QString>("outcome");     // dePosted, kept, or none (not in the report)
        const QString first = QStringLiteral("(SELECT MIN(FEntryID) FROM t_VoucherEntry WHERE FVoucherID = %1)");
        QTest::newRow("written off meanwhile")
            << false
            << QStringList{QStringLiteral("UPDATE t_VoucherEntry SET FWrittenOff = 1 WHERE FVoucherID = %1 AND "
                                          "FEntryID = ") +
                           first}
            << "kept";
        QTest::newRow("write-off undone meanwhile")
            << true << QStringList{QStringLiteral("UPDATE t_VoucherEntry SET FWrittenOff = 0 WHERE FVoucherID = %1")}
            << "dePosted";
        // 100 more on every entry of the voucher, and on their balance rows: still balanced.
        QTest::newRow("amounts changed meanwhile")
            << false
            << QStringList{QStringLiteral("UPDATE t_Balance b SET FDebit = b.FDebit + s.d, FCredit = b.FCredit + s.c "
                                          "FROM (SELECT FAccountID AS a, 100 * SUM(CASE WHEN FDC = 1 THEN 1 ELSE 0 "
                                          "END) AS d, 100 * SUM(CASE WHEN FDC = 1 THEN 0 ELSE 1 END) AS c FROM "
                                          "t_VoucherEntry WHERE FVoucherID = %1 GROUP BY FAccountID) s WHERE "
                                          "b.FAccountID = s.a AND b.FYear = %2 AND b.FPeriod = %3 AND b.FAdjust = 0"),
                           QStringLiteral("UPDATE t_VoucherEntry SET FAmount = FAmount + 100 WHERE FVoucherID = %1")}
            << "dePosted";
        QTest::newRow("de-posted meanwhile")
            << false
            << QStringList{QStringLiteral("UPDATE t_Balance b SET FDebit = b.FDebit - s.d, FCredit = b.FCredit - s.c "
                                          "FROM (SELECT FAccountID AS a, SUM(CASE WHEN FDC = 1 THEN FAmount ELSE 0 "
                                          "END) AS d, SUM(CASE WHEN FDC = 1 THEN 0 ELSE FAmount END) AS c FROM "
                                          "t_VoucherEntry WHERE FVoucherID = %1 GROUP BY FAccountID) s WHERE "
                                          "b.FAccountID = s.a AND b.FYear = %2 AND b.FPeriod = %3 AND b.FAdjust = 0"),
                           QStringLiteral("UPDATE t_Voucher SET FPosted = 0, FPosterID = 0 WHERE FVoucherID = %1")}
            << "none";
    }
    void changedWhileWaiting() {
        QFETCH(bool, writtenOff);
        QFETCH(QStringList, change);
        QFETCH(QString, outcome);
        if (!pgtest::available()) QSKIP("no PostgreSQL test server (GLTOOL_TEST_PG_ADMIN)");
        Company co = company(QStringLiteral("postgresql"));
        co.env[QStringLiteral("GLTOOL_LOCK_TIMEOUT")] = QStringLiteral("60");  // the other session ends the wait

        auto other = host::Connection::open(co.connection);
        const int year = ledger::currentYear(*other);
        const int period = ledger::currentPeriod(*other);
        const qint64 id = proof::number(
            *other, QStringLiteral("SELECT MIN(v.FVoucherID) FROM t_Voucher v WHERE v.FPosted = 1 AND v.FYear = %1 "
                                   "AND v.FPeriod = %2 AND v.FAdjust = 0 AND %3 EXISTS (SELECT 1 FROM t_VoucherEntry "
                                   "w WHERE w.FVoucherID = v.FVoucherID AND w.FWrittenOff = 1)")
                        .arg(year)
                        .arg(period)
                        .arg(writtenOff ? QString() : QStringLiteral("NOT")));
        QVERIFY(id > 0);
        other->beginTransaction();
        other->execute(QStringLiteral("SELECT FVoucherID FROM t_Voucher WHERE FVoucherID = %1 FOR UPDATE").arg(id), 0);
        for (QString sql : change) {
            sql.replace(QStringLiteral("%1"), QString::number(id));
            sql.replace(QStringLiteral("%2"), QString::number(year));
            other->execute(sql.replace(QStringLiteral("%3"), QString::number(period)), 0);
        }

        QProcess p;
        proof::prepare(p, co.env);
        p.start(proof::cliProgram(), co.session + QStringList{QStringLiteral("unpost"), QStringLiteral("--yes"),
                                                              QStringLiteral("--format"), QStringLiteral("json")});
        QVERIFY(p.waitForStarted(10000));
        p.closeWriteChannel();
        const bool waited = someoneWaits(co.connection, 20000);
        other->commit();
        other.reset();
        const proof::Result r = proof::finish(p, 60000);
        QVERIFY2(waited, "the run never waited for the voucher");
        QVERIFY2(r.status == 0, qPrintable(r.describe()));

        // Where the report puts each voucher, and what the database says of it.
        QString error;
        const QJsonObject doc = datacheck::document(r.out, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error + QStringLiteral(": ") + r.describe()));
        auto c = host::Connection::open(co.connection);
        QString where = QStringLiteral("none");
        for (const QString& list : {QStringLiteral("dePosted"), QStringLiteral("kept")}) {
            for (const auto& v : doc[list].toArray()) {
                const qint64 voucher = v.toObject()[QLatin1String("id")].toInteger();
                if (voucher == id) where = list;
                QCOMPARE(proof::number(
                             *c, QStringLiteral("SELECT FPosted FROM t_Voucher WHERE FVoucherID = %1").arg(voucher)),
                         list == QLatin1String("kept") ? 1 : 0);
            }
        }
        QCOMPARE(where, outcome);
        QCOMPARE(proof::number(*c, QStringLiteral("SELECT FPosted FROM t_Voucher WHERE FVoucherID = %1").arg(id)),
                 outcome == QLatin1String("kept") ? 1 : 0);
        const QStringList broken = ledger::checkInvariant(*c);
        QVERIFY2(broken.isEmpty(), qPrintable(broken.mid(0, 5).join(QStringLiteral("; "))));
    }

    // An interrupt after the commit: the run has committed and waits to write
    // the rest of its report into a pipe nobody reads. It says the job was
    // done, exits 130, and the company holds the whole run.
    void interruptAfterCommit() {
        const QString file = proof::makeDemo(dir_.filePath(QStringLiteral("big.db")), 10000);
        const QString connection = ledger::sqliteConnectionString(file);
        const State before = stateOf(connection);
        proof::StalledRun run;
        QVERIFY(run.start(dir_.filePath(QStringLiteral("report.fifo")),
                          {QStringLiteral("--company"), file, QStringLiteral("unpost"), QStringLiteral("--yes")}));
        QVERIFY2(proof::waitUntilReporting(run), "the run never reached its report");
        ::kill(pid_t(run.pid()), SIGINT);
        QElapsedTimer clock;
        clock.start();
        while (run.running() && clock.elapsed() < 15000) QThread::msleep(10);
        QVERIFY2(!run.running(), "the interrupted run did not end");
        const proof::Result r = run.ended();
        QVERIFY2(r.status == 130, qPrintable(r.describe()));
        QCOMPARE(r.errText(), QStringLiteral("gltool-cli: interrupted by SIGINT: the job was done before the "
                                             "interrupt; its changes are committed\n"));
        const State after = stateOf(connection);
        QVERIFY(after.broken.isEmpty());
        QCOMPARE(after.counts.postable, 0);
        QCOMPARE(after.counts.runLog, before.counts.runLog + 1);
        proof::removeCompany(file);
    }

    // A link that goes silent in the middle of a run: the run notices within
    // the silence bound, ends with the link's failure, and the company is
    // whole or untouched once the server has seen the link go. So that the
    // silence falls inside the run's transaction, another session holds the
    // balances until the run waits for them, and lets go once the link is
    // silent.
    void silentLink() {
        if (!pgtest::available()) QSKIP("no PostgreSQL test server (GLTOOL_TEST_PG_ADMIN)");
        const Company co = company(QStringLiteral("postgresql"));
        const State before = stateOf(co.connection);
        SilentProxy proxy(itemOf(co.connection, "Server"), itemOf(co.connection, "Port").toInt());
        QString viaProxy = co.connection;
        viaProxy.replace(
            QRegularExpression(QStringLiteral("(^|;)Port=[^;]*"), QRegularExpression::CaseInsensitiveOption),
            QStringLiteral("\\1Port=%1").arg(proxy.port()));
        auto other = host::Connection::open(co.connection);
        other->beginTransaction();
        other->execute(QStringLiteral("LOCK TABLE t_Balance IN EXCLUSIVE MODE"), 0);

        const int silence = qEnvironmentVariableIntValue("GLTOOL_TEST_LINK_TIMEOUT") > 0
                                ? qEnvironmentVariableIntValue("GLTOOL_TEST_LINK_TIMEOUT")
                                : 6;
        QProcess p;
        proof::prepare(p, {{QStringLiteral("GLTOOL_PROPS"), proof::propsFor(viaProxy)},
                           {QStringLiteral("GLTOOL_LINK_TIMEOUT"), QString::number(silence)}});
        QElapsedTimer clock;
        clock.start();
        p.start(proof::cliProgram(), {QStringLiteral("unpost"), QStringLiteral("--yes")});
        QVERIFY(p.waitForStarted(10000));
        p.closeWriteChannel();
        QVERIFY2(someoneWaits(co.connection, 20000), "the run never waited for the balances");
        proxy.goSilent();
        other->rollback();  // the run's statement goes on on the server; its answer is lost
        other.reset();
        QVERIFY2(p.state() == QProcess::Running, "the run was over before the link went silent");
        const proof::Result r = proof::finish(p, 130000);
        const qint64 took = clock.elapsed();
        QVERIFY2(r.status == 1, qPrintable(QStringLiteral("after %1 ms: ").arg(took) + r.describe()));
        QVERIFY2(r.errText().startsWith(QStringLiteral("error 10054: The link to the database server")),
                 qPrintable(r.describe()));
        QVERIFY2(took < 120000, qPrintable(QStringLiteral("ended after %1 ms").arg(took)));
        qInfo("with a silence bound of %d s the silent link ended the run after %lld ms", silence, took);

        proxy.stop();
        QVERIFY2(othersGone(co.connection, 30000), "the run's sessions stay on the server");
        const State after = stateOf(co.connection);
        State whole = before;
        whole.counts.posted -= before.counts.postable;
        whole.counts.postable = 0;
        whole.counts.log += 1;
        whole.counts.runLog += 1;
        QVERIFY2(after.broken.isEmpty(), qPrintable(after.broken.mid(0, 3).join(QLatin1String("; "))));
        QVERIFY2(after == before || after == whole, qPrintable(QStringLiteral("half a run: ") + after.describe()));
        qInfo("afterwards the company is %s", after == before ? "untouched" : "whole, the run done");
    }
};

QTEST_GUILESS_MAIN(TestProofWait)
#include "tst_proof_wait.moc"
