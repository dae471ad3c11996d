// The login against the real PostgreSQL server, through the dialog driven
// offscreen: the database server checks the password; a non-administrator is
// refused for "super"; cancel; the server field.

#include "driver.h"
#include "fixture.h"

#include "host/database.h"
#include "host/failure.h"
#include "host/object.h"
#include "ledger/register.h"
#include "ledger/session.h"
#include "ledger/ui/logindialog.h"
#include "tests/support/pgtest.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUuid>
#include <QtTest>

using host::Arg;
using host::Variant;

namespace {

template <class T>
T* child(QWidget* w, const char* name) {
    return w->findChild<T*>(QString::fromLatin1(name));
}

QAbstractButton* button(QWidget* dialog, QDialogButtonBox::StandardButton b) {
    return child<QDialogButtonBox>(dialog, "buttons")->button(b);
}

Driver::Action fill(const QString& user, const QString& password, QString* refusalSeen = nullptr) {
    return [=](QWidget* w) {
        if (refusalSeen) *refusalSeen = child<QLabel>(w, "refusal")->isVisible() ? child<QLabel>(w, "refusal")->text() : QString();
        child<QComboBox>(w, "company")->setCurrentIndex(child<QComboBox>(w, "company")->findData(QStringLiteral("pg")));
        child<QLineEdit>(w, "userName")->setText(user);
        child<QLineEdit>(w, "password")->setText(password);
        Driver::press(button(w, QDialogButtonBox::Ok));
    };
}

Driver::Action cancel(QString* refusalSeen = nullptr) {
    return [=](QWidget* w) {
        if (refusalSeen) *refusalSeen = child<QLabel>(w, "refusal")->text();
        Driver::press(button(w, QDialogButtonBox::Cancel));
    };
}

}  // namespace

class TestSessionServer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void rightPassword();
    void wrongPasswordThenCancel();
    void nonAdministratorRefused();
    void passwordThatBreaksTheString();
    void changedServer_data();
    void changedServer();

private:
    bool login(bool canChange, host::ObjectRef* out = nullptr);

    QTemporaryDir dir_;
    QString admin_;     // the fresh database, as its administrator
    QString adminUser_;
    QString adminPassword_;
    QString clerk_;
    QString clerkPassword_ = QStringLiteral("clerk-pw-7");
};

void TestSessionServer::initTestCase() {
    if (!pgtest::available()) QSKIP("no PostgreSQL server (GLTOOL_TEST_PG_ADMIN)");
    QVERIFY(dir_.isValid());
    ledger::registerWindowedComponents();
    admin_ = pgtest::freshDatabase();
    adminUser_ = ledger::catalog::itemValue(admin_, {QStringLiteral("UID")});
    adminPassword_ = ledger::catalog::itemValue(admin_, {QStringLiteral("PWD")});
    clerk_ = QStringLiteral("clerk_%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(10));
    host::ConnectionRef c = host::Connection::open(admin_);
    ledger::createSchema(*c);
    fixture::addUsers(*c, adminUser_, clerk_);
    const QString db = ledger::catalog::itemValue(admin_, {QStringLiteral("Database")});
    fixture::exec(*c, QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD '%2'").arg(clerk_, clerkPassword_));
    fixture::exec(*c, QStringLiteral("GRANT CONNECT ON DATABASE %1 TO %2").arg(db, clerk_));
    fixture::exec(*c, QStringLiteral("GRANT SELECT ON t_User TO %1").arg(clerk_));
    fixture::exec(*c, QStringLiteral("GRANT INSERT ON t_log TO %1").arg(clerk_));

    fixture::useCatalog(dir_);
    // The catalog keeps no password: it is dropped on the way in.
    ledger::catalog::addAccount(QStringLiteral("pg"), QStringLiteral("Server company"), admin_);
    ledger::catalog::addAccount(QStringLiteral("local"), QStringLiteral("Local"),
                                fixture::sqliteCompany(dir_.filePath(QStringLiteral("local.db"))));
    QFile f(ledger::catalog::path());
    QVERIFY(f.open(QIODevice::ReadOnly));
    QVERIFY(!f.readAll().contains(adminPassword_.toUtf8()));
}

void TestSessionServer::cleanupTestCase() {
    if (!pgtest::available() || clerk_.isEmpty()) return;
    // The role belongs to the cluster: drop it (with its grants, dropped with the database's objects).
    host::ConnectionRef c = host::Connection::open(admin_);
    QSqlQuery q(c->database());
    q.exec(QStringLiteral("REVOKE ALL ON t_User, t_log FROM %1").arg(clerk_));
    q.exec(QStringLiteral("REVOKE CONNECT ON DATABASE %1 FROM %2")
               .arg(ledger::catalog::itemValue(admin_, {QStringLiteral("Database")}), clerk_));
    q.exec(QStringLiteral("DROP ROLE %1").arg(clerk_));
}

bool TestSessionServer::login(bool canChange, host::ObjectRef* out) {
    host::ObjectRef l = host::createObject(QStringLiteral("LYLogin.clsLogin"));
    Variant canChangeServer(canChange);
    const bool ok = host::call(l, QStringLiteral("login"),
                               {Arg::byVal(QStringLiteral("super")), Arg::byVal(QStringLiteral("系统工具")), Arg::byRef(canChangeServer)})
                        .toBool();
    if (out) *out = l;
    return ok;
}

void TestSessionServer::rightPassword() {
    const int before = fixture::count(admin_, QStringLiteral("SELECT COUNT(*) FROM t_log"));
    Driver d;
    d.then(fill(adminUser_, adminPassword_));
    host::ObjectRef l;
    QVERIFY(login(false, &l));
    QVERIFY(d.finished());
    const QString props = host::get(l, QStringLiteral("PropsString")).toText();
    const ledger::Session s = ledger::parsePropsString(props);
    QCOMPARE(s.userName, adminUser_);
    QCOMPARE(s.userId, 1);
    QCOMPARE(s.acctId, QStringLiteral("pg"));
    // The connection string the tool cuts out opens the company as the user who logged in.
    const QString cs = props.section(QLatin1Char('{'), 1).section(QLatin1Char('}'), 0, 0);
    QCOMPARE(cs, s.connectionString);
    QCOMPARE(ledger::catalog::itemValue(cs, {QStringLiteral("UID")}), adminUser_);
    QCOMPARE(fixture::count(cs, QStringLiteral("SELECT COUNT(*) FROM t_User")), 2);
    QCOMPARE(fixture::count(admin_, QStringLiteral("SELECT COUNT(*) FROM t_log")), before + 1);
    // The log row names the user, never the password.
    QCOMPARE(fixture::count(admin_, QStringLiteral("SELECT COUNT(*) FROM t_log WHERE FDescription LIKE '%%1%' OR FMachineName LIKE '%%1%'")
                                        .arg(adminPassword_)),
             0);
    // The lock works on the login's connection.
    Variant code(int32_t(1)), task(QStringLiteral("Gl0407")), year(int32_t(2024)), period(int32_t(1));
    const int32_t h = host::call(l, QStringLiteral("taskexec"),
                                 {Arg::byRef(code), Arg::byRef(task), Arg::byVal(QStringLiteral("m")), Arg::byVal(int16_t(3)),
                                  Arg::byRef(year), Arg::byRef(period)})
                          .toInt32();
    QVERIFY(h >= 1);
    Variant hv(h);
    QCOMPARE(host::call(l, QStringLiteral("CommitTask"), {Arg::byRef(hv)}), Variant(true));
    host::call(l, QStringLiteral("Shutdown"));
}

void TestSessionServer::wrongPasswordThenCancel() {
    const int before = fixture::count(admin_, QStringLiteral("SELECT COUNT(*) FROM t_log"));
    QString refusal;
    Driver d;
    d.then(fill(adminUser_, QStringLiteral("wrong-password-1"))).then(cancel(&refusal));
    host::ObjectRef l;
    QVERIFY(!login(false, &l));
    QVERIFY(d.finished());
    QVERIFY2(refusal.contains(QStringLiteral("Server company")), qPrintable(refusal));
    QVERIFY2(refusal.contains(QStringLiteral("password"), Qt::CaseInsensitive), qPrintable(refusal));
    QVERIFY(!refusal.contains(QStringLiteral("wrong-password-1")));
    QVERIFY(host::get(l, QStringLiteral("PropsString")).toText().isEmpty());
    QCOMPARE(fixture::count(admin_, QStringLiteral("SELECT COUNT(*) FROM t_log")), before);
}

void TestSessionServer::nonAdministratorRefused() {
    QString refusal, second;
    Driver d;
    d.then(fill(clerk_, clerkPassword_)).then(fill(clerk_, QStringLiteral("bad"), &refusal)).then(cancel(&second));
    QVERIFY(!login(false));
    QVERIFY(d.finished());
    QVERIFY2(refusal.contains(QStringLiteral("not an administrator")), qPrintable(refusal));
    QVERIFY2(second.contains(QStringLiteral("failed")), qPrintable(second));  // the wrong password of the second try
    // The same user passes for another role: the password is right and the user known.
    ledger::Login other;
    QCOMPARE(other.attempt(QStringLiteral("user"), fixture::attempt(QStringLiteral("pg"), clerk_, clerkPassword_), false), QString());
    QCOMPARE(other.session().userId, 2);
}

void TestSessionServer::passwordThatBreaksTheString() {
    ledger::Login l;
    for (const QString& pw : {QStringLiteral("a;UID=x"), QStringLiteral("a}b"), QStringLiteral("{a")}) {
        const QString refusal = l.attempt(QStringLiteral("super"), fixture::attempt(QStringLiteral("pg"), adminUser_, pw), false);
        QVERIFY2(refusal.contains(QStringLiteral("connection string cannot carry")), qPrintable(refusal));
        QVERIFY(!refusal.contains(pw));
    }
    QVERIFY(!l.loggedIn());
}

void TestSessionServer::changedServer_data() {
    QTest::addColumn<bool>("canChange");
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("may change, other name of the server") << true << "localhost" << true;
    QTest::newRow("may not change") << false << "localhost" << false;
    QTest::newRow("may change, unsafe text") << true << "localhost;Port=1" << false;
    QTest::newRow("unchanged") << false << "127.0.0.1" << true;
}

void TestSessionServer::changedServer() {
    QFETCH(bool, canChange);
    QFETCH(QString, server);
    QFETCH(bool, accepted);
    ledger::Login l;
    const QString refusal =
        l.attempt(QStringLiteral("super"), fixture::attempt(QStringLiteral("pg"), adminUser_, adminPassword_, server), canChange);
    QVERIFY2(refusal.isEmpty() == accepted, qPrintable(refusal));
    if (accepted) QCOMPARE(ledger::catalog::itemValue(l.session().connectionString, {QStringLiteral("Server")}), server);
    // Through the dialog: an editable server field reaches the login.
    if (canChange && accepted) {
        Driver d;
        d.then([&](QWidget* w) {
            child<QComboBox>(w, "company")->setCurrentIndex(child<QComboBox>(w, "company")->findData(QStringLiteral("pg")));
            child<QLineEdit>(w, "server")->setText(server);
            child<QLineEdit>(w, "userName")->setText(adminUser_);
            child<QLineEdit>(w, "password")->setText(adminPassword_);
            Driver::press(button(w, QDialogButtonBox::Ok));
        });
        host::ObjectRef lo;
        QVERIFY(login(true, &lo));
        QVERIFY(d.finished());
        QCOMPARE(ledger::catalog::itemValue(ledger::parsePropsString(host::get(lo, QStringLiteral("PropsString")).toText()).connectionString,
                                            {QStringLiteral("Server")}),
                 server);
    }
}

QTEST_MAIN(TestSessionServer)
#include "tst_session_server.moc"
