#pragma once
// The one way the tests start a program of the build as a separate process:
// the way a user's script runs it, in a session of its own (no controlling
// terminal, so /dev/tty cannot be opened), with a closed standard input, no
// property string of the caller's (GLTOOL_PROPS) and simplified-Chinese texts
// unless the caller says otherwise.

#include <QByteArray>
#include <QHash>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <unistd.h>

namespace testproc {

struct Result {
    int status = -1;  // -1: did not end normally (a signal, a crash, a time-out)
    QByteArray out;
    QByteArray err;
    QString outText() const { return QString::fromUtf8(out); }
    QString errText() const { return QString::fromUtf8(err); }
    QString describe() const {
        return QStringLiteral("status %1\nstdout: %2\nstderr: %3")
            .arg(status)
            .arg(QString::fromUtf8(out.left(600)), QString::fromUtf8(err.left(600)));
    }
};

// The caller's environment but GLTOOL_PROPS, LEDGER_LANGUAGE=chs, then `env`:
// a value sets its variable, a null string removes it.
inline QProcessEnvironment environment(const QHash<QString, QString>& env = {}) {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.remove(QStringLiteral("GLTOOL_PROPS"));
    e.insert(QStringLiteral("LEDGER_LANGUAGE"), QStringLiteral("chs"));
    for (auto it = env.begin(); it != env.end(); ++it) {
        if (it.value().isNull())
            e.remove(it.key());
        else
            e.insert(it.key(), it.value());
    }
    return e;
}

// Prepares `p` to run without a terminal in that environment.
inline void prepare(QProcess& p, const QHash<QString, QString>& env = {}) {
    p.setProcessEnvironment(environment(env));
    p.setChildProcessModifier([] { ::setsid(); });
}

// Waits for `p` to end (killed after `timeoutMs`) and collects what it said.
inline Result finish(QProcess& p, int timeoutMs = 120000) {
    Result r;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
    }
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// Runs `program` to its end.
inline Result run(const QString& program, const QStringList& args, const QHash<QString, QString>& env = {},
                  int timeoutMs = 120000) {
    QProcess p;
    prepare(p, env);
    p.start(program, args);
    if (!p.waitForStarted(10000)) {
        Result r;
        r.err = "cannot start " + program.toUtf8();
        return r;
    }
    p.closeWriteChannel();
    return finish(p, timeoutMs);
}

}  // namespace testproc
