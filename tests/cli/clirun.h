#pragma once
// Runs the built gltool-cli for the end-to-end tests.

#include "tests/support/processrun.h"

#include <QByteArray>
#include <QHash>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <unistd.h>

namespace clitest {

using Result = testproc::Result;

inline QString program() { return qEnvironmentVariable("GLTOOL_BIN_DIR") + QStringLiteral("/gltool-cli"); }

// Runs a program the way a user's script would run gltool-cli (tests/support/processrun.h).
inline Result runProgram(const QString& exe, const QStringList& args, const QHash<QString, QString>& env = {}) {
    return testproc::run(exe, args, env);
}

// Runs the built gltool-cli.
inline Result runCli(const QStringList& args, const QHash<QString, QString>& env = {}) {
    return runProgram(program(), args, env);
}

// What gltool-cli showed and how it ended when it asked on a terminal.
struct Dialogue {
    int status = -1;
    QString question;  // what the terminal showed before " [y/N] ", its line ends as "\n"
    QString all;
};

// Runs `gltool-cli ARGS` on a terminal of its own (script(1) at `script`),
// under LEDGER_LANGUAGE `language`, and answers its question with `answer`.
inline Dialogue askOnTerminal(const QString& script, const QStringList& args, const QString& language,
                              const QByteArray& answer) {
    QString command = QStringLiteral("'%1'").arg(clitest::program());
    for (const QString& a : args) command += QStringLiteral(" '%1'").arg(a);
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.remove(QStringLiteral("GLTOOL_PROPS"));
    e.insert(QStringLiteral("LEDGER_LANGUAGE"), language);
    p.setProcessEnvironment(e);
    p.setChildProcessModifier([] { ::setsid(); });
    p.start(script, {QStringLiteral("-qec"), command, QStringLiteral("/dev/null")});
    Dialogue d;
    if (!p.waitForStarted(10000)) return d;
    QByteArray seen;
    while (!seen.contains("[y/N] ") && p.waitForReadyRead(20000)) seen += p.readAllStandardOutput();
    p.write(answer);
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
    }
    seen += p.readAllStandardOutput();
    d.all = QString::fromUtf8(seen).remove(u'\r');
    const qsizetype end = d.all.indexOf(QStringLiteral(" [y/N] "));
    d.question = end < 0 ? QString() : d.all.left(end);
    d.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return d;
}

}  // namespace clitest

#define CHECK_STATUS(result, expected)                                                                       \
    QVERIFY2((result).status == (expected), qPrintable(QStringLiteral("status %1, stdout:\n%2\nstderr:\n%3") \
                                                           .arg((result).status)                             \
                                                           .arg((result).outText(), (result).errText())))
