#pragma once
// What the reliability suites share: gltool-cli run as a separate process,
// company files inspected directly, copies of a pristine company.

#include "host/database.h"
#include "host/recordset.h"
#include "ledger/schema.h"
#include "tests/support/processrun.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QtTest>

#include <time.h>
#include <unistd.h>
#include <csignal>

namespace proof {

inline QString cliProgram() { return qEnvironmentVariable("GLTOOL_BIN_DIR") + QStringLiteral("/gltool-cli"); }

using Result = testproc::Result;

// The environment of a gltool-cli run: no property string of the caller's, the
// keys' own language unless a test says otherwise.
inline QProcessEnvironment cliEnvironment(const QHash<QString, QString>& env = {}) {
    return testproc::environment(env);
}

// Prepares `p` to run `program` without a terminal: a session of its own (no
// /dev/tty to ask on) and a closed standard input.
inline void prepare(QProcess& p, const QHash<QString, QString>& env = {}) { testproc::prepare(p, env); }

inline Result finish(QProcess& p, int timeoutMs = 120000) { return testproc::finish(p, timeoutMs); }

inline Result runProgram(const QString& program, const QStringList& args, const QHash<QString, QString>& env = {}) {
    return testproc::run(program, args, env);
}

inline Result runCli(const QStringList& args, const QHash<QString, QString>& env = {}) {
    return runProgram(cliProgram(), args, env);
}

// A new demo company made by gltool-cli itself.
inline QString makeDemo(const QString& path, int vouchers, int seed = 7) {
    const Result r = runCli({QStringLiteral("demo"), path, QStringLiteral("--vouchers"), QString::number(vouchers),
                             QStringLiteral("--seed"), QString::number(seed)});
    if (r.status != 0) qFatal("demo failed: %s", r.err.constData());
    return path;
}

// A byte-exact copy of a company file (the pristine files keep no -wal).
inline QString copyCompany(const QString& from, const QString& to) {
    for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
        QFile::remove(to + suffix);
    QDir(to + QStringLiteral(".locks")).removeRecursively();
    if (!QFile::copy(from, to)) qFatal("cannot copy %s", qPrintable(from));
    QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner);
    return to;
}

inline void removeCompany(const QString& path) {
    for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
        QFile::remove(path + suffix);
    QDir(path + QStringLiteral(".locks")).removeRecursively();
}

inline QByteArray fileHash(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QByteArray("<missing>");
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return h.result().toHex();
}

inline qint64 number(host::Connection& c, const QString& sql) {
    auto rows = c.execute(sql, 0);
    const qint64 n = rows->eof() ? 0 : qint64(rows->value(0).toDouble());
    rows->close();
    return n;
}

inline QString text(host::Connection& c, const QString& sql) {
    auto rows = c.execute(sql, 0);
    const QString t = rows->eof() ? QString() : rows->value(0).toText();
    rows->close();
    return t;
}

// What a de-posting run of the current period changes, counted.
struct Counts {
    qint64 postable = 0;  // posted current-period vouchers without a written-off entry
    qint64 posted = 0;    // every posted voucher
    qint64 log = 0;       // rows of t_log
    qint64 runLog = 0;    // t_log rows of de-posting runs
    bool operator==(const Counts&) const = default;
};

inline Counts counts(host::Connection& c) {
    const qint64 year = number(c, QStringLiteral("SELECT FValue FROM t_SystemProfile WHERE FCategory='GL' AND "
                                                 "FKey='CurrentYear'"));
    const qint64 period = number(c, QStringLiteral("SELECT FValue FROM t_SystemProfile WHERE FCategory='GL' AND "
                                                   "FKey='CurrentPeriod'"));
    Counts k;
    k.postable = number(c, QStringLiteral("SELECT COUNT(*) FROM t_Voucher v WHERE v.FPosted=1 AND v.FYear=%1 AND "
                                          "v.FPeriod=%2 AND v.FAdjust=0 AND NOT EXISTS (SELECT 1 FROM "
                                          "t_VoucherEntry e WHERE e.FVoucherID=v.FVoucherID AND e.FWrittenOff=1)")
                               .arg(year)
                               .arg(period));
    k.posted = number(c, QStringLiteral("SELECT COUNT(*) FROM t_Voucher WHERE FPosted=1"));
    k.log = number(c, QStringLiteral("SELECT COUNT(*) FROM t_log"));
    k.runLog = number(c, QStringLiteral("SELECT COUNT(*) FROM t_log WHERE FFunctionID='Gl0407'"));
    return k;
}

inline QString describe(const Counts& k) {
    return QStringLiteral("postable %1, posted %2, log %3, run log %4")
        .arg(k.postable)
        .arg(k.posted)
        .arg(k.log)
        .arg(k.runLog);
}

// Sleeps until `clock` has run `ns` nanoseconds: the moment of a kill.
inline void sleepUntil(const QElapsedTimer& clock, qint64 ns) {
    while (clock.nsecsElapsed() < ns) {
        const qint64 left = ns - clock.nsecsElapsed();
        timespec t{time_t(left / 1000000000), long(left % 1000000000)};
        ::nanosleep(&t, nullptr);
    }
}

// Kills of a run at moments spread over its length, and of them those that
// found it inside its write transaction (stopped and looked at first) and left
// nothing done: the kills prove the rollback of a run under way only when
// enough of them did (PROOF_VERIFY_KILLS_LANDED).
struct KillTally {
    int kills = 0;
    int midRun = 0;
    void note(bool landedMidRun) {
        ++kills;
        if (landedMidRun) ++midRun;
    }
};

inline QString propsFor(const QString& connection, const QString& user = QStringLiteral("administrator")) {
    return QStringLiteral(
               "ConnectString={%1};UserName=%2;UserID=1;AcctID=proof;AcctName=Proof;SubID=GL;"
               "Setuptype=Standard;AcctClosed=0")
        .arg(connection, user);
}

}  // namespace proof

// The kills of `tally` landed: at least `atLeast` found the run inside its
// write transaction and left nothing done. Skips when no kill was made.
#define PROOF_VERIFY_KILLS_LANDED(tally, atLeast)                                                                \
    do {                                                                                                         \
        qInfo("of %d kills, %d found the run inside its write transaction and left nothing done", (tally).kills, \
              (tally).midRun);                                                                                   \
        if ((tally).kills == 0) QSKIP("no kill was made");                                                       \
        QVERIFY2((tally).midRun >= (atLeast), "the kills did not land inside the run's write transaction");      \
    } while (false)
