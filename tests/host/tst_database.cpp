// The database client against the two backends a user has: an SQLite file
// and the PostgreSQL server through the "PostgreSQL Unicode" ODBC driver.
// Every test runs once per backend (one data row each). GLTOOL_TEST_BACKENDS
// (a comma-separated list of row names) keeps only the rows it names, so the
// SQLite rows run as unit tests and the PostgreSQL rows as server tests; the
// tests without rows go with the SQLite ones.

#include "host/database.h"
#include "host/failure.h"
#include "tests/support/failures.h"
#include "tests/support/pgtest.h"
#include "tests/support/processrun.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <link.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace host;

namespace {

struct Target {
    QString name;
    QString connectionString;  // a fresh, empty database
    QString endlessSql;        // runs far longer than any time-out used here, yet ends by itself
    QString slowSql;           // runs a second or two
};

using testsupport::failureNumber;

// Whether the rows of `backend` run here.
bool runs(const QString& backend) {
    const QString only = qEnvironmentVariable("GLTOOL_TEST_BACKENDS");
    return only.isEmpty() || only.split(QLatin1Char(',')).contains(backend);
}

// The ODBC driver manager unloads a driver when its last connection closes;
// what the driver keeps for the life of the process then reads as a leak to
// the sanitizer build. Keeps every library loaded now for the life of the
// process, as a program that keeps its connection does.
void keepLoadedLibraries() {
    std::vector<std::string> names;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            if (info->dlpi_name && *info->dlpi_name)
                static_cast<std::vector<std::string>*>(out)->push_back(info->dlpi_name);
            return 0;
        },
        &names);
    for (const std::string& name : names) dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

int32_t count(const ConnectionRef& c, const QString& table) {
    auto rs = c->execute(QStringLiteral("SELECT COUNT(*) AS n FROM ") + table);
    return rs->value(0).toInt32();
}

// A TCP proxy on loopback in front of the server that forwards every
// connection both ways, except that the first connection stalls after the
// server has sent it `stallAfter` bytes, and, with `laterStallMs`, every later
// one that long after it came: from then on nothing of a stalled connection is
// read or written, and its sockets stay open.
class StallingProxy {
public:
    StallingProxy(const QString& host, int port, qint64 stallAfter, int laterStallMs = 0)
        : target_(host), targetPort_(port), stallAfter_(stallAfter), laterStallMs_(laterStallMs) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0)
            qFatal("the proxy cannot listen on loopback");
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~StallingProxy() {
        done_ = true;
        thread_.join();
        for (const Pair& p : pairs_) {
            ::close(p.client);
            ::close(p.server);
        }
        ::close(listen_);
    }
    StallingProxy(const StallingProxy&) = delete;
    StallingProxy& operator=(const StallingProxy&) = delete;
    int port() const { return port_; }
    bool stalled() const { return stalled_; }

private:
    struct Pair {
        int client;
        int server;
        qint64 fromServer = 0;
        bool first = false;
        QElapsedTimer since;
        bool stalled = false;
    };
    void loop() {
        while (!done_) {
            std::vector<pollfd> fds{{listen_, POLLIN, 0}};
            std::vector<std::pair<std::size_t, bool>> whose;  // pair, from the server
            for (std::size_t i = 0; i < pairs_.size(); ++i) {
                Pair& p = pairs_[i];
                if (!p.first && laterStallMs_ > 0 && p.since.elapsed() >= laterStallMs_) p.stalled = true;
                if (p.stalled) continue;
                fds.push_back({pairs_[i].client, POLLIN, 0});
                whose.emplace_back(i, false);
                fds.push_back({pairs_[i].server, POLLIN, 0});
                whose.emplace_back(i, true);
            }
            ::poll(fds.data(), fds.size(), 50);
            if (fds[0].revents & POLLIN) accept();
            for (std::size_t k = 1; k < fds.size(); ++k) {
                if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                Pair& p = pairs_[whose[k - 1].first];
                if (p.stalled) continue;
                const bool fromServer = whose[k - 1].second;
                char buf[16384];
                const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
                const int to = fromServer ? p.client : p.server;
                if (n <= 0) {
                    ::shutdown(to, SHUT_WR);
                    continue;
                }
                for (ssize_t off = 0; off < n;) {
                    const ssize_t w = ::write(to, buf + off, size_t(n - off));
                    if (w <= 0) break;
                    off += w;
                }
                if (fromServer && p.first && (p.fromServer += n) >= stallAfter_) p.stalled = stalled_ = true;
            }
        }
    }
    void accept() {
        const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(targetPort_));
        ::inet_pton(AF_INET, target_.toLatin1().constData(), &a.sin_addr);
        if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(server);
            ::close(client);
            return;
        }
        Pair p{client, server, 0, pairs_.empty(), {}, false};
        p.since.start();
        pairs_.push_back(p);
    }

    QString target_;
    int targetPort_;
    qint64 stallAfter_;
    int laterStallMs_;
    int listen_ = -1;
    int port_ = 0;
    std::vector<Pair> pairs_;
    std::atomic<bool> stalled_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace

class TestDatabase : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    int files_ = 0;

    void backends();
    // The backend of the current data row, with a new database; skips the
    // server row when there is no server.
    Target fresh();

private slots:
    void emptyResults_data() { backends(); }
    void emptyResults();
    void valuesNullsNumbersText_data() { backends(); }
    void valuesNullsNumbersText();
    void severalRows_data() { backends(); }
    void severalRows();
    void failingStatement_data() { backends(); }
    void failingStatement();
    void timeouts_data() { backends(); }
    void timeouts();
    void transactions_data() { backends(); }
    void transactions();
    void failingOpen_data() { backends(); }
    void failingOpen();
    void connectionLifetime_data() { backends(); }
    void connectionLifetime();
    void transactionGuard_data() { backends(); }
    void transactionGuard();
    void sqliteFileIsNeverCreated();
    void dsnForm();
    void driversTextHidesThePassword_data();
    void driversTextHidesThePassword();
    void cancelBetweenStatementsStopsTheCommit();
    void serverDriverLogsStayOff();
    void driverLogChild();
    void serverStalledLinkEnds_data();
    void serverStalledLinkEnds();
    void serverEndedSession();
    void stalledLinkChild();
};

void TestDatabase::backends() {
    QTest::addColumn<QString>("backend");
    for (const char* backend : {"sqlite", "postgresql"})
        if (runs(QLatin1String(backend))) QTest::newRow(backend) << QString::fromLatin1(backend);
}

Target TestDatabase::fresh() {
    QFETCH(QString, backend);
    Target b;
    b.name = backend;
    if (backend == QLatin1String("sqlite")) {
        // An empty file is an empty SQLite database.
        // A path with a blank, '#', '?' and Chinese, as company folders have.
        const QString path = dir_.filePath(QStringLiteral("账套 %1 #?.sqlite").arg(++files_));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) qFatal("cannot create %s", qPrintable(path));
        f.close();
        b.connectionString = QStringLiteral("Provider=SQLite;Data Source=") + path;
        const QString cte = QStringLiteral(
            "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < %1) SELECT COUNT(*) FROM r");
        // About a minute here: a time-out that does not stop it fails the
        // test by its result instead of hanging it.
        b.endlessSql = cte.arg(QStringLiteral("200000000"));
        b.slowSql = cte.arg(QStringLiteral("3000000"));
    } else {
        if (!pgtest::available()) return b;
        b.connectionString = pgtest::freshDatabase();
        b.endlessSql = QStringLiteral("SELECT pg_sleep(40)");
        b.slowSql = QStringLiteral("SELECT pg_sleep(1.5)");
    }
    return b;
}

#define FRESH_BACKEND(b)      \
    const Target b = fresh(); \
    if ((b).connectionString.isEmpty()) QSKIP("no PostgreSQL server (GLTOOL_TEST_PG_ADMIN)")

void TestDatabase::emptyResults() {
    FRESH_BACKEND(b);
    const ConnectionRef c = Connection::open(b.connectionString);
    auto none = c->execute(QStringLiteral("CREATE TABLE t_empty (FID INTEGER, FName VARCHAR(20))"));
    QCOMPARE(none->fieldCount(), 0);
    QVERIFY(none->eof());

    auto rs = c->execute(QStringLiteral("SELECT FID, FName FROM t_empty"));
    QVERIFY(rs->eof());
    QCOMPARE(rs->recordCount(), 0);
    QCOMPARE(rs->fieldCount(), 2);
    QCOMPARE(rs->fieldName(1).toLower(), QStringLiteral("fname"));
    QCOMPARE(failureNumber([&] { rs->value(0); }), 3021);

    // A statement that changes nothing gives an empty set as well.
    auto upd = c->execute(QStringLiteral("UPDATE t_empty SET FName = 'x' WHERE FID = 1"));
    QVERIFY(upd->eof());
    QCOMPARE(upd->recordCount(), 0);
}

void TestDatabase::valuesNullsNumbersText() {
    FRESH_BACKEND(b);
    const ConnectionRef c = Connection::open(b.connectionString);
    c->execute(
        QStringLiteral("CREATE TABLE t_v (FID INTEGER, FBig BIGINT, FRate DOUBLE PRECISION, "
                       "FName VARCHAR(80), FNote VARCHAR(80))"));
    c->execute(QStringLiteral("INSERT INTO t_v VALUES (-7, 3000000000, 2.5, '已进行核销处理 & ''quoted''', NULL)"));
    c->execute(QStringLiteral("INSERT INTO t_v VALUES (NULL, 12, NULL, '', 'plain')"));

    auto rs = c->execute(QStringLiteral("SELECT FID, FBig, FRate, FName, FNote FROM t_v ORDER BY FBig DESC"));
    QCOMPARE(rs->recordCount(), 2);
    QCOMPARE(rs->value(QStringLiteral("fid")), Variant(int32_t(-7)));
    QCOMPARE(rs->value(QStringLiteral("FBig")), Variant(3000000000.0));  // past 32 bits: a double
    QCOMPARE(rs->value(QStringLiteral("FRate")), Variant(2.5));
    QCOMPARE(rs->value(3), Variant(u"已进行核销处理 & 'quoted'"));
    QVERIFY(rs->value(4).isNull());
    rs->moveNext();
    QVERIFY(rs->value(0).isNull());
    QCOMPARE(rs->value(1), Variant(int32_t(12)));  // a 64-bit column with a small value: a 32-bit integer
    QVERIFY(rs->value(2).isNull());
    QCOMPARE(rs->value(3).toText(), QString());
    QCOMPARE(rs->value(4), Variant(u"plain"));

    // Sums and counts come back as numbers a caller can convert.
    auto agg = c->execute(QStringLiteral("SELECT SUM(FBig) AS s, COUNT(*) AS n, MAX(FRate) AS m FROM t_v"));
    QCOMPARE(agg->value(QStringLiteral("s")).toDouble(), 3000000012.0);
    QCOMPARE(agg->value(QStringLiteral("n")), Variant(int32_t(2)));
    QCOMPARE(agg->value(QStringLiteral("m")), Variant(2.5));
}

void TestDatabase::severalRows() {
    FRESH_BACKEND(b);
    const ConnectionRef c = Connection::open(b.connectionString);
    c->execute(QStringLiteral("CREATE TABLE t_rows (FID INTEGER, FName VARCHAR(20))"));
    c->execute(
        QStringLiteral("INSERT INTO t_rows (FID, FName) WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL "
                       "SELECT i + 1 FROM r WHERE i < 1000) SELECT i, 'row' FROM r"));
    Command cmd(c);
    cmd.commandText = QStringLiteral("SELECT FID, FName FROM t_rows ORDER BY FID");
    auto rs = cmd.execute();
    QCOMPARE(rs->recordCount(), 1000);
    int32_t expected = 1;
    for (; !rs->eof(); rs->moveNext(), ++expected) {
        if (rs->value(0) != Variant(expected)) QFAIL(qPrintable(rs->value(0).debugText()));
    }
    QCOMPARE(expected, 1001);
    QCOMPARE(failureNumber([&] { rs->moveNext(); }), 3021);
    rs->moveFirst();
    QCOMPARE(rs->value(0), Variant(int32_t(1)));
    QCOMPARE(rs->value(QStringLiteral("FName")), Variant(u"row"));
}

void TestDatabase::failingStatement() {
    FRESH_BACKEND(b);
    const ConnectionRef c = Connection::open(b.connectionString);
    QString description;
    const int number = failureNumber([&] { c->execute(QStringLiteral("SELECT * FROM no_such_table")); }, &description);
    QVERIFY(number != 0);
    QVERIFY2(description.contains(QStringLiteral("no_such_table")), qPrintable(description));
    QCOMPARE(host::currentFailure().number, number);
    QVERIFY(failureNumber([&] { c->execute(QStringLiteral("SELEC 1")); }) != 0);
    // The connection stays usable.
    QCOMPARE(c->execute(QStringLiteral("SELECT 1 + 1"))->value(0), Variant(int32_t(2)));
}

void TestDatabase::timeouts() {
    FRESH_BACKEND(b);
    const ConnectionRef c = Connection::open(b.connectionString);

    // A time-out stops a statement that would run on: it fails as a time-out
    // rather than ending with its result.
    QString description;
    QCOMPARE(failureNumber([&] { c->execute(b.endlessSql, 1); }, &description), fail::QueryTimeout);
    QVERIFY(description.contains(QStringLiteral("timeout"), Qt::CaseInsensitive));

    // It stays with that statement: the next ones, with the default (unset)
    // or no limit (0), run to their end on the same connection.
    QCOMPARE(failureNumber([&] { c->execute(b.slowSql); }), 0);
    QCOMPARE(failureNumber([&] { c->execute(b.slowSql, 0); }), 0);
    Command cmd(c);
    cmd.commandText = b.slowSql;
    cmd.commandTimeout = 0;
    QCOMPARE(failureNumber([&] { cmd.execute(); }), 0);
    cmd.commandTimeout = 20;
    QCOMPARE(failureNumber([&] { cmd.execute(); }), 0);
    QCOMPARE(failureNumber([&] { c->execute(b.slowSql, -1); }), fail::InvalidCall);
}

void TestDatabase::transactions() {
    FRESH_BACKEND(b);
    const ConnectionRef a = Connection::open(b.connectionString);
    const ConnectionRef other = Connection::open(b.connectionString);
    a->execute(QStringLiteral("CREATE TABLE t_tx (FID INTEGER)"));

    // Without a transaction each statement stands by itself, seen at once by another connection.
    a->execute(QStringLiteral("INSERT INTO t_tx VALUES (1)"));
    QCOMPARE(count(other, QStringLiteral("t_tx")), 1);

    a->beginTransaction();
    a->execute(QStringLiteral("INSERT INTO t_tx VALUES (2)"));
    QCOMPARE(count(a, QStringLiteral("t_tx")), 2);
    QCOMPARE(count(other, QStringLiteral("t_tx")), 1);
    a->rollback();
    QCOMPARE(count(a, QStringLiteral("t_tx")), 1);

    a->beginTransaction();
    QVERIFY(failureNumber([&] { a->beginTransaction(); }) != 0);
    a->execute(QStringLiteral("INSERT INTO t_tx VALUES (3)"));
    a->commit();
    QCOMPARE(count(other, QStringLiteral("t_tx")), 2);
    QVERIFY(failureNumber([&] { a->commit(); }) != 0);
    QVERIFY(failureNumber([&] { a->rollback(); }) != 0);

    // A connection that goes away with its transaction open leaves nothing behind.
    {
        const ConnectionRef gone = Connection::open(b.connectionString);
        gone->beginTransaction();
        gone->execute(QStringLiteral("INSERT INTO t_tx VALUES (4)"));
    }
    QCOMPARE(count(other, QStringLiteral("t_tx")), 2);
    // After a commit the connection is back to a statement at a time.
    a->execute(QStringLiteral("INSERT INTO t_tx VALUES (5)"));
    QCOMPARE(count(other, QStringLiteral("t_tx")), 3);
}

// The scope-owned transaction: rolled back when its scope ends without a
// commit (by a failure too, which stays the current failure), kept once committed.
void TestDatabase::transactionGuard() {
    FRESH_BACKEND(b);
    const ConnectionRef a = Connection::open(b.connectionString);
    const ConnectionRef other = Connection::open(b.connectionString);
    a->execute(QStringLiteral("CREATE TABLE t_guard (FID INTEGER)"));
    {
        Transaction tx(*a);
        a->execute(QStringLiteral("INSERT INTO t_guard VALUES (1)"));
        QVERIFY(a->inTransaction());
    }
    QVERIFY(!a->inTransaction());
    QCOMPARE(count(other, QStringLiteral("t_guard")), 0);

    int32_t raised = 0;
    try {
        Transaction tx(*a);
        a->execute(QStringLiteral("INSERT INTO t_guard VALUES (2)"));
        a->execute(QStringLiteral("INSERT INTO no_such_table VALUES (1)"));
        tx.commit();
    } catch (const Error& e) {
        raised = e.number();
    }
    QVERIFY(raised != 0);
    QCOMPARE(currentFailure().number, raised);
    QVERIFY(!a->inTransaction());
    QCOMPARE(count(other, QStringLiteral("t_guard")), 0);

    {
        Transaction tx(*a);
        a->execute(QStringLiteral("INSERT INTO t_guard VALUES (3)"));
        tx.commit();
        QVERIFY(!a->inTransaction());
    }
    QCOMPARE(count(other, QStringLiteral("t_guard")), 1);

    // A read transaction sees one state of the data and is never kept open.
    {
        Transaction tx(*a, Connection::Access::Read);
        QCOMPARE(count(a, QStringLiteral("t_guard")), 1);
    }
    QVERIFY(!a->inTransaction());
}

void TestDatabase::failingOpen() {
    FRESH_BACKEND(b);
    const QString secret = QStringLiteral("wrong-password-1");
    QString bad;
    if (b.name == QLatin1String("sqlite"))
        bad = QStringLiteral("Provider=SQLite;Data Source=%1;Password=%2")
                  .arg(dir_.filePath(QStringLiteral("missing.sqlite")), secret);
    else
        bad = pgtest::withWrongPassword(b.connectionString);
    QVERIFY(bad.contains(secret));

    QString description;
    const int number = failureNumber([&] { Connection::open(bad); }, &description);
    QVERIFY(number != 0);
    QVERIFY(!description.isEmpty());
    QVERIFY2(!description.contains(secret), qPrintable(description));
    QVERIFY(!description.contains(bad));
    QVERIFY(!host::currentFailure().description.contains(secret));

    // The same with the password handed to open rather than in the string.
    const QString noPwd = redactConnectionString(bad);
    QVERIFY(!noPwd.contains(secret));
    const int number2 = failureNumber([&] { Connection::open(noPwd, QString(), secret); }, &description);
    QVERIFY(number2 != 0);
    QVERIFY2(!description.contains(secret), qPrintable(description));
}

void TestDatabase::connectionLifetime() {
    FRESH_BACKEND(b);
    const int before = QSqlDatabase::connectionNames().size();
    ConnectionRef c = Connection::open(b.connectionString);
    ConnectionRef d = Connection::open(b.connectionString);
    QCOMPARE(QSqlDatabase::connectionNames().size(), before + 2);  // each its own
    d.reset();
    QCOMPARE(QSqlDatabase::connectionNames().size(), before + 1);
    {
        // A command keeps its connection open after the caller let go of it.
        Command cmd(c);
        c.reset();
        cmd.commandText = QStringLiteral("SELECT 42");
        QCOMPARE(cmd.execute()->value(0), Variant(int32_t(42)));
        QCOMPARE(QSqlDatabase::connectionNames().size(), before + 1);
    }
    QCOMPARE(QSqlDatabase::connectionNames().size(), before);
}

void TestDatabase::sqliteFileIsNeverCreated() {
    if (!runs(QStringLiteral("sqlite"))) QSKIP("with the SQLite rows");
    const QString missing = dir_.filePath(QStringLiteral("never.sqlite"));
    QString description;
    QCOMPARE(failureNumber([&] { Connection::open(QStringLiteral("Provider=SQLite;Data Source=") + missing); },
                           &description),
             fail::Database);
    QVERIFY(description.contains(QStringLiteral("does not exist")));
    QVERIFY(!QFile::exists(missing));

    // A folder, or a file that is no database, fails at open.
    QVERIFY(failureNumber([&] { Connection::open(QStringLiteral("Provider=SQLite;Data Source=") + dir_.path()); }) !=
            0);
    const QString text = dir_.filePath(QStringLiteral("notes.txt"));
    QFile f(text);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray("this is not a database, only some text that is long enough\n").repeated(20));
    f.close();
    QVERIFY(failureNumber([&] { Connection::open(QStringLiteral("Provider=SQLite;Data Source=") + text); }) != 0);
}

void TestDatabase::dsnForm() {
    if (!runs(QStringLiteral("sqlite"))) QSKIP("with the SQLite rows");
    // A data source name from the user's ODBC settings, through the SQLite3 ODBC driver.
    const QString path = dir_.filePath(QStringLiteral("dsn.sqlite"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    const QString ini = dir_.filePath(QStringLiteral("odbc.ini"));
    QFile f(ini);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral("[gltool_test_dsn]\nDriver=SQLite3\nDatabase=%1\n").arg(path).toUtf8());
    f.close();
    qputenv("ODBCINI", ini.toLocal8Bit());

    const ConnectionRef c = Connection::open(QStringLiteral("DSN=gltool_test_dsn;Timeout=2000"));
    keepLoadedLibraries();
    QCOMPARE(c->backend(), host::Backend::OtherOdbc);
    c->execute(QStringLiteral("CREATE TABLE t (a INTEGER)"));
    c->execute(QStringLiteral("INSERT INTO t VALUES (5)"));
    QCOMPARE(c->execute(QStringLiteral("SELECT a FROM t"))->value(0).toInt32(), 5);

    // A driver string with blanks around its keys reaches the driver as well.
    const ConnectionRef d = Connection::open(QStringLiteral(" driver = SQLite3 ; database = %1 ").arg(path));
    QCOMPARE(d->execute(QStringLiteral("SELECT a FROM t"))->value(0).toInt32(), 5);
}

// A driver whose failure repeats what it was given: the ODBC driver manager
// names a driver library it cannot load, here one whose name holds the
// password. The open's failure hides the password wherever it came from.
void TestDatabase::driversTextHidesThePassword_data() {
    QTest::addColumn<QString>("item");  // the password item of the string; empty: handed to open
    QTest::newRow("PWD in the string") << QStringLiteral("PWD");
    QTest::newRow("Password in the string") << QStringLiteral("Password");
    QTest::newRow("handed to open") << QString();
}
void TestDatabase::driversTextHidesThePassword() {
    if (!runs(QStringLiteral("sqlite"))) QSKIP("with the SQLite rows");
    QFETCH(QString, item);
    const QString secret = QStringLiteral("s3cret-pw");
    const QString driver = dir_.filePath(QStringLiteral("no-driver-%1.so").arg(secret));
    QString cs = QStringLiteral("Driver=%1;UID=someone").arg(driver);
    if (!item.isEmpty()) cs += QStringLiteral(";%1=%2").arg(item, secret);
    QString description;
    const int number =
        failureNumber([&] { Connection::open(cs, QString(), item.isEmpty() ? secret : QString()); }, &description);
    QVERIFY(number != 0);
    // The driver manager's text is there, the password is not.
    QVERIFY2(description.contains(QStringLiteral("no-driver-")), qPrintable(description));
    QVERIFY2(!description.contains(secret), qPrintable(description));
    QVERIFY(!host::currentFailure().description.contains(secret));
}

// An interrupt that comes while no statement runs (SQLite has nothing to
// interrupt then) still keeps the transaction from committing: the commit
// raises the cancel and the row written before it is gone. In a process of
// its own, as a cancel holds for the rest of the process.
void TestDatabase::cancelBetweenStatementsStopsTheCommit() {
    if (!runs(QStringLiteral("sqlite"))) QSKIP("with the SQLite rows");
    const QString path = dir_.filePath(QStringLiteral("cancelled.sqlite"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    const QString cs = QStringLiteral("Provider=SQLite;Data Source=") + path;
    Connection::open(cs)->execute(QStringLiteral("CREATE TABLE t (a INTEGER)"));
    const testproc::Result r =
        testproc::run(qEnvironmentVariable("GLTOOL_BIN_DIR") + QStringLiteral("/tst_host_cancel_helper"), {path});
    QVERIFY2(r.status == 0, qPrintable(r.describe()));
    QCOMPARE(r.outText(), QStringLiteral("commit: error %1\n").arg(fail::Interrupted));
    QCOMPARE(Connection::open(cs)->execute(QStringLiteral("SELECT COUNT(*) FROM t"))->value(0), Variant(int32_t(0)));
}

// The PostgreSQL driver's own logs (its communication log, its debug log)
// are world-readable files: the communication log holds every statement and
// its rows, the debug log the password in clear. The system's driver settings
// may switch them on (here a data source does); the tool's connections keep
// them off unless the connection string itself names them. (The driver's
// process-wide settings, in odbcinst.ini, are beyond a connection string: a
// communication log switched on there notes each connection's end, with
// nothing of its work, and a debug log switched on there gets the lines the
// driver writes before it reads the connection string, that string among
// them.) Each
// connection here is made by a child run of this program, so that nothing
// else of the process (the test's own server sessions) writes to its logs.
void TestDatabase::serverDriverLogsStayOff() {
    if (!runs(QStringLiteral("postgresql"))) QSKIP("with the PostgreSQL rows");
    if (!pgtest::available()) QSKIP("no PostgreSQL server (GLTOOL_TEST_PG_ADMIN)");
    const QString cs = pgtest::freshDatabase();
    const QString password = itemValue(cs, {QStringLiteral("PWD")});
    QVERIFY(password.size() >= 4);
    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    const passwd* pw = ::getpwuid(::geteuid());
    const QString user = pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
    // A data source of the user's ODBC settings that switches both logs on.
    const QString ini = dir_.filePath(QStringLiteral("odbc-logs.ini"));
    {
        QFile f(ini);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[gltool_log_dsn]\nDriver=PostgreSQL Unicode\nCommLog=1\nDebug=1\n");
    }
    const QString withLogs = cs + QStringLiteral(";DSN=gltool_log_dsn");
    // What the driver logged of one child run, in its logs
    // /tmp/psqlodbc_<program>_<user><pid>.log and /tmp/mylog_<program>_<user><pid>.log.
    const auto loggedByChild = [&](const QString& connectionString) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("GLTOOL_TEST_DRIVER_LOG_CHILD"), connectionString);
        env.insert(QStringLiteral("ODBCINI"), ini);
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("driverLogChild")});
        if (!child.waitForStarted()) qFatal("the child run did not start");
        const QString pid = QString::number(child.processId());
        if (!child.waitForFinished(60000) || child.exitCode() != 0)
            qFatal("the child run failed: %s", child.readAll().constData());
        QStringList logged;  // the communication log, the debug log
        for (const char* kind : {"psqlodbc_", "mylog_"}) {
            QFile f(QStringLiteral("/tmp/") + QLatin1String(kind) + program + QLatin1Char('_') + user + pid +
                    QStringLiteral(".log"));
            logged << (f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString());
            f.remove();
        }
        return logged;
    };
    for (const QString& log : loggedByChild(withLogs)) {
        QVERIFY2(!log.contains(QStringLiteral("gltool_log_probe")), qPrintable(log.left(400)));
        QVERIFY(!log.contains(password));
    }
    // Named in the connection string, the driver's setting is the user's.
    if (!loggedByChild(withLogs + QStringLiteral(";CommLog=1"))[0].contains(QStringLiteral("gltool_log_probe")))
        QSKIP("this driver writes its communication log elsewhere");
}

// The child run of serverDriverLogsStayOff: one connection of the tool and one statement.
void TestDatabase::driverLogChild() {
    const QString cs = qEnvironmentVariable("GLTOOL_TEST_DRIVER_LOG_CHILD");
    if (cs.isEmpty()) QSKIP("run by serverDriverLogsStayOff");
    const ConnectionRef c = Connection::open(cs);
    QCOMPARE(c->execute(QStringLiteral("SELECT 1 AS gltool_log_probe"))->value(0).toInt32(), 1);
}

// A link that stalls halfway through a large answer, while the server still
// has rows to send: the server session waits to write to its client and
// looks busy. The statement still ends, with the link's failure, within the
// silence bound and a few seconds, and the server session is ended. In the
// second row every new connection stalls too, soon after it came (a real
// partition): the watch's own probes get no answer, and the link is given up
// all the same.
void TestDatabase::serverStalledLinkEnds_data() {
    QTest::addColumn<int>("laterStallMs");
    QTest::newRow("one link stalls") << 0;
    QTest::newRow("every new link stalls after 0.3 s") << 300;
}

void TestDatabase::serverStalledLinkEnds() {
    QFETCH(int, laterStallMs);
    if (!runs(QStringLiteral("postgresql"))) QSKIP("with the PostgreSQL rows");
    if (!pgtest::available()) QSKIP("no PostgreSQL server (GLTOOL_TEST_PG_ADMIN)");
    const QString cs = pgtest::freshDatabase();
    StallingProxy proxy(itemValue(cs, {QStringLiteral("Server")}), itemValue(cs, {QStringLiteral("Port")}).toInt(),
                        4 << 20, laterStallMs);
    const QString viaProxy = withItem(cs, {QStringLiteral("Port")}, QString::number(proxy.port()));
    constexpr int silence = 4;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("GLTOOL_TEST_STALLED_LINK_CHILD"), viaProxy);
    env.insert(QStringLiteral("GLTOOL_LINK_TIMEOUT"), QString::number(silence));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer clock;
    clock.start();
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("stalledLinkChild")});
    QVERIFY(child.waitForStarted());
    const bool ended = child.waitForFinished((silence + 30) * 1000);
    if (!ended) child.kill();
    const QByteArray out = child.readAll();
    QVERIFY2(ended, "the statement on the stalled link did not end");
    QVERIFY(proxy.stalled());
    QVERIFY2(child.exitCode() == 0, out.constData());
    qInfo("with a silence bound of %d s the stalled link ended the statement after %lld ms", silence, clock.elapsed());
    // The server session is gone (the proxy keeps its socket open).
    const ConnectionRef c = Connection::open(cs);
    QTRY_COMPARE_WITH_TIMEOUT(c->execute(QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = "
                                                        "current_database() AND pid <> pg_backend_pid()"))
                                  ->value(0)
                                  .toInt32(),
                              0, 10000);
}

// A session the server ends (as it does when it stops at once) is reported
// as the server having closed the connection, not as a silence.
void TestDatabase::serverEndedSession() {
    if (!runs(QStringLiteral("postgresql"))) QSKIP("with the PostgreSQL rows");
    if (!pgtest::available()) QSKIP("no PostgreSQL server (GLTOOL_TEST_PG_ADMIN)");
    const QString cs = pgtest::freshDatabase();
    const ConnectionRef a = Connection::open(cs);
    const int pid = a->execute(QStringLiteral("SELECT pg_backend_pid()"))->value(0).toInt32();
    const ConnectionRef other = Connection::open(cs);
    other->execute(QStringLiteral("SELECT pg_terminate_backend(%1)").arg(pid));
    QString why;
    QCOMPARE(failureNumber([&] { a->execute(QStringLiteral("SELECT 1")); }, &why), fail::LinkLost);
    QVERIFY2(why.contains(QStringLiteral("the server closed the connection")), qPrintable(why));
    QVERIFY2(!why.contains(QStringLiteral("no answer")), qPrintable(why));
}

// The child run of serverStalledLinkEnds: a statement with a large answer
// through the proxy; it ends with the link's failure.
void TestDatabase::stalledLinkChild() {
    const QString cs = qEnvironmentVariable("GLTOOL_TEST_STALLED_LINK_CHILD");
    if (cs.isEmpty()) QSKIP("run by serverStalledLinkEnds");
    const ConnectionRef c = Connection::open(cs);
    QString why;
    QCOMPARE(
        failureNumber(
            [&] { c->execute(QStringLiteral("SELECT repeat('x', 1000) FROM generate_series(1, 400000)"), 0); }, &why),
        fail::LinkLost);
    qInfo("%s", qPrintable(why));
}

QTEST_GUILESS_MAIN(TestDatabase)
#include "tst_database.moc"
