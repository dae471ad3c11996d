#pragma once
// Runs the built gltool-cli for the end-to-end tests.

#include <QByteArray>
#include <QHash>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <unistd.h>

namespace clitest {

struct Result {
    int status = -1;
    QByteArray out;
    QByteArray err;
    QString outText() const { return QString::fromUtf8(out); }
    QString errText() const { return QString::fromUtf8(err); }
};

inline QString program() { return qEnvironmentVariable("GLTOOL_BIN_DIR") + QStringLiteral("/gltool-cli"); }

// Runs a program the way a user's script would run gltool-cli: its own
// session (no controlling terminal, so /dev/tty cannot be opened), a closed
// standard input, no GLTOOL_PROPS and simplified-Chinese texts.
inline Result runProgram(const QString& exe, const QStringList& args, const QHash<QString, QString>& env = {}) {
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.remove(QStringLiteral("GLTOOL_PROPS"));
    e.insert(QStringLiteral("LEDGER_LANGUAGE"), QStringLiteral("chs"));
    for (auto it = env.begin(); it != env.end(); ++it) e.insert(it.key(), it.value());
    p.setProcessEnvironment(e);
    p.setChildProcessModifier([] { ::setsid(); });
    p.start(exe, args);
    Result r;
    if (!p.waitForStarted(10000)) {
        r.err = "cannot start " + exe.toUtf8();
        return r;
    }
    p.closeWriteChannel();
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
    }
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// Runs the built gltool-cli.
inline Result runCli(const QStringList& args, const QHash<QString, QString>& env = {}) {
    return runProgram(program(), args, env);
}

}  // namespace clitest

#define CHECK_STATUS(result, expected)                                                                       \
    QVERIFY2((result).status == (expected), qPrintable(QStringLiteral("status %1, stdout:\n%2\nstderr:\n%3") \
                                                           .arg((result).status)                             \
                                                           .arg((result).outText(), (result).errText())))
