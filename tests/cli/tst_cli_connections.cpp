// What a de-posting run and the status through gltool-cli open, seen from
// outside by strace: on SQLite the company file once (a run beside its lock
// file) and of the database drivers only SQLite's, once; on PostgreSQL a run
// opens two links, the function lock's own session and the one that does the
// work.

#include "host/database.h"
#include "ledger/demo.h"
#include "tests/support/pgtest.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

class TestCliConnections : public QObject {
    Q_OBJECT

    struct Traced {
        int status = -1;
        QString out, err, trace;
    };

    QString strace_;

    // gltool-cli ARGS under strace, with the calls given traced into a file.
    Traced traced(const QStringList& args, const QString& calls) {
        QTemporaryDir dir;
        const QString traceFile = dir.filePath(QStringLiteral("trace"));
        QProcess p;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.remove(QStringLiteral("GLTOOL_PROPS"));
        e.insert(QStringLiteral("LEDGER_LANGUAGE"), QStringLiteral("chs"));
        p.setProcessEnvironment(e);
        p.setChildProcessModifier([] { ::setsid(); });
        p.start(strace_, QStringList{QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-e"),
                                     QStringLiteral("trace=") + calls, QStringLiteral("-o"), traceFile,
                                     qEnvironmentVariable("GLTOOL_BIN_DIR") + QStringLiteral("/gltool-cli")} +
                             args);
        Traced t;
        if (!p.waitForStarted(10000)) return t;
        p.closeWriteChannel();
        if (!p.waitForFinished(120000)) {
            p.kill();
            p.waitForFinished();
        }
        t.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        t.out = QString::fromUtf8(p.readAllStandardOutput());
        t.err = QString::fromUtf8(p.readAllStandardError());
        QFile f(traceFile);
        if (f.open(QIODevice::ReadOnly)) t.trace = QString::fromUtf8(f.readAll());
        return t;
    }

    static int countLines(const QString& text, const QRegularExpression& re) {
        int n = 0;
        for (const QString& line : text.split(QLatin1Char('\n')))
            if (re.match(line).hasMatch()) ++n;
        return n;
    }

private slots:
    void initTestCase() {
        strace_ = QStandardPaths::findExecutable(QStringLiteral("strace"));
        if (strace_.isEmpty()) QSKIP("strace is not installed (scripts/install-deps installs it)");
        QProcess probe;
        probe.start(strace_, {QStringLiteral("-qq"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                              QStringLiteral("/bin/true")});
        if (!probe.waitForFinished(10000) || probe.exitCode() != 0)
            QSKIP("strace cannot trace here (ptrace is not permitted)");
    }

    void sqliteCompanyOpenedOnce_data() {
        QTest::addColumn<QStringList>("args");  // "COMPANY" stands for the company's file
        QTest::addColumn<QString>("says");
        QTest::addColumn<int>("locks");
        QTest::addColumn<int>("drivers");  // loads of Qt's SQLite driver: 0 where Qt is not loaded at all
        const QString c = QStringLiteral("--company");
        const QString f = QStringLiteral("COMPANY");
        QTest::newRow("unpost") << QStringList{c, f, QStringLiteral("unpost"), QStringLiteral("--yes")}
                                << QStringLiteral("成功反过账的凭证共") << 1 << 1;
        // Answered by the program's entry with SQLite alone.
        QTest::newRow("status") << QStringList{c, f, QStringLiteral("status")} << QStringLiteral("posted:") << 0 << 0;
        QTest::newRow("status by the tool")
            << QStringList{QStringLiteral("status"), c, f} << QStringLiteral("posted:") << 0 << 1;
    }

    void sqliteCompanyOpenedOnce() {
        QFETCH(QStringList, args);
        QFETCH(QString, says);
        QFETCH(int, locks);
        QFETCH(int, drivers);
        QTemporaryDir dir;
        const QString company = dir.filePath(QStringLiteral("once.db"));
        ledger::DemoOptions o;
        o.vouchers = 300;
        o.seed = 11;
        const ledger::DemoSummary made = ledger::createDemoCompany(company, o);
        QVERIFY(made.currentPosted > 0);
        args.replaceInStrings(QStringLiteral("COMPANY"), company);

        const Traced t = traced(args, QStringLiteral("open,openat"));
        QVERIFY2(t.status == 0, qPrintable(t.err));
        QVERIFY2(t.out.contains(says), qPrintable(t.out));
        // The file itself (not its -wal, -shm or lock folder), opened successfully.
        const QRegularExpression opened(
            QStringLiteral("open(at)?\\(.*\"%1\".*= \\d+$").arg(QRegularExpression::escape(company)));
        QVERIFY2(countLines(t.trace, opened) == 1, qPrintable(t.trace));
        // The lock's file, opened relative to the lock folder (which is opened without following a link).
        const QRegularExpression lockFolder(
            QStringLiteral("open(at)?\\(.*\"%1\\.locks\".*= \\d+$").arg(QRegularExpression::escape(company)));
        QCOMPARE(countLines(t.trace, lockFolder), locks);
        const QRegularExpression lockFile(QStringLiteral("openat\\(\\d+, \"Gl0407\".*= \\d+$"));
        QCOMPARE(countLines(t.trace, lockFile), locks);
        // Only the SQLite driver, read once (no look through the plugin folder), and no ODBC library.
        const QRegularExpression sqliteDriver(QStringLiteral("open(at)?\\(.*/libqsqlite\\.so\".*= \\d+$"));
        QVERIFY2(countLines(t.trace, sqliteDriver) == drivers, qPrintable(t.trace));
        const QRegularExpression qtCore(QStringLiteral("open(at)?\\(.*/libQt6Core\\.so[.0-9]*\".*= \\d+$"));
        QVERIFY2((countLines(t.trace, qtCore) > 0) == (drivers > 0), qPrintable(t.trace));
        const QRegularExpression otherDriver(QStringLiteral("open(at)?\\(.*/sqldrivers/?\"|/libqsqlodbc|/libodbc"));
        QVERIFY2(countLines(t.trace, otherDriver) == 0, qPrintable(t.trace));
    }

    void serverRunUsesOneWorkConnection() {
        if (!pgtest::available()) QSKIP("no PostgreSQL server (GLTOOL_TEST_PG_ADMIN)");
        const QString cs = pgtest::freshDatabase();
        const QString port = QRegularExpression(QStringLiteral("Port=(\\d+)")).match(cs).captured(1);
        QVERIFY(!port.isEmpty());
        {
            auto c = host::Connection::open(cs);
            ledger::DemoOptions o;
            o.vouchers = 300;
            o.seed = 11;
            QVERIFY(ledger::fillDemoCompany(*c, o).currentPosted > 0);
        }
        QTemporaryDir dir;
        const Traced t = traced(pgtest::propsFileSession(dir.filePath(QStringLiteral("props")), cs) +
                                    QStringList{QStringLiteral("unpost"), QStringLiteral("--yes")},
                                QStringLiteral("connect"));
        QVERIFY2(t.status == 0, qPrintable(t.err));
        QVERIFY2(t.out.contains(QStringLiteral("成功反过账的凭证共")), qPrintable(t.out));
        // A link to the server: TCP to its port, or its socket file.
        const QRegularExpression link(QStringLiteral("connect\\(.*(htons\\(%1\\)|\\.s\\.PGSQL\\.%1)").arg(port));
        QVERIFY2(countLines(t.trace, link) == 2, qPrintable(t.trace));
    }
};

QTEST_GUILESS_MAIN(TestCliConnections)
#include "tst_cli_connections.moc"
