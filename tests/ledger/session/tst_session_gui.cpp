// The ledger's windows, driven offscreen: the login dialog against a real
// SQLite company, the result dialog (LYNotation.Notation) and the windowed
// message service, and the windowed registration.

#include "driver.h"
#include "fixture.h"

#include "host/components.h"
#include "host/failure.h"
#include "host/object.h"
#include "ledger/attrs.h"
#include "ledger/register.h"
#include "ledger/ui/logindialog.h"
#include "ledger/ui/notationdialog.h"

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
#include <QtTest>

using host::Arg;
using host::Variant;

namespace {

template <class T>
T* child(QWidget* w, const char* name) {
    T* c = w->findChild<T*>(QString::fromLatin1(name));
    if (!c) qWarning("no child %s", name);
    return c;
}

QAbstractButton* okOf(QWidget* dialog) {
    return child<QDialogButtonBox>(dialog, "buttons")->button(QDialogButtonBox::Ok);
}
QAbstractButton* cancelOf(QWidget* dialog) {
    return child<QDialogButtonBox>(dialog, "buttons")->button(QDialogButtonBox::Cancel);
}

void choose(QWidget* dialog, const QString& accountId) {
    auto* combo = child<QComboBox>(dialog, "company");
    combo->setCurrentIndex(combo->findData(accountId));
}

}  // namespace

class TestSessionGui : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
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

private:
    QTemporaryDir dir_;
    QString company_;
};

void TestSessionGui::initTestCase() {
    QVERIFY(dir_.isValid());
    ledger::registerWindowedComponents();
    company_ = fixture::sqliteCompany(dir_.filePath(QStringLiteral("gui.db")));
    fixture::useCatalog(dir_);
    ledger::catalog::addAccount(QStringLiteral("demo"), QStringLiteral("演示公司"), company_);
    ledger::catalog::addAccount(QStringLiteral("pg"), QStringLiteral("Server company"),
                                QStringLiteral("Driver=PostgreSQL Unicode;Server=db.example;Port=5432;Database=gl"));
}

void TestSessionGui::windowedRegistration() {
    for (const char* name : {"LYLogin.clsLogin", "AttrDepot.ProcessAttrs", "MOXLangInfo.LangInfo", "V5ResLoader.Loader",
                             "LYNotation.Notation", "WQPGLView.GLData", "WQNGLVoucher.VoucherUpdate"})
        QVERIFY2(host::isRegistered(QString::fromLatin1(name)), name);
    QVERIFY(dynamic_cast<ledger::ui::WindowedNotation*>(host::createObject(QStringLiteral("LYNotation.Notation")).get()));
    QVERIFY(host::newMessageService());
    QVERIFY(host::newValueDictionary());
    QCOMPARE(host::callLibraryFunction(QStringLiteral("lyappsvr.dll"), QStringLiteral("CanChangeMtsServer")), Variant(int32_t(1)));
}

void TestSessionGui::loginDialog() {
    Driver d;
    d.then([](QWidget* w) {
         QCOMPARE(w->windowTitle(), QStringLiteral("系统工具"));
         auto* combo = child<QComboBox>(w, "company");
         QCOMPARE(combo->count(), 2);
         QVERIFY(!child<QLabel>(w, "refusal")->isVisible());
         choose(w, QStringLiteral("pg"));
         QVERIFY(child<QLineEdit>(w, "password")->isEnabled());
         QCOMPARE(child<QLineEdit>(w, "server")->text(), QStringLiteral("db.example"));
         QVERIFY(child<QLineEdit>(w, "server")->isReadOnly());
         QCOMPARE(child<QLineEdit>(w, "password")->echoMode(), QLineEdit::Password);
         choose(w, QStringLiteral("demo"));
         QVERIFY(!child<QLineEdit>(w, "password")->isEnabled());  // an SQLite company has no password
         QVERIFY(!child<QLineEdit>(w, "server")->isEnabled());
         child<QLineEdit>(w, "userName")->setText(QStringLiteral("clerk"));
         Driver::press(okOf(w));
     })
        .then([](QWidget* w) {
            // Refused: the reason is shown, the choices stay, and the user tries again.
            auto* refusal = child<QLabel>(w, "refusal");
            QVERIFY(refusal->isVisible());
            QVERIFY2(refusal->text().contains(QStringLiteral("not an administrator")), qPrintable(refusal->text()));
            QCOMPARE(child<QComboBox>(w, "company")->currentData().toString(), QStringLiteral("demo"));
            QCOMPARE(child<QLineEdit>(w, "userName")->text(), QStringLiteral("clerk"));
            child<QLineEdit>(w, "userName")->setText(QStringLiteral("boss"));
            Driver::press(okOf(w));
        });
    host::ObjectRef login = host::createObject(QStringLiteral("LYLogin.clsLogin"));
    Variant canChange(false);
    const Variant ok = host::call(login, QStringLiteral("login"),
                                  {Arg::byVal(QStringLiteral("super")), Arg::byVal(QStringLiteral("系统工具")), Arg::byRef(canChange)});
    QVERIFY(d.finished());
    QCOMPARE(ok, Variant(true));
    const QString props = host::get(login, QStringLiteral("PropsString")).toText();
    QCOMPARE(props.section(QLatin1Char('{'), 1).section(QLatin1Char('}'), 0, 0), company_);
    QCOMPARE(host::get(login, QStringLiteral("UserName")), Variant(QStringLiteral("boss")));
    QCOMPARE(host::get(login, QStringLiteral("AcctName")), Variant(QStringLiteral("演示公司")));
}

void TestSessionGui::loginDialogServerField_data() {
    QTest::addColumn<bool>("canChange");
    QTest::newRow("may change") << true;
    QTest::newRow("may not change") << false;
}

void TestSessionGui::loginDialogServerField() {
    QFETCH(bool, canChange);
    Driver d;
    bool readOnly = !canChange;
    d.then([&](QWidget* w) {
        choose(w, QStringLiteral("pg"));
        readOnly = child<QLineEdit>(w, "server")->isReadOnly();
        Driver::press(cancelOf(w));
    });
    ledger::Login login(ledger::ui::loginDialogFactory());
    QVERIFY(!login.login(QStringLiteral("super"), QStringLiteral("T"), canChange));
    QVERIFY(d.finished());
    QCOMPARE(readOnly, !canChange);
}

void TestSessionGui::loginDialogCancel() {
    const int before = fixture::count(company_, QStringLiteral("SELECT COUNT(*) FROM t_log"));
    Driver d;
    d.then([](QWidget* w) {
        child<QLineEdit>(w, "userName")->setText(QStringLiteral("boss"));
        Driver::press(cancelOf(w));
    });
    host::ObjectRef login = host::createObject(QStringLiteral("LYLogin.clsLogin"));
    QCOMPARE(host::call(login, QStringLiteral("login"), {Arg::byVal(QStringLiteral("super")), Arg::byVal(QStringLiteral("T")), Arg::byVal(false)}),
             Variant(false));
    QVERIFY(d.finished());
    QVERIFY(host::get(login, QStringLiteral("PropsString")).toText().isEmpty());
    QCOMPARE(fixture::count(company_, QStringLiteral("SELECT COUNT(*) FROM t_log")), before);
}

void TestSessionGui::notationDialog() {
    const QString text = QStringLiteral("2024.3 记 - 1 成功反过账\r\n2024.3 记 - 2 成功反过账\r\n");
    const QString saved = dir_.filePath(QStringLiteral("report.txt"));
    Driver d;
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
         QString expected = text.left(20);
         expected.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
         QCOMPARE(view->toPlainText(), expected);
         auto* note = child<QLabel>(w, "note");
         QVERIFY(note->isVisible());
         QVERIFY2(note->text().contains(QString::number(text.size())) && note->text().contains(QStringLiteral("20")),
                  qPrintable(note->text()));
         qobject_cast<QAbstractButton*>(child<QPushButton>(w, "copy"))->click();
         QCOMPARE(QGuiApplication::clipboard()->text(), text.left(20));
         Driver::press(child<QPushButton>(w, "saveAs"));
     })
        .then([&](QWidget* w) {
            auto* fd = qobject_cast<QFileDialog*>(w);
            QVERIFY(fd);
            fd->selectFile(saved);
            QMetaObject::invokeMethod(fd, "accept", Qt::QueuedConnection);
            QTimer::singleShot(200, notation, [&] { Driver::press(child<QPushButton>(notation, "close")); });
        });
    host::ObjectRef n = host::createObject(QStringLiteral("LYNotation.Notation"));
    host::put(n, QStringLiteral("MaxBuf"), int32_t(20));
    host::put(n, QStringLiteral("Text"), text);
    host::call(n, QStringLiteral("ShowDialog"), {Arg::byVal(QStringLiteral("凭证反过账结果"))});
    QVERIFY(d.finished());
    QFile f(saved);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(f.readAll()), text.left(20));  // UTF-8, line ends as they were
}

void TestSessionGui::notationDialogUncut() {
    const QString text = QStringLiteral("成功反过账的凭证共 1 张\r\n\r\n\r\n");
    Driver d;
    QString shown;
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
    QVERIFY(dialog.saveTo(dir_.filePath(QStringLiteral("whole.txt"))));
    QFile f(dir_.filePath(QStringLiteral("whole.txt")));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), text.toUtf8());
    QString error;
    QVERIFY(!dialog.saveTo(dir_.filePath(QStringLiteral("no-folder/x.txt")), &error));
    QVERIFY(!error.isEmpty());
}

void TestSessionGui::messageService_data() {
    QTest::addColumn<int>("button");
    QTest::addColumn<bool>("answer");
    QTest::newRow("yes") << int(QMessageBox::Yes) << true;
    QTest::newRow("no") << int(QMessageBox::No) << false;
    QTest::newRow("closed") << -1 << false;
}

void TestSessionGui::messageService() {
    QFETCH(int, button);
    QFETCH(bool, answer);
    Driver d;
    QString asked;
    d.then([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        QVERIFY(box);
        asked = box->text();
        if (button < 0) QMetaObject::invokeMethod(box, "close", Qt::QueuedConnection);
        else Driver::press(box->button(QMessageBox::StandardButton(button)));
    });
    const host::ObjectRef ms = host::newMessageService();
    Variant flag(true);
    const Variant result = host::call(ms, QStringLiteral("AskQuestion"),
                                      {Arg::byVal(QStringLiteral("确定要将当前显示的所有本期已过账的凭证进行反过账吗？")), Arg::byRef(flag)});
    QVERIFY(d.finished());
    QCOMPARE(asked, QStringLiteral("确定要将当前显示的所有本期已过账的凭证进行反过账吗？"));
    QCOMPARE(result, Variant(answer));
}

void TestSessionGui::messageServiceInfoAndError() {
    Driver d;
    QMessageBox::Icon infoIcon = QMessageBox::NoIcon, errorIcon = QMessageBox::NoIcon;
    QString infoText, errorText;
    d.then([&](QWidget* w) {
         auto* box = qobject_cast<QMessageBox*>(w);
         infoIcon = box->icon();
         infoText = box->text();
         Driver::press(box->button(QMessageBox::Ok));
     })
        .then([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            errorIcon = box->icon();
            errorText = box->text() + QLatin1Char('|') + box->informativeText();
            Driver::press(box->button(QMessageBox::Ok));
        });
    const host::ObjectRef ms = host::newMessageService();
    host::call(ms, QStringLiteral("ShowInfo"), {Arg::byVal(QStringLiteral("没有本期已过账的凭证!"))});
    host::Failure f;
    f.number = 16390;
    f.description = QStringLiteral("当前使用的功能与其他用户有冲突,目前无法使用!");
    f.source = QStringLiteral("TaskGate.Request");
    host::setCurrentFailure(f);
    host::call(ms, QStringLiteral("ShowError"));
    host::clearFailure();
    QVERIFY(d.finished());
    QCOMPARE(infoIcon, QMessageBox::Information);
    QCOMPARE(infoText, QStringLiteral("没有本期已过账的凭证!"));
    QCOMPARE(errorIcon, QMessageBox::Critical);
    QVERIFY2(errorText.contains(QStringLiteral("16390")) && errorText.contains(f.description), qPrintable(errorText));
}

QTEST_MAIN(TestSessionGui)
#include "tst_session_gui.moc"
