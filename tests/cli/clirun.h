#pragma once
// Runs the built gltool-cli for the end-to-end tests.

#include "tests/support/processrun.h"

#include <QHash>
#include <QString>
#include <QStringList>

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

}  // namespace clitest

#define CHECK_STATUS(result, expected)                                                                       \
    QVERIFY2((result).status == (expected), qPrintable(QStringLiteral("status %1, stdout:\n%2\nstderr:\n%3") \
                                                           .arg((result).status)                             \
                                                           .arg((result).outText(), (result).errText())))
