// A program that holds a password leaves no core file. gltool-cli (the
// property string in a file) and gltool (the property string on its command
// line) connect to a loopback listener that never answers, and get SIGQUIT
// while they wait; the core size limit they start with would allow a core.

#include "tests/proof/proofkit.h"

#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

namespace {

// A loopback port that takes connections and never says a word.
struct SilentListener {
    int fd = -1;
    int port = 0;
    SilentListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            qFatal("no listener");
        port = ntohs(a.sin_port);
    }
    ~SilentListener() { ::close(fd); }
    // The descriptor of the first connection, or -1 after `ms`.
    int accept(int ms) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return -1;
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

QString corePattern() {
    QFile f(QStringLiteral("/proc/sys/kernel/core_pattern"));
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()).trimmed() : QString();
}

}  // namespace

class TestProofCore : public QObject {
    Q_OBJECT

private slots:
    void noCoreFile_data() {
        QTest::addColumn<QString>("program");
        QTest::newRow("gltool-cli, a props file") << QStringLiteral("gltool-cli");
        QTest::newRow("gltool, props on the command line") << QStringLiteral("gltool");
    }
    void noCoreFile() {
        QFETCH(QString, program);
        const QString pattern = corePattern();
        if (pattern.isEmpty() || pattern.startsWith(QLatin1Char('|')) || pattern.contains(QLatin1Char('/')))
            QSKIP("core files of this machine do not go to the working folder");

        SilentListener server;
        const QString password =
            QStringLiteral("CorePw%1").arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
        const QString props = proof::propsFor(
            QStringLiteral("Driver=PostgreSQL Unicode;Server=127.0.0.1;Port=%1;Database=gl;UID=boss;PWD=%2")
                .arg(server.port)
                .arg(password));
        QTemporaryDir work;      // the working folder, where a core would land
        QTemporaryDir private_;  // the session's runtime folder: an instance of its own
        QHash<QString, QString> env{{QStringLiteral("XDG_RUNTIME_DIR"), private_.path()}};
        QStringList args;
        if (program == QLatin1String("gltool-cli")) {
            const QString file = private_.filePath(QStringLiteral("props"));
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(props.toUtf8());
            f.close();
            args = QStringList{QStringLiteral("--props-file"), file, QStringLiteral("status")};
        } else {
            args = QStringList{props};
        }

        QProcess p;
        proof::prepare(p, env);
        p.setWorkingDirectory(work.path());
        p.setChildProcessModifier([] {
            ::setsid();
            rlimit r{};
            ::getrlimit(RLIMIT_CORE, &r);
            r.rlim_cur = r.rlim_max;  // as large a core as the machine allows
            ::setrlimit(RLIMIT_CORE, &r);
        });
        p.start(qEnvironmentVariable("GLTOOL_BIN_DIR") + QLatin1Char('/') + program, args);
        QVERIFY(p.waitForStarted(10000));
        const int link = server.accept(60000);
        QVERIFY2(link >= 0, "the program never connected");
        QTest::qWait(200);  // in the middle of its login
        QCOMPARE(p.state(), QProcess::Running);
        ::kill(pid_t(p.processId()), SIGQUIT);
        QVERIFY(p.waitForFinished(30000));
        ::close(link);
        QCOMPARE(p.exitStatus(), QProcess::CrashExit);
        QCOMPARE(p.exitCode(), SIGQUIT);
        QCOMPARE(QDir(work.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    }
};

QTEST_MAIN(TestProofCore)
#include "tst_proof_core.moc"
