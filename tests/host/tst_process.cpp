// Process services; the single-instance lock across real processes.

#include "host/process.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <signal.h>

using namespace host::process;

// Compares the process services with what Qt reports, and tests the single-instance lock with real
// processes. A helper program takes the lock for a given name and prints "holding" or "other";
// start() launches it and returns that first line. singleInstance() runs helpers one after
// another, and the order matters: each step relies on who holds the lock after the step before.
class TestProcess : public QObject {
    Q_OBJECT

private:
    // The environment variable names the folder of the helper program; without it the helper is
    // looked for beside this test.
    QString helper() const {
        const QString bin = qEnvironmentVariable("GLTOOL_BIN_DIR", QCoreApplication::applicationDirPath());
        return bin + QStringLiteral("/tst_host_instance_helper");
    }
    // Starts the helper for `name` and returns what it said first.
    QString start(QProcess& p, const QString& name) {
        p.setProgram(helper());
        p.setArguments({name});
        p.start();
        // Problems come back as text instead of being asserted here, so the caller's comparison
        // with "holding" or "other" fails and shows the reason.
        if (!p.waitForStarted(10000)) return QStringLiteral("not started: ") + p.errorString();
        if (!p.waitForReadyRead(10000)) return QStringLiteral("silent");
        return QString::fromLocal8Bit(p.readLine()).trimmed();
    }

private slots:
    void facts();
    void commandLineText_data();
    void commandLineText();
    void singleInstance_data();
    void singleInstance();
};

void TestProcess::facts() {
    QCOMPARE(static_cast<qint64>(id()), QCoreApplication::applicationPid());
    QVERIFY(!computerName().isEmpty());
    QCOMPARE(computerName(), QSysInfo::machineHostName());
    QCOMPARE(programFolder(), QCoreApplication::applicationDirPath());
}

void TestProcess::commandLineText_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("expected");
    // The first entry is the program itself and is left out, so nothing remains.
    QTest::newRow("no arguments") << QStringList{QStringLiteral("/opt/gltool")} << QString();
    QTest::newRow("nothing at all") << QStringList{} << QString();
    QTest::newRow("one") << QStringList{QStringLiteral("gltool"), QStringLiteral("ConnectString={x};UserName=管理员")}
                         << QStringLiteral("ConnectString={x};UserName=管理员");
    // Arguments are joined by single blanks without quotes, so "b c" can no longer be told from
    // two separate arguments.
    QTest::newRow("several, one with a blank")
        << QStringList{QStringLiteral("gltool"), QStringLiteral("a"), QStringLiteral("b c"), QStringLiteral("d")}
        << QStringLiteral("a b c d");
}

void TestProcess::commandLineText() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, expected);
    // Qualified because inside this slot the plain name means the slot itself.
    QCOMPARE(host::process::commandLineText(arguments), expected);
}

void TestProcess::singleInstance_data() {
    QTest::addColumn<bool>("runtimeFolder");
    QTest::newRow("in the session's runtime folder") << true;
    QTest::newRow("in the per-user folder under /tmp") << false;
}

void TestProcess::singleInstance() {
    QFETCH(bool, runtimeFolder);
    QTemporaryDir runtime;  // made private to this user, as a runtime folder is
    QVERIFY(runtime.isValid());
    // A null result means the variable was not set, which the guard below keeps apart from set but
    // empty.
    const QByteArray savedXdg = qgetenv("XDG_RUNTIME_DIR");
    if (runtimeFolder)
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    else
        qunsetenv("XDG_RUNTIME_DIR");
    // A failed check returns from the slot early; the guard still puts the variable back, so the
    // next row starts from the real environment. Helpers inherit the value set above, so it must
    // be in place before the first start.
    const auto restore = qScopeGuard([&] {
        if (savedXdg.isNull())
            qunsetenv("XDG_RUNTIME_DIR");
        else
            qputenv("XDG_RUNTIME_DIR", savedXdg);
    });

    // The random part keeps parallel or earlier test runs from holding the same lock.
    const QString name = QStringLiteral("gltool-test-") + QUuid::createUuid().toString(QUuid::Id128);
    QProcess first;
    QCOMPARE(start(first, name), QStringLiteral("holding"));

    QProcess second;
    QCOMPARE(start(second, name), QStringLiteral("other"));
    // A helper that finds the lock taken ends by itself, while the first one keeps running.
    QVERIFY(second.waitForFinished(10000));
    {
        // This process sees it too, and a lock of another name is free.
        SingleInstance here(name);
        QVERIFY(here.anotherIsRunning());
        SingleInstance elsewhere(name + QStringLiteral("-b"));
        QVERIFY(!elsewhere.anotherIsRunning());
    }

    // A holder killed outright keeps nothing.
    ::kill(static_cast<pid_t>(first.processId()), SIGKILL);
    // The next helper may start only once the holder is really gone.
    QVERIFY(first.waitForFinished(10000));
    QCOMPARE(first.exitStatus(), QProcess::CrashExit);

    QProcess third;
    QCOMPARE(start(third, name), QStringLiteral("holding"));
    {
        SingleInstance here(name);
        QVERIFY(here.anotherIsRunning());
    }
    // A holding helper ends when its standard input closes, which gives the normal exit checked
    // below.
    third.closeWriteChannel();
    QVERIFY(third.waitForFinished(10000));
    QCOMPARE(third.exitCode(), 0);

    // Ended normally, it leaves the lock free as well.
    SingleInstance last(name);
    QVERIFY(!last.anotherIsRunning());
}

QTEST_GUILESS_MAIN(TestProcess)
#include "tst_process.moc"
