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
// company is whole or untouched,
// and lock waits that add up: sessions that each hold what the job needs for
// less than the lock bound, one after another, end the job once its waits
// come to the bound in all (on PostgreSQL a run that meets one held voucher
// row after another; on SQLite a job of transactions that each wait for
// another process's write lock),
// and a server stopped at once (pg_ctl stop -m immediate on a cluster of the
// test's own) while a run waits: the run says that the server closed the
// connection.

#include "host/failure.h"
#include "ledger/demo.h"
#include "ledger/gldata.h"
#include "tests/cli/datacheck.h"
#include "tests/proof/proofkit.h"
#include "tests/proof/stalledrun.h"
#include "tests/support/heldlocks.h"
#include "tests/support/pgtest.h"

#include <QDeadlineTimer>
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
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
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

// The rows of the tests of waits that add up: how many sessions hold, one
// after another, for how long each, under which lock bound; whether the job
// ends at the bound or is done.
void addWaitsRows() {
    QTest::addColumn<int>("holders");
    QTest::addColumn<int>("holdMs");
    QTest::addColumn<int>("bound");
    QTest::addColumn<bool>("endsAtBound");
    QTest::newRow("6 holds of 2.7 s, bound 3 s") << 6 << 2700 << 3 << true;
    QTest::newRow("3 holds of 1.2 s, bound 3 s") << 3 << 1200 << 3 << true;
    QTest::newRow("3 holds of 0.6 s, bound 3 s") << 3 << 600 << 3 << false;
}

// A free TCP port on loopback (for a cluster of the test's own).
int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(s);
    return ok ? ntohs(a.sin_port) : 0;
}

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
        // This process's own jobs (sqliteLockWaitsAddUp) under the bound of their rows; read once.
        if (qEnvironmentVariableIsEmpty("GLTOOL_LOCK_TIMEOUT")) qputenv("GLTOOL_LOCK_TIMEOUT", "3");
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
    // holds, the journal of runs has the voucher's poster and entries as the
    // other session left them, and the balances still equal the posted
    // entries.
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
        // Posted again by another user: the voucher row itself changes, with its poster.
        QTest::newRow("poster changed meanwhile")
            << false
            << QStringList{QStringLiteral("UPDATE t_Voucher SET FPosterID = FPosterID + 1000 WHERE FVoucherID = %1")}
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

        // The voucher's poster and entries as the other session leaves them.
        const QString recorded = proof::text(
            *other, QStringLiteral("SELECT v.FPosterID || ',' || COUNT(*) || ',' || SUM(CASE WHEN e.FDC = 1 THEN "
                                   "e.FAmount ELSE 0 END) || ',' || SUM(CASE WHEN e.FDC = 1 THEN 0 ELSE e.FAmount "
                                   "END) FROM t_Voucher v JOIN t_VoucherEntry e ON e.FVoucherID = v.FVoucherID "
                                   "WHERE v.FVoucherID = %1 GROUP BY v.FPosterID")
                        .arg(id));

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
        QCOMPARE(proof::text(*c, QStringLiteral("SELECT FPosterID || ',' || FEntries || ',' || FDebit || ',' || "
                                                "FCredit FROM t_UnpostRunVoucher WHERE FVoucherID = %1")
                                     .arg(id)),
                 outcome == QLatin1String("none") ? QString() : recorded);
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
    // Holders that each hold a voucher row of the run's selection: the run
    // meets one held row after another, and each holder lets go `holdMs`
    // after the run began to wait for it. The run's waits add up to the lock
    // bound and it ends there, with nothing changed; when they add up to
    // less, it is done.
    void serverLockWaitsAddUp_data() { addWaitsRows(); }
    void serverLockWaitsAddUp() {
        QFETCH(int, holders);
        QFETCH(int, holdMs);
        QFETCH(int, bound);
        QFETCH(bool, endsAtBound);
        if (!pgtest::available()) QSKIP("no PostgreSQL test server (GLTOOL_TEST_PG_ADMIN)");
        Company co = company(QStringLiteral("postgresql"));
        co.env[QStringLiteral("GLTOOL_LOCK_TIMEOUT")] = QString::number(bound);
        const State before = stateOf(co.connection);

        auto watch = host::Connection::open(co.connection);
        const int year = ledger::currentYear(*watch);
        const int period = ledger::currentPeriod(*watch);
        auto ids = watch->execute(
            QStringLiteral("SELECT v.FVoucherID FROM t_Voucher v WHERE v.FPosted = 1 AND v.FYear = %1 AND "
                           "v.FPeriod = %2 AND v.FAdjust = 0 AND NOT EXISTS (SELECT 1 FROM t_VoucherEntry w WHERE "
                           "w.FVoucherID = v.FVoucherID AND w.FWrittenOff = 1) ORDER BY v.FVoucherID LIMIT %3")
                .arg(year)
                .arg(period)
                .arg(holders),
            0);
        std::vector<host::ConnectionRef> held;
        std::vector<int> pids;
        for (; !ids->eof(); ids->moveNext()) {
            auto h = host::Connection::open(co.connection);
            pids.push_back(int(proof::number(*h, QStringLiteral("SELECT pg_backend_pid()"))));
            h->beginTransaction();
            h->execute(QStringLiteral("SELECT FVoucherID FROM t_Voucher WHERE FVoucherID = %1 FOR UPDATE")
                           .arg(ids->value(0).toInt32()),
                       0);
            held.push_back(h);
        }
        ids->close();
        QCOMPARE(int(held.size()), holders);

        QProcess p;
        proof::prepare(p, co.env);
        QElapsedTimer clock;
        clock.start();
        p.start(proof::cliProgram(), co.session + QStringList{QStringLiteral("unpost"), QStringLiteral("--yes")});
        QVERIFY(p.waitForStarted(10000));
        p.closeWriteChannel();
        // Each holder lets go `holdMs` after the run began to wait for it.
        int waitedFor = 0;
        qint64 firstWait = -1;  // when the run was first seen waiting
        while (p.state() == QProcess::Running && waitedFor < holders) {
            const qint64 blocker = proof::number(
                *watch, QStringLiteral("SELECT COALESCE(MIN(b), 0) FROM (SELECT unnest(pg_blocking_pids(pid)) AS b "
                                       "FROM pg_stat_activity WHERE datname = current_database() AND "
                                       "wait_event_type = 'Lock') w"));
            const auto at = std::find(pids.begin(), pids.end(), int(blocker));
            const int k = at == pids.end() ? -1 : int(at - pids.begin());
            if (k < 0 || !held[std::size_t(k)]) {
                p.waitForFinished(5);
                continue;
            }
            if (firstWait < 0) firstWait = clock.elapsed();
            ++waitedFor;
            QDeadlineTimer hold(holdMs);
            while (!hold.hasExpired() && p.state() == QProcess::Running) p.waitForFinished(int(hold.remainingTime()));
            held[std::size_t(k)]->rollback();
            held[std::size_t(k)].reset();
        }
        const proof::Result r = proof::finish(p, 60000);
        const qint64 took = clock.elapsed() - firstWait;  // from the run's first wait to its end
        QVERIFY2(firstWait >= 0, qPrintable(QStringLiteral("the run never waited: ") + r.describe()));
        for (auto& h : held)
            if (h) h->rollback();
        held.clear();
        watch.reset();
        QVERIFY2(othersGone(co.connection, 10000), "the run's sessions stay on the server");
        qInfo("%d holds of %d ms, bound %d s: the run waited for %d of them, exit %d %lld ms after its first wait",
              holders, holdMs, bound, waitedFor, r.status, took);
        const State after = stateOf(co.connection);
        QVERIFY2(after.broken.isEmpty(), qPrintable(after.broken.mid(0, 3).join(QLatin1String("; "))));
        if (!endsAtBound) {
            QVERIFY2(r.status == 0, qPrintable(r.describe()));
            QCOMPARE(waitedFor, holders);
            QCOMPARE(after.counts.postable, 0);
            return;
        }
        QVERIFY2(r.status == 1, qPrintable(QStringLiteral("after %1 ms: ").arg(took) + r.describe()));
        QVERIFY2(r.errText().startsWith(QStringLiteral("error 1222: Another session has locked the data")),
                 qPrintable(r.describe()));
        // At the bound: after the waits came to it, never after the next whole hold.
        QVERIFY2(took >= bound * 1000 - 300 && took < bound * 1000 + 1500,
                 qPrintable(QStringLiteral("ended %1 ms after its first wait").arg(took)));
        QCOMPARE(waitedFor, bound * 1000 / holdMs + 1);
        QVERIFY2(after == before,
                 qPrintable(QStringLiteral("before: %1\nafter: %2").arg(before.describe(), after.describe())));
    }

    // The same on SQLite: a job of the database client (a thread of this
    // test with its connection) runs write transactions one after another,
    // and before each, another process (gl_ledger_sim) takes the company's
    // write lock and holds it for `holdMs` from the moment the job asks for
    // it. The job's waits add up to the bound and the transaction that would
    // go past it fails with the lock bound's failure.
    void sqliteLockWaitsAddUp_data() { addWaitsRows(); }
    void sqliteLockWaitsAddUp() {
        QFETCH(int, holders);
        QFETCH(int, holdMs);
        QFETCH(int, bound);
        QFETCH(bool, endsAtBound);
        if (host::lockWaitSeconds() != bound) QSKIP("this process reads its lock bound once (GLTOOL_LOCK_TIMEOUT)");
        Company co = company(QStringLiteral("sqlite"));
        const QString file = co.session.last();

        struct Job {
            std::mutex m;
            std::condition_variable cv;
            int allowed = 0;  // transactions the job may begin: the holder of each holds the lock
            int asked = 0;    // transactions it has asked for
            int done = 0;
            int failedAt = -1;
            host::Failure failure;
            qint64 waitedMs = 0;  // in its transactions' begins and commits
        } job;
        std::thread worker([&] {
            QElapsedTimer t;
            try {
                auto c = host::Connection::open(co.connection);
                for (int k = 0; k < holders; ++k) {
                    {
                        std::unique_lock lock(job.m);
                        job.cv.wait(lock, [&] { return job.allowed > k; });
                        job.asked = k + 1;
                        job.cv.notify_all();
                    }
                    t.start();
                    try {
                        host::Transaction tx(*c);
                        c->execute(QStringLiteral("UPDATE t_SystemProfile SET FValue = FValue WHERE FKey = "
                                                  "'CurrentPeriod'"),
                                   0);
                        tx.commit();
                    } catch (const host::Error& e) {
                        std::lock_guard lock(job.m);
                        job.waitedMs += t.elapsed();
                        job.failedAt = k;
                        job.failure = e.failure();
                        break;
                    }
                    std::lock_guard lock(job.m);
                    job.waitedMs += t.elapsed();
                    job.done = k + 1;
                    job.cv.notify_all();
                }
            } catch (const host::Error& e) {
                std::lock_guard lock(job.m);
                job.failure = e.failure();
            }
            std::lock_guard lock(job.m);
            job.asked = holders + 1;  // over
            job.cv.notify_all();
        });
        QElapsedTimer clock;
        clock.start();
        int waitedFor = 0;
        for (int k = 0; k < holders; ++k) {
            QProcess holder;
            proof::prepare(holder);
            holder.start(qEnvironmentVariable("GLTOOL_BIN_DIR") + QStringLiteral("/gl_ledger_sim"),
                         {QStringLiteral("--company"), file, QStringLiteral("hold-balance")});
            QVERIFY(holder.waitForStarted(10000));
            QVERIFY2(holder.waitForReadyRead(20000) && holder.readLine().startsWith("ready"),
                     "the holder never held the lock");
            {
                std::unique_lock lock(job.m);
                if (job.asked > holders) break;  // the job is over
                job.allowed = k + 1;
                job.cv.notify_all();
                job.cv.wait(lock, [&] { return job.asked > k; });
                if (job.asked > holders) break;
            }
            ++waitedFor;
            // The hold lasts from the job's ask; the holder's transaction rolls back when it ends.
            QDeadlineTimer hold(holdMs);
            while (!hold.hasExpired()) holder.waitForFinished(int(hold.remainingTime()));
            ::kill(pid_t(holder.processId()), SIGTERM);
            QVERIFY(holder.waitForFinished(10000));
            std::unique_lock lock(job.m);
            job.cv.wait(lock, [&] { return job.done > k || job.asked > holders; });
            if (job.failedAt >= 0) break;
        }
        {
            std::unique_lock lock(job.m);
            job.allowed = holders;
            job.cv.notify_all();
        }
        worker.join();
        qInfo("%d holds of %d ms, bound %d s: the job waited for %d of them, did %d transactions, %lld ms in them",
              holders, holdMs, bound, waitedFor, job.done, job.waitedMs);
        if (!endsAtBound) {
            QVERIFY2(job.failedAt < 0 && job.failure.number == 0, qPrintable(job.failure.description));
            QCOMPARE(job.done, holders);
            return;
        }
        QCOMPARE(job.failedAt, bound * 1000 / holdMs);
        QCOMPARE(job.failure.number, host::fail::LockTimeout);
        QVERIFY2(job.failure.description.startsWith(QStringLiteral("Another session has locked the data")),
                 qPrintable(job.failure.description));
        QVERIFY2(job.waitedMs >= bound * 1000 - 100 && job.waitedMs < bound * 1000 + 500,
                 qPrintable(QStringLiteral("%1 ms in its transactions").arg(job.waitedMs)));
    }

    // A server stopped at once (pg_ctl stop -m immediate) while a job waits
    // for a lock, or while it writes the archive of a large log (the rows it
    // has read are written first): the job ends with its next request to the
    // server, with the failure that says the server closed the connection,
    // not with a silence of the link, and leaves no finished archive. The
    // server is a cluster of this test's own (scripts/pg-cluster).
    void serverStoppedHard_data() {
        QTest::addColumn<QString>("moment");
        QTest::newRow("while a run waits for a lock") << "waiting";
        QTest::newRow("while clear-log writes its archive") << "archiving";
    }
    void serverStoppedHard() {
        QFETCH(QString, moment);
        const bool waiting = moment == QLatin1String("waiting");
        const QString script = qEnvironmentVariable("GLTOOL_SOURCE_DIR") + QStringLiteral("/scripts/pg-cluster");
        QTemporaryDir cluster(QDir::tempPath() + QStringLiteral("/gltool-stop-XXXXXX"));
        QVERIFY(cluster.isValid());
        const int port = freePort();
        QVERIFY(port > 0);
        const proof::Result started =
            proof::runProgram(script, {QStringLiteral("start"), cluster.path(), QString::number(port)});
        if (started.status != 0) QSKIP(qPrintable(QStringLiteral("no PostgreSQL cluster: ") + started.errText()));
        struct Stop {
            QString script, dir;
            ~Stop() { testproc::run(script, {QStringLiteral("stop"), dir}); }
        } stop{script, cluster.path()};
        const QString admin =
            QRegularExpression(QStringLiteral("GLTOOL_TEST_PG_ADMIN='([^']*)'")).match(started.outText()).captured(1);
        QVERIFY2(!admin.isEmpty(), qPrintable(started.describe()));
        const QString cs = withDatabase(admin, QStringLiteral("gltool_stopped"));
        host::Connection::open(admin)->execute(QStringLiteral("CREATE DATABASE gltool_stopped"), 0);
        const QHash<QString, QString> env{{QStringLiteral("GLTOOL_PROPS"), proof::propsFor(cs)},
                                          {QStringLiteral("GLTOOL_LOCK_TIMEOUT"), QStringLiteral("120")}};
        const proof::Result demo =
            proof::runCli({QStringLiteral("demo"), QStringLiteral("--vouchers"), QStringLiteral("300")}, env);
        QVERIFY2(demo.status == 0, qPrintable(demo.describe()));

        auto other = host::Connection::open(cs);
        const QString archive = cluster.filePath(QStringLiteral("log.csv"));
        QStringList job{QStringLiteral("unpost"), QStringLiteral("--yes")};
        if (waiting) {
            other->beginTransaction();
            other->execute(QStringLiteral("LOCK TABLE t_Balance IN EXCLUSIVE MODE"), 0);
        } else {
            other->execute(QStringLiteral("INSERT INTO t_log (FDate, FUserID, FFunctionID, FDescription, "
                                          "FMachineName) SELECT TIMESTAMP '2026-01-01' + g * INTERVAL '1 second', 1, "
                                          "'Gl0401', repeat('x', 200), 'PC' FROM generate_series(1, 200000) AS g"),
                           0);
            job = QStringList{QStringLiteral("clear-log"), QStringLiteral("--all"), QStringLiteral("--yes"),
                              QStringLiteral("--archive"), archive};
        }
        QProcess p;
        proof::prepare(p, env);
        p.start(proof::cliProgram(), job);
        QVERIFY(p.waitForStarted(10000));
        p.closeWriteChannel();
        if (waiting) {
            QVERIFY2(someoneWaits(cs, 20000), "the run never waited for the balances");
        } else {
            // The archive takes its first rows.
            const QString unfinished = archive + QStringLiteral(".unfinished");
            QDeadlineTimer deadline(20000);
            while (QFileInfo(unfinished).size() == 0 && !deadline.hasExpired() && p.state() == QProcess::Running)
                QThread::usleep(500);
            QVERIFY2(p.state() == QProcess::Running && !deadline.hasExpired(), "clear-log never wrote its archive");
        }
        QElapsedTimer clock;
        clock.start();
        const proof::Result stopped = testproc::run(script, {QStringLiteral("stop"), cluster.path()});
        QCOMPARE(stopped.status, 0);
        const proof::Result r = proof::finish(p, 120000);
        const qint64 took = clock.elapsed();
        other.reset();
        qInfo("%s: the job ended %lld ms after the server was stopped: %s", qPrintable(moment), took,
              qPrintable(r.errText().trimmed()));
        QVERIFY2(r.status == 1, qPrintable(r.describe()));
        QVERIFY2(r.errText().startsWith(QStringLiteral("error 10054: The link to the database server was lost: the "
                                                       "server closed the connection")),
                 qPrintable(r.describe()));
        QVERIFY2(!r.errText().contains(QStringLiteral("no answer")), qPrintable(r.describe()));
        // Waiting, it ends at once; archiving, once the rows it has read are written.
        QVERIFY2(took < (waiting ? 10000 : 30000), qPrintable(QStringLiteral("ended %1 ms after the stop").arg(took)));
        QVERIFY(!QFileInfo::exists(archive));
    }
};

QTEST_GUILESS_MAIN(TestProofWait)
#include "tst_proof_wait.moc"
