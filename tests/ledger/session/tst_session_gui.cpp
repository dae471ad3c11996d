// The ledger's windows, driven offscreen: the login dialog against a real
// SQLite company, the result dialog (LYNotation.Notation) and the windowed
// message service, and the windowed registration. Against the real PostgreSQL
// server (the functions of tst_ledger_session_server, the backend as in
// tests/support/backends.h), through the dialog: the database server checks
// the password; a non-administrator is refused for "super"; cancel; the
// server field. Each half keeps an account catalog of its own.

#include "driver.h"
#include "fixture.h"

#include "host/components.h"
#include "host/failure.h"
#include "host/object.h"
#include "ledger/attrs.h"
#include "ledger/register.h"
#include "ledger/session.h"
#include "ledger/ui/logindialog.h"
#include "ledger/ui/notationdialog.h"
#include "tests/support/backends.h"
#include "tests/support/pgtest.h"

#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUuid>
#include <QtTest>

using host::Arg;
using host::Variant;

namespace {

// Finds a descendant widget by object name, at whatever depth. A missing or wrongly typed one
// gives null after a warning, and the callers dereference the result without a check, so a renamed
// widget shows first as this warning.
template <class T>
T* child(QWidget* w, const char* name) {
    T* c = w->findChild<T*>(QString::fromLatin1(name));
    if (!c) qWarning("no child %s", name);
    return c;
}

// The button is looked up by its standard role, not its caption, so the language of the dialog
// does not matter.
QAbstractButton* okOf(QWidget* dialog) {
    return child<QDialogButtonBox>(dialog, "buttons")->button(QDialogButtonBox::Ok);
}
QAbstractButton* cancelOf(QWidget* dialog) {
    return child<QDialogButtonBox>(dialog, "buttons")->button(QDialogButtonBox::Cancel);
}

// The combo's items carry the account id as their data, so an account is chosen by id and not by
// its shown name. An unknown id gives index -1, which leaves nothing selected.
void choose(QWidget* dialog, const QString& accountId) {
    auto* combo = child<QComboBox>(dialog, "company");
    combo->setCurrentIndex(combo->findData(accountId));
}

}  // namespace

// The dialog's moves of the server functions.
namespace onserver {

// okOf and cancelOf are out of reach of neither half; this one takes the button as a parameter and
// serves fill, cancel and changedServer.
QAbstractButton* button(QWidget* dialog, QDialogButtonBox::StandardButton b) {
    return child<QDialogButtonBox>(dialog, "buttons")->button(b);
}

// Builds a step that fills in the dialog and presses OK. The lambda runs later, when the dialog is
// up, so it captures by value: the strings are copied, but of refusalSeen only the pointer is, and
// its target must outlive the login call.
Driver::Action fill(const QString& user, const QString& password, QString* refusalSeen = nullptr) {
    return [=](QWidget* w) {
        // Read before anything is typed or pressed, so the text is the answer to the previous try,
        // not to the one this step starts. A hidden label counts as no refusal and gives an empty
        // string.
        if (refusalSeen)
            *refusalSeen = child<QLabel>(w, "refusal")->isVisible() ? child<QLabel>(w, "refusal")->text() : QString();
        child<QComboBox>(w, "company")->setCurrentIndex(child<QComboBox>(w, "company")->findData(QStringLiteral("pg")));
        child<QLineEdit>(w, "userName")->setText(user);
        child<QLineEdit>(w, "password")->setText(password);
        Driver::press(button(w, QDialogButtonBox::Ok));
    };
}

// Ends a login that is still open. The label's text is taken before the press and, unlike in fill,
// whether or not the label is visible.
Driver::Action cancel(QString* refusalSeen = nullptr) {
    return [=](QWidget* w) {
        if (refusalSeen) *refusalSeen = child<QLabel>(w, "refusal")->text();
        Driver::press(button(w, QDialogButtonBox::Cancel));
    };
}

}  // namespace onserver

// The functions come in two halves. The SQLite ones use dir_ and company_, the PostgreSQL ones
// serverDir_, admin_ and the clerk, and init switches the catalog between them. A dialog blocks
// the call that opens it, so each function queues its steps on a Driver first, then makes the
// call, then checks finished() to be sure that the steps ran. A QVERIFY inside a step returns from
// that lambda only.
class TestSessionGui : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void windowedRegistration();
    void loginDialog();
    void loginDialogServerField_data();
    void loginDialogServerField();
    void loginDialogCancel();
    void notationDialog();
    void notationDialogUncut();
    void messageService_data();
    void messageService();
    void messageServiceInfoAndError();
    void messageBesideAPanel_data();
    void messageBesideAPanel();

    void rightPassword();
    void wrongPasswordThenCancel();
    void nonAdministratorRefused();
    void passwordThatBreaksTheString();
    void changedServer_data();
    void changedServer();

private:
    // The server functions' company and catalog, made at the first of them.
    void prepareServer();
    // Runs one login for "super" through the component and returns its answer. The login object is
    // handed to out after a refusal or a cancel too, so that a caller can check that it holds no
    // session.
    bool login(bool canChange, host::ObjectRef* out = nullptr);

    QTemporaryDir dir_;
    // Connection string of the SQLite company, also the value that loginDialog expects back from
    // PropsString.
    QString company_;

    QTemporaryDir serverDir_;
    QString admin_;  // the fresh database, as its administrator
    QString adminUser_;
    QString adminPassword_;
    // Name of the non-administrator's role on the server. It stays empty until prepareServer runs,
    // and cleanupTestCase takes empty to mean that there is no role to drop.
    QString clerk_;
    QString clerkPassword_ = QStringLiteral("clerk-pw-7");
};

void TestSessionGui::initTestCase() {
    QVERIFY(dir_.isValid());
    // The refusals and labels checked here are the English ones, whatever the user's language.
    qputenv("LEDGER_LANGUAGE", "en");
    ledger::registerWindowedComponents();
    company_ = fixture::sqliteCompany(dir_.filePath(QStringLiteral("gui.db")));
    // The catalog has to be in place before the accounts are added to it.
    fixture::useCatalog(dir_);
    // loginDialog counts exactly these two accounts in the combo, so another one added here
    // changes its expected number.
    ledger::catalog::addAccount(QStringLiteral("demo"), QStringLiteral("演示公司"), company_);
    // This account only feeds the dialog's server field: the functions of this half choose it and
    // then switch to "demo" or cancel, so no server has to answer at its address.
    ledger::catalog::addAccount(QStringLiteral("pg"), QStringLiteral("Server company"),
                                QStringLiteral("Driver=PostgreSQL Unicode;Server=db.example;Port=5432;Database=gl"));
}

// Qt Test calls this before each test function and again before each data row, so the catalog is
// right whatever ran before, including when a single function is run alone.
void TestSessionGui::init() {
    // Each half works on its own account catalog.
    static const QStringList server = {QStringLiteral("rightPassword"), QStringLiteral("wrongPasswordThenCancel"),
                                       QStringLiteral("nonAdministratorRefused"),
                                       QStringLiteral("passwordThatBreaksTheString"), QStringLiteral("changedServer")};
    // The choice goes by function name. A new server function has to be added to the list above,
    // or it would look for its accounts in the SQLite half's catalog.
    const QTemporaryDir& dir = server.contains(QLatin1String(QTest::currentTestFunction())) ? serverDir_ : dir_;
    // prepareServer adds its accounts only once; the later server functions find them again
    // through this path.
    qputenv("LEDGER_ACCOUNTS", dir.filePath(QStringLiteral("accounts.ini")).toUtf8());
}

// Builds the server half's database, role and catalog on the first call. A failed QVERIFY in here
// returns from this helper only, which is why each caller checks currentTestFailed() right after
// it.
void TestSessionGui::prepareServer() {
    // A filled admin_ marks the work as done, so the server functions share one database and one
    // clerk, and each can still be run alone.
    if (!admin_.isEmpty()) return;
    QVERIFY(serverDir_.isValid());
    admin_ = pgtest::freshDatabase();
    adminUser_ = ledger::catalog::itemValue(admin_, {QStringLiteral("UID")});
    adminPassword_ = ledger::catalog::itemValue(admin_, {QStringLiteral("PWD")});
    // Roles are shared by the whole cluster, so a fixed name could collide with another run's.
    // Id128 gives bare lower-case hex digits, and ten of them make a name such as
    // clerk_3f2a9c01be, which can stand unquoted in SQL and is not changed by PostgreSQL's folding
    // to lower case.
    clerk_ = QStringLiteral("clerk_%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(10));
    host::ConnectionRef c = host::Connection::open(admin_);
    ledger::createSchema(*c);
    // The order counts: the functions below expect the administrator to be user 1 and the clerk
    // user 2.
    fixture::addUsers(*c, adminUser_, clerk_);
    const QString db = ledger::catalog::itemValue(admin_, {QStringLiteral("Database")});
    // PostgreSQL takes no bound parameters in CREATE ROLE or GRANT, so the values are put into the
    // text. Neither the name nor the password may contain a quote.
    fixture::exec(*c, QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD '%2'").arg(clerk_, clerkPassword_));
    fixture::exec(*c, QStringLiteral("GRANT CONNECT ON DATABASE %1 TO %2").arg(db, clerk_));
    // The two table grants give the clerk reading of t_User and adding to t_log, and nothing else.
    // A grant added here needs its REVOKE in cleanupTestCase, or the role cannot be dropped.
    fixture::exec(*c, QStringLiteral("GRANT SELECT ON t_User TO %1").arg(clerk_));
    fixture::exec(*c, QStringLiteral("GRANT INSERT ON t_log TO %1").arg(clerk_));

    // From here on accounts go to the server half's catalog; the call must come before the
    // addAccount calls below.
    fixture::useCatalog(serverDir_);
    // The catalog keeps no password: it is dropped on the way in.
    ledger::catalog::addAccount(QStringLiteral("pg"), QStringLiteral("Server company"), admin_);
    // With a second account in the list, the steps have to choose "pg" by its id and cannot rely
    // on what the combo shows first.
    ledger::catalog::addAccount(QStringLiteral("local"), QStringLiteral("Local"),
                                fixture::sqliteCompany(serverDir_.filePath(QStringLiteral("local.db"))));
    // The file is searched as raw bytes and not through the catalog's own reader, so a password
    // left under whatever key would be found.
    QFile f(ledger::catalog::path());
    QVERIFY(f.open(QIODevice::ReadOnly));
    QVERIFY(!f.readAll().contains(adminPassword_.toUtf8()));
}

// Runs once after the last function, also when some have failed. If no server function got as far
// as naming the clerk, there is nothing to undo.
void TestSessionGui::cleanupTestCase() {
    if (!pgtest::available() || clerk_.isEmpty()) return;
    // The role belongs to the cluster: drop it (with its grants, dropped with the database's objects).
    host::ConnectionRef c = host::Connection::open(admin_);
    // A plain QSqlQuery reports an error by returning false, so one failing statement does not
    // keep the next from being tried.
    QSqlQuery q(c->database());
    // PostgreSQL refuses to drop a role that still holds privileges, so both revokes come before
    // the DROP ROLE. This one covers the SELECT on t_User and the INSERT on t_log.
    q.exec(QStringLiteral("REVOKE ALL ON t_User, t_log FROM %1").arg(clerk_));
    q.exec(QStringLiteral("REVOKE CONNECT ON DATABASE %1 FROM %2")
               .arg(ledger::catalog::itemValue(admin_, {QStringLiteral("Database")}), clerk_));
    q.exec(QStringLiteral("DROP ROLE %1").arg(clerk_));
}

// Checks what registerWindowedComponents, called in initTestCase, has left behind: the names can
// be created, and the services and the library function answer.
void TestSessionGui::windowedRegistration() {
    GL_REQUIRE_BACKEND(testbackends::kSqlite);
    // The name is also the failure message, so a failing run tells which component is not
    // registered.
    for (const char* name : {"LYLogin.clsLogin", "AttrDepot.ProcessAttrs", "MOXLangInfo.LangInfo", "V5ResLoader.Loader",
                             "LYNotation.Notation", "WQPGLView.GLData", "WQNGLVoucher.VoucherUpdate"})
        QVERIFY2(host::isRegistered(QString::fromLatin1(name)), name);
    // That the name is registered does not tell which class stands behind it; the cast checks that
    // it is the windowed one.
    QVERIFY(
        dynamic_cast<ledger::ui::WindowedNotation*>(host::createObject(QStringLiteral("LYNotation.Notation")).get()));
    QVERIFY(host::newMessageService());
    QVERIFY(host::newValueDictionary());
    QCOMPARE(host::callLibraryFunction(QStringLiteral("lyappsvr.dll"), QStringLiteral("CanChangeMtsServer")),
             Variant(int32_t(1)));
}

// One login call with two tries: "clerk" is refused and the dialog stays open, then "boss" is
// accepted. The checks after the call make sure that the session belongs to the second try.
void TestSessionGui::loginDialog() {
    GL_REQUIRE_BACKEND(testbackends::kSqlite);
    Driver d;
    d.then([](QWidget* w) {
         QCOMPARE(w->windowTitle(), QStringLiteral("系统工具"));
         auto* combo = child<QComboBox>(w, "company");
         QCOMPARE(combo->count(), 2);
         QVERIFY(!child<QLabel>(w, "refusal")->isVisible());
         // The server account is chosen first and the SQLite one after it, so the password and
         // server fields are seen both enabled and disabled, and the change has to follow the
         // combo.
         choose(w, QStringLiteral("pg"));
         QVERIFY(child<QLineEdit>(w, "password")->isEnabled());
         QCOMPARE(child<QLineEdit>(w, "server")->text(), QStringLiteral("db.example"));
         // Read-only because canChange is false below. The field is still enabled, unlike for the
         // SQLite company.
         QVERIFY(child<QLineEdit>(w, "server")->isReadOnly());
         QCOMPARE(child<QLineEdit>(w, "password")->echoMode(), QLineEdit::Password);
         choose(w, QStringLiteral("demo"));
         QVERIFY(!child<QLineEdit>(w, "password")->isEnabled());  // an SQLite company has no password
         QVERIFY(!child<QLineEdit>(w, "server")->isEnabled());
         child<QLineEdit>(w, "userName")->setText(QStringLiteral("clerk"));
         Driver::press(okOf(w));
     }).then([](QWidget* w) {
        // Refused: the reason is shown, the choices stay, and the user tries again.
        auto* refusal = child<QLabel>(w, "refusal");
        QVERIFY(refusal->isVisible());
        QVERIFY2(refusal->text().contains(QStringLiteral("not an administrator")), qPrintable(refusal->text()));
        QCOMPARE(child<QComboBox>(w, "company")->currentData().toString(), QStringLiteral("demo"));
        QCOMPARE(child<QLineEdit>(w, "userName")->text(), QStringLiteral("clerk"));
        child<QLineEdit>(w, "userName")->setText(QStringLiteral("boss"));
        Driver::press(okOf(w));
    });
    // The steps above are only queued so far; they run inside the login call below, which returns
    // once the dialog is done with.
    host::ObjectRef login = host::createObject(QStringLiteral("LYLogin.clsLogin"));
    Variant canChange(false);
    const Variant ok = host::call(
        login, QStringLiteral("login"),
        {Arg::byVal(QStringLiteral("super")), Arg::byVal(QStringLiteral("系统工具")), Arg::byRef(canChange)});
    QVERIFY(d.finished());
    QCOMPARE(ok, Variant(true));
    const QString props = host::get(login, QStringLiteral("PropsString")).toText();
    // The connection string stands between the first opening brace and the next closing one. For
    // "A={B};C" the first section gives "B};C" and the second cuts it to "B".
    QCOMPARE(props.section(QLatin1Char('{'), 1).section(QLatin1Char('}'), 0, 0), company_);
    // The name of the accepted try, not the "clerk" left over from the refused one.
    QCOMPARE(host::get(login, QStringLiteral("UserName")), Variant(QStringLiteral("boss")));
    QCOMPARE(host::get(login, QStringLiteral("AcctName")), Variant(QStringLiteral("演示公司")));
}

void TestSessionGui::loginDialogServerField_data() {
    QTest::addColumn<bool>("canChange");
    QTest::newRow("may change") << true;
    QTest::newRow("may not change") << false;
}

// Uses ledger::Login with the dialog factory directly, without the component. Every row cancels,
// so the function needs no server although it chooses the server account.
void TestSessionGui::loginDialogServerField() {
    GL_REQUIRE_BACKEND(testbackends::kSqlite);
    QFETCH(bool, canChange);
    Driver d;
    bool readOnly = !canChange;
    d.then([&](QWidget* w) {
        choose(w, QStringLiteral("pg"));
        // Taken after the account is chosen, since for the SQLite company the field is disabled
        // altogether.
        readOnly = child<QLineEdit>(w, "server")->isReadOnly();
        Driver::press(cancelOf(w));
    });
    ledger::Login login(ledger::ui::loginDialogFactory());
    QVERIFY(!login.login(QStringLiteral("super"), QStringLiteral("T"), canChange));
    QVERIFY(d.finished());
    QCOMPARE(readOnly, !canChange);
}

// "boss" would be accepted for this company, so only the cancel keeps the login from succeeding.
// The unchanged count of t_log shows that a cancelled login leaves no row.
void TestSessionGui::loginDialogCancel() {
    GL_REQUIRE_BACKEND(testbackends::kSqlite);
    const int before = fixture::count(company_, QStringLiteral("SELECT COUNT(*) FROM t_log"));
    Driver d;
    d.then([](QWidget* w) {
        child<QLineEdit>(w, "userName")->setText(QStringLiteral("boss"));
        Driver::press(cancelOf(w));
    });
    host::ObjectRef login = host::createObject(QStringLiteral("LYLogin.clsLogin"));
    QCOMPARE(host::call(login, QStringLiteral("login"),
                        {Arg::byVal(QStringLiteral("super")), Arg::byVal(QStringLiteral("T")), Arg::byVal(false)}),
             Variant(false));
    QVERIFY(d.finished());
    QVERIFY(host::get(login, QStringLiteral("PropsString")).toText().isEmpty());
    QCOMPARE(fixture::count(company_, QStringLiteral("SELECT COUNT(*) FROM t_log")), before);
}

// A text longer than MaxBuf is shown, copied and saved cut. Each of the two lines is 18 characters
// plus CR and LF, 20 in all, so a MaxBuf of 20 keeps exactly the first line with its line end, and
// the note has to name both 40 and 20.
void TestSessionGui::notationDialog() {
    GL_REQUIRE_BACKEND(testbackends::kSqlite);
    const QString text = QStringLiteral("2024.3 记 - 1 成功反过账\r\n2024.3 记 - 2 成功反过账\r\n");
    const QString saved = dir_.filePath(QStringLiteral("report.txt"));
    Driver d;
    // The second step runs in the file dialog and still has to reach the first one. A QPointer
    // turns null if that dialog is destroyed.
    QPointer<QWidget> notation;
    d.then([&](QWidget* w) {
         notation = w;
         QVERIFY(qobject_cast<ledger::ui::NotationDialog*>(w));
         QCOMPARE(w->windowTitle(), QStringLiteral("凭证反过账结果"));
         QVERIFY(w->isModal());
         QVERIFY(w->minimumSize() != w->maximumSize());  // resizable
         auto* view = child<QPlainTextEdit>(w, "text");
         QVERIFY(view->isReadOnly());
         // A monospace face is asked for; whether the machine's fontconfig marks
         // the face it picks as fixed pitch is the machine's business.
         QVERIFY(QFontInfo(view->font()).fixedPitch() || view->font().fixedPitch());
         // The text widget gives its line ends back as a single LF, so the view is compared with
         // 19 characters, while the clipboard and the file below must keep the CR and LF and so
         // all 20.
         QString expected = text.left(20);
         expected.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
         QCOMPARE(view->toPlainText(), expected);
         auto* note = child<QLabel>(w, "note");
         QVERIFY(note->isVisible());
         QVERIFY2(note->text().contains(QString::number(text.size())) && note->text().contains(QStringLiteral("20")),
                  qPrintable(note->text()));
         // click() runs the handler before it returns, so the clipboard can be read on the next
         // line.
         qobject_cast<QAbstractButton*>(child<QPushButton>(w, "copy"))->click();
         QCOMPARE(QGuiApplication::clipboard()->text(), text.left(20));
         // Opens the file dialog on top of this one; the next step is run in that.
         Driver::press(child<QPushButton>(w, "saveAs"));
     }).then([&](QWidget* w) {
        auto* fd = qobject_cast<QFileDialog*>(w);
        QVERIFY(fd);
        // The dialog leaves the name field alone while it has the focus (the
        // user may be typing there), and whether it has it when this runs is
        // up to the window system.
        if (QWidget* focused = fd->focusWidget()) focused->clearFocus();
        fd->selectFile(saved);
        QCOMPARE(fd->selectedFiles(), QStringList{saved});
        // Queued, so that the file dialog closes from the event loop and not while this step is
        // still running in it.
        QMetaObject::invokeMethod(fd, "accept", Qt::QueuedConnection);
        // Closes the result dialog after the file dialog has had time to finish and the file to be
        // written. With notation as the context, the timer does nothing if that dialog is already
        // gone.
        QTimer::singleShot(200, notation, [&] { Driver::press(child<QPushButton>(notation, "close")); });
    });
    host::ObjectRef n = host::createObject(QStringLiteral("LYNotation.Notation"));
    host::put(n, QStringLiteral("MaxBuf"), int32_t(20));
    host::put(n, QStringLiteral("Text"), text);
    // Blocks until the close button is pressed by the timer above, so the locals that the steps
    // capture by reference stay alive.
    host::call(n, QStringLiteral("ShowDialog"), {Arg::byVal(QStringLiteral("凭证反过账结果"))});
    QVERIFY(d.finished());
    QFile f(saved);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(f.readAll()), text.left(20));  // UTF-8, line ends as they were
}

// With MaxBuf far above the length nothing is cut, so the note stays hidden and the blank lines at
// the end survive: three CR LF pairs are shown as three LFs.
void TestSessionGui::notationDialogUncut() {
    GL_REQUIRE_BACKEND(testbackends::kSqlite);
    const QString text = QStringLiteral("成功反过账的凭证共 1 张\r\n\r\n\r\n");
    Driver d;
    QString shown;
    // Starts as the wrong answer, so the check below passes only if the step has set it.
    bool noteVisible = true;
    d.then([&](QWidget* w) {
        shown = child<QPlainTextEdit>(w, "text")->toPlainText();
        noteVisible = child<QLabel>(w, "note")->isVisible();
        Driver::press(child<QPushButton>(w, "close"));
    });
    host::ObjectRef n = host::createObject(QStringLiteral("LYNotation.Notation"));
    host::put(n, QStringLiteral("MaxBuf"), int32_t(100000000));
    host::put(n, QStringLiteral("Text"), text);
    host::call(n, QStringLiteral("ShowDialog"), {Arg::byVal(QStringLiteral("x"))});
    QVERIFY(d.finished());
    QVERIFY(!noteVisible);
    QCOMPARE(shown, QStringLiteral("成功反过账的凭证共 1 张\n\n\n"));
    // saveTo writes the whole text as UTF-8.
    ledger::ui::NotationDialog dialog(QStringLiteral("x"), text, false, text.size());
    // Called on a dialog that is never shown, so writing the file is checked without any steps.
    QVERIFY(dialog.saveTo(dir_.filePath(QStringLiteral("whole.txt"))));
    QFile f(dir_.filePath(QStringLiteral("whole.txt")));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), text.toUtf8());
    QString error;
    // A missing folder is not created: saveTo returns false and puts the reason in error.
    QVERIFY(!dialog.saveTo(dir_.filePath(QStringLiteral("no-folder/x.txt")), &error));
    QVERIFY(!error.isEmpty());
}

void TestSessionGui::messageService_data() {
    QTest::addColumn<int>("button");
    QTest::addColumn<bool>("answer");
    QTest::newRow("yes") << int(QMessageBox::Yes) << true;
    QTest::newRow("no") << int(QMessageBox::No) << false;
    // -1 is not a button: the box is closed as a window, which has to count as a no.
    QTest::newRow("closed") << -1 << false;
}

void TestSessionGui::messageService() {
    GL_REQUIRE_BACKEND(testbackends::kSqlite);
    QFETCH(int, button);
    QFETCH(bool, answer);
    Driver d;
    QString asked;
    d.then([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        QVERIFY(box);
        asked = box->text();
        // The close is queued, so it takes place after this step has returned.
        if (button < 0)
            QMetaObject::invokeMethod(box, "close", Qt::QueuedConnection);
        else
            Driver::press(box->button(QMessageBox::StandardButton(button)));
    });
    const host::ObjectRef ms = host::newMessageService();
    // The flag is true in every row, so the expected false of "no" and "closed" can only come from
    // the user's answer.
    Variant flag(true);
    const Variant result = host::call(
        ms, QStringLiteral("AskQuestion"),
        {Arg::byVal(QStringLiteral("确定要将当前显示的所有本期已过账的凭证进行反过账吗？")), Arg::byRef(flag)});
    QVERIFY(d.finished());
    QCOMPARE(asked, QStringLiteral("确定要将当前显示的所有本期已过账的凭证进行反过账吗？"));
    QCOMPARE(result, Variant(answer));
}

// Two calls and two boxes: the first step meets the box of ShowInfo, the second that of ShowError,
// in the order in which they were queued.
void TestSessionGui::messageServiceInfoAndError() {
    GL_REQUIRE_BACKEND(testbackends::kSqlite);
    Driver d;
    QMessageBox::Icon infoIcon = QMessageBox::NoIcon, errorIcon = QMessageBox::NoIcon;
    QString infoText, errorText;
    d.then([&](QWidget* w) {
         auto* box = qobject_cast<QMessageBox*>(w);
         infoIcon = box->icon();
         infoText = box->text();
         Driver::press(box->button(QMessageBox::Ok));
     }).then([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        errorIcon = box->icon();
        // The two texts are joined, so the check holds whichever of them carries the number and
        // the description.
        errorText = box->text() + QLatin1Char('|') + box->informativeText();
        Driver::press(box->button(QMessageBox::Ok));
    });
    const host::ObjectRef ms = host::newMessageService();
    host::call(ms, QStringLiteral("ShowInfo"), {Arg::byVal(QStringLiteral("没有本期已过账的凭证!"))});
    host::Failure f;
    f.number = 16390;
    f.description = QStringLiteral("当前使用的功能与其他用户有冲突,目前无法使用!");
    f.source = QStringLiteral("TaskGate.Request");
    // ShowError gets no argument and takes what it shows from the current failure, so this has to
    // be set before the call. It is cleared afterwards to keep it from the functions that follow.
    host::setCurrentFailure(f);
    host::call(ms, QStringLiteral("ShowError"));
    host::clearFailure();
    QVERIFY(d.finished());
    QCOMPARE(infoIcon, QMessageBox::Information);
    QCOMPARE(infoText, QStringLiteral("没有本期已过账的凭证!"));
    QCOMPARE(errorIcon, QMessageBox::Critical);
    QVERIFY2(errorText.contains(QStringLiteral("16390")) && errorText.contains(f.description), qPrintable(errorText));
}

// A box over a frameless panel (the progress window) leaves the panel in
// view: above it, or below it when the screen has no room above; a box over
// a framed window is placed as Qt places it.
void TestSessionGui::messageBesideAPanel_data() {
    // The top edge of the panel on the screen. 400 leaves room for the box above the panel, 0
    // leaves none.
    QTest::addColumn<int>("panelTop");
    QTest::addColumn<bool>("frameless");
    QTest::newRow("room above") << 400 << true;
    QTest::newRow("no room above") << 0 << true;
    QTest::newRow("framed window") << 400 << false;
}

void TestSessionGui::messageBesideAPanel() {
    GL_REQUIRE_BACKEND(testbackends::kSqlite);
    QFETCH(int, panelTop);
    QFETCH(bool, frameless);
    QWidget owner;
    owner.setGeometry(300, std::max(panelTop, 20), 305, 135);
    owner.show();
    // The only difference between the frameless and the framed rows is this window flag.
    QDialog panel(&owner, frameless ? Qt::Dialog | Qt::FramelessWindowHint : Qt::Dialog);
    panel.setFixedSize(367, 95);
    panel.move(270, panelTop);
    panel.show();
    // The message service is given no window, so the panel must be the active one before the
    // question is asked. Showing and activating are asynchronous, hence the two waits.
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    panel.activateWindow();
    QTRY_VERIFY(QApplication::activeWindow() == &panel);

    // Read after the panel is on screen, so that it is the place the window system really gave it.
    // The frame, if there is one, is included.
    const QRect at = panel.frameGeometry();
    QRect box;
    Driver d;
    d.then([&](QWidget* w) {
        box = w->frameGeometry();
        Driver::press(qobject_cast<QMessageBox*>(w)->button(QMessageBox::No));
    });
    Variant flag(true);
    const host::ObjectRef ms = host::newMessageService();
    host::call(ms, QStringLiteral("AskQuestion"),
               {Arg::byVal(QStringLiteral("确定要将当前显示的所有本期已过账的凭证进行反过账吗？")), Arg::byRef(flag)});
    QVERIFY(d.finished());
    if (!frameless) {
        // Overlap is the expected result here: it shows that the special placing is kept to
        // frameless windows.
        QVERIFY2(box.intersects(at), "a box over a framed window is centred on it");
        return;
    }
    QVERIFY2(!box.intersects(at), qPrintable(QStringLiteral("box %1,%2 %3x%4 over the panel at %5,%6")
                                                 .arg(box.x())
                                                 .arg(box.y())
                                                 .arg(box.width())
                                                 .arg(box.height())
                                                 .arg(at.x())
                                                 .arg(at.y())));
    // QRect's bottom() is the last row inside. A panel at 400 needs the box to end at 399 or
    // higher up; one at 0, being 95 high, ends at row 94 and needs the box to start at 95 or
    // lower.
    QVERIFY(panelTop > 0 ? box.bottom() < at.top() : box.top() > at.bottom());
    // Two pixels are allowed for rounding. The panel runs from 270 to 636, so its centre is 453
    // and the box's may be 451 to 455.
    QVERIFY(std::abs(box.center().x() - at.center().x()) <= 2);
}

// ---- the PostgreSQL server ----

bool TestSessionGui::login(bool canChange, host::ObjectRef* out) {
    host::ObjectRef l = host::createObject(QStringLiteral("LYLogin.clsLogin"));
    Variant canChangeServer(canChange);
    const bool ok = host::call(l, QStringLiteral("login"),
                               {Arg::byVal(QStringLiteral("super")), Arg::byVal(QStringLiteral("系统工具")),
                                Arg::byRef(canChangeServer)})
                        .toBool();
    // Set whatever the answer was; wrongPasswordThenCancel looks at the object of a failed login.
    if (out) *out = l;
    return ok;
}

// A whole login against the server: the session's data, the connection string it hands on, the row
// in t_log and a task taken and given back.
void TestSessionGui::rightPassword() {
    GL_REQUIRE_BACKEND(testbackends::kPostgresql);
    prepareServer();
    if (QTest::currentTestFailed()) return;
    // Counted after prepareServer, which has created the tables, so that the login alone accounts
    // for the one row more.
    const int before = fixture::count(admin_, QStringLiteral("SELECT COUNT(*) FROM t_log"));
    Driver d;
    d.then(onserver::fill(adminUser_, adminPassword_));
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
    // Opened with the string from the session and not with admin_, so it shows that the string is
    // complete enough to connect. The two users are the administrator and the clerk.
    QCOMPARE(fixture::count(cs, QStringLiteral("SELECT COUNT(*) FROM t_User")), 2);
    QCOMPARE(fixture::count(admin_, QStringLiteral("SELECT COUNT(*) FROM t_log")), before + 1);
    // The log row names the user, never the password.
    QCOMPARE(fixture::count(
                 admin_,
                 QStringLiteral("SELECT COUNT(*) FROM t_log WHERE FDescription LIKE '%%1%' OR FMachineName LIKE '%%1%'")
                     .arg(adminPassword_)),
             0);
    // The lock works on the login's connection.
    Variant code(int32_t(1)), task(QStringLiteral("Gl0407")), year(int32_t(2024)), period(int32_t(1));
    // The call answers with a handle of 1 or more, which CommitTask below takes to end the same
    // task.
    const int32_t h = host::call(l, QStringLiteral("taskexec"),
                                 {Arg::byRef(code), Arg::byRef(task), Arg::byVal(QStringLiteral("m")),
                                  Arg::byVal(int16_t(3)), Arg::byRef(year), Arg::byRef(period)})
                          .toInt32();
    QVERIFY(h >= 1);
    // CommitTask takes the handle by reference, so it needs a variable of its own.
    Variant hv(h);
    QCOMPARE(host::call(l, QStringLiteral("CommitTask"), {Arg::byRef(hv)}), Variant(true));
    host::call(l, QStringLiteral("Shutdown"));
}

// The refusal has to name the company and mention the password without repeating what was typed.
// Neither the failed try nor the cancel may leave a session or a row in t_log.
void TestSessionGui::wrongPasswordThenCancel() {
    GL_REQUIRE_BACKEND(testbackends::kPostgresql);
    prepareServer();
    if (QTest::currentTestFailed()) return;
    const int before = fixture::count(admin_, QStringLiteral("SELECT COUNT(*) FROM t_log"));
    QString refusal;
    Driver d;
    // The wrong password leaves the dialog open, so the cancel step runs in the same login call
    // and reads the refusal of the first try.
    d.then(onserver::fill(adminUser_, QStringLiteral("wrong-password-1"))).then(onserver::cancel(&refusal));
    host::ObjectRef l;
    QVERIFY(!login(false, &l));
    QVERIFY(d.finished());
    QVERIFY2(refusal.contains(QStringLiteral("Server company")), qPrintable(refusal));
    QVERIFY2(refusal.contains(QStringLiteral("password"), Qt::CaseInsensitive), qPrintable(refusal));
    QVERIFY(!refusal.contains(QStringLiteral("wrong-password-1")));
    QVERIFY(host::get(l, QStringLiteral("PropsString")).toText().isEmpty());
    QCOMPARE(fixture::count(admin_, QStringLiteral("SELECT COUNT(*) FROM t_log")), before);
}

// Each step reads the refusal of the step before it: refusal gets the answer to the right
// password, which fails for lack of the administrator's right, and second the answer to "bad",
// read by the cancel.
void TestSessionGui::nonAdministratorRefused() {
    GL_REQUIRE_BACKEND(testbackends::kPostgresql);
    prepareServer();
    if (QTest::currentTestFailed()) return;
    QString refusal, second;
    Driver d;
    d.then(onserver::fill(clerk_, clerkPassword_))
        .then(onserver::fill(clerk_, QStringLiteral("bad"), &refusal))
        .then(onserver::cancel(&second));
    QVERIFY(!login(false));
    QVERIFY(d.finished());
    QVERIFY2(refusal.contains(QStringLiteral("not an administrator")), qPrintable(refusal));
    QVERIFY2(second.contains(QStringLiteral("failed")), qPrintable(second));  // the wrong password of the second try
    // The same user passes for another role: the password is right and the user known.
    ledger::Login other;
    // attempt returns the reason for a refusal, so an empty string means accepted.
    QCOMPARE(
        other.attempt(QStringLiteral("user"), fixture::attempt(QStringLiteral("pg"), clerk_, clerkPassword_), false),
        QString());
    QCOMPARE(other.session().userId, 2);
}

// A semicolon or a brace in a password could end its value in the connection string or open a
// quoted one: "a;UID=x" would add a user name of its own. Such passwords are refused with a
// message that does not repeat them.
void TestSessionGui::passwordThatBreaksTheString() {
    GL_REQUIRE_BACKEND(testbackends::kPostgresql);
    prepareServer();
    if (QTest::currentTestFailed()) return;
    ledger::Login l;
    // One Login takes all three tries, and none of them may leave it logged in.
    for (const QString& pw : {QStringLiteral("a;UID=x"), QStringLiteral("a}b"), QStringLiteral("{a")}) {
        const QString refusal =
            l.attempt(QStringLiteral("super"), fixture::attempt(QStringLiteral("pg"), adminUser_, pw), false);
        QVERIFY2(refusal.contains(QStringLiteral("connection string cannot carry")), qPrintable(refusal));
        QVERIFY(!refusal.contains(pw));
    }
    QVERIFY(!l.loggedIn());
}

// The first two rows give the same other name and differ only in canChange, so they show that the
// permission decides. A server equal to the catalog's is no change and passes without it; the last
// row therefore needs a test server listed as 127.0.0.1.
void TestSessionGui::changedServer_data() {
    QTest::addColumn<bool>("canChange");
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("may change, other name of the server") << true << "localhost" << true;
    QTest::newRow("may not change") << false << "localhost" << false;
    // Being allowed to change the server is not enough: the semicolon would bring a second item,
    // Port, into the connection string.
    QTest::newRow("may change, unsafe text") << true << "localhost;Port=1" << false;
    QTest::newRow("unchanged") << false << "127.0.0.1" << true;
}

// Every row goes through attempt directly. Only the row that may change the server and is accepted
// is repeated through the dialog, to show that the typed name arrives there as well.
void TestSessionGui::changedServer() {
    GL_REQUIRE_BACKEND(testbackends::kPostgresql);
    prepareServer();
    if (QTest::currentTestFailed()) return;
    QFETCH(bool, canChange);
    QFETCH(QString, server);
    QFETCH(bool, accepted);
    ledger::Login l;
    const QString refusal = l.attempt(
        QStringLiteral("super"), fixture::attempt(QStringLiteral("pg"), adminUser_, adminPassword_, server), canChange);
    // An empty refusal stands for success, so the row passes when both sides agree, accepted or
    // not.
    QVERIFY2(refusal.isEmpty() == accepted, qPrintable(refusal));
    if (accepted)
        QCOMPARE(ledger::catalog::itemValue(l.session().connectionString, {QStringLiteral("Server")}), server);
    // Through the dialog: an editable server field reaches the login.
    if (canChange && accepted) {
        Driver d;
        d.then([&](QWidget* w) {
            child<QComboBox>(w, "company")
                ->setCurrentIndex(child<QComboBox>(w, "company")->findData(QStringLiteral("pg")));
            // Typed after the company is chosen, because choosing an account fills this field with
            // the catalog's server, as loginDialog checks.
            child<QLineEdit>(w, "server")->setText(server);
            child<QLineEdit>(w, "userName")->setText(adminUser_);
            child<QLineEdit>(w, "password")->setText(adminPassword_);
            Driver::press(onserver::button(w, QDialogButtonBox::Ok));
        });
        host::ObjectRef lo;
        QVERIFY(login(true, &lo));
        QVERIFY(d.finished());
        // Taken from PropsString, so it shows the server the session was really opened with and
        // not just what the field held.
        QCOMPARE(ledger::catalog::itemValue(
                     ledger::parsePropsString(host::get(lo, QStringLiteral("PropsString")).toText()).connectionString,
                     {QStringLiteral("Server")}),
                 server);
    }
}

// Supplies main with the application object that widgets need. The slots run in the order of their
// declaration, so the SQLite half comes first.
QTEST_MAIN(TestSessionGui)
#include "tst_session_gui.moc"
