// Every text of the windows a user meets, under each of the ledger's three
// languages: the ledger's login dialog and its refusals, the run's question,
// its messages and report dialog (with the report itself), and the
// log-clearing dialog with its confirmation. The captions the tool fixes in
// simplified Chinese (the log-clearing dialog's own texts) stay as they are in
// every language; every other text, Qt's standard buttons included, is in the
// language in force.

#include "host/components.h"
#include "host/failure.h"
#include "host/object.h"
#include "host/recordset.h"
#include "language/mdlLanguage.h"
#include "ledger/login.h"
#include "ledger/register.h"
#include "ledger/ui/logindialog.h"
#include "ledger/ui/notationdialog.h"
#include "ledger/ui/translations.h"
#include "logclear/FrmClearLog.h"
#include "unpost/UnpostReport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCalendarWidget>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <functional>

namespace {

// The texts a user reads in a window: its title, its labels and its buttons,
// in the order found; hidden and empty ones left out.
QStringList textsOf(QWidget* w) {
    // Collects from the widget and all its descendants, so labels and buttons inside group boxes
    // or button boxes count as well.
    QStringList out;
    if (!w->windowTitle().isEmpty()) out << w->windowTitle();
    // Tests isHidden rather than isVisible because some dialogs are read without ever being shown.
    // Their children are then not visible, but only those hidden on purpose count as hidden.
    for (QLabel* l : w->findChildren<QLabel*>())
        if (!l->isHidden() && !l->text().isEmpty()) out << l->text();
    for (QAbstractButton* b : w->findChildren<QAbstractButton*>())
        if (!b->isHidden() && !b->text().isEmpty()) out << b->text();
    // Sorting makes the result independent of the order of the child widgets. Expected lists
    // therefore go through sorted() before a comparison, and repeated texts stay repeated.
    out.sort();
    return out;
}

// Opens a modal window through `open` and returns its texts, closing it again.
QStringList textsOfModal(const std::function<void()>& open) {
    QStringList texts;
    // The timer has to be set before open() is called, because open() blocks in the modal window's
    // own event loop, and that loop is what fires the timer. If no modal window is up by then, the
    // list stays empty and the caller's comparison fails.
    QTimer::singleShot(0, [&texts] {
        QWidget* w = QApplication::activeModalWidget();
        if (!w) return;
        texts = textsOf(w);
        // A message box is ended with the Cancel code whatever buttons it has, so even a box with
        // nothing but OK closes. Other windows are rejected, which takes the active modal window
        // to be a QDialog.
        if (auto* box = qobject_cast<QMessageBox*>(w))
            box->done(QMessageBox::Cancel);
        else
            static_cast<QDialog*>(w)->reject();
    });
    open();
    return texts;
}

// Takes its list by value, so the caller's own list keeps its order.
QStringList sorted(QStringList l) {
    l.sort();
    return l;
}

// Builds the report from triples of voucher id, error code and voucher number. The columns are
// added in the order in which appendRow gives the values, and the two lists have to stay in step.
QString reportOf(const QList<std::array<int32_t, 3>>& rows) {
    host::MemoryRecordSet rs;
    for (const char* name : {"FVoucherID", "FErrCode", "FGroupID", "FYear", "FPeriod", "FNumber"})
        rs.addColumn(QString::fromLatin1(name));
    // Group 1, year 2026 and period 12 are the same for every row, so {2, 1, 2} is voucher id 2
    // with error code 1 and is headed "2026.12 GJ - 2" in the report.
    for (const auto& r : rows)
        rs.appendRow({host::Variant(r[0]), host::Variant(r[1]), host::Variant(int32_t(1)), host::Variant(int32_t(2026)),
                      host::Variant(int32_t(12)), host::Variant(r[2])});
    // The group's name is looked up through a callback; this one answers GJ for any group.
    return unpost::BuildUnpostReport(rs, [](const QString&) { return QStringLiteral("GJ"); });
}

}  // namespace

// Each test calls use() before it builds a window or asks for a text. The temporary folder
// supplies paths for account catalogs, and no catalog is written into it here.
class TestLanguageWindows : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

    // Switches the whole process to one language. The variable is set first, then the held
    // language and loader are dropped so that the next text detects anew, and then the
    // translations for the windows are installed. Leaving out the reset would keep the previous
    // row's language for translated texts.
    void use(const QString& code) {
        qputenv("LEDGER_LANGUAGE", code.toLatin1());
        mdlLanguage::ResetForTesting();
        ledger::ui::installTranslations(code);
    }

private slots:
    void initTestCase() {
        // A skip in initTestCase skips the test functions of the whole class, not just this step.
        if (qEnvironmentVariable("GLTOOL_BIN_DIR").isEmpty()) QSKIP("GLTOOL_BIN_DIR not set: no translation files");
        // Has to come before the tests, as emptyCatalog creates its login component by class name.
        ledger::registerWindowedComponents();
    }
    void cleanupTestCase() { use(QStringLiteral("en")); }

    // One row per language, its values streamed in the order of the columns. The lists are written
    // in reading order and sorted only when compared. In the confirm column the title and the
    // question are the same in all three rows, and only the two buttons change.
    void windows_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QStringList>("login");
        QTest::addColumn<QStringList>("question");
        QTest::addColumn<QStringList>("info");
        QTest::addColumn<QStringList>("error");
        QTest::addColumn<QStringList>("notation");
        QTest::addColumn<QString>("report");
        QTest::addColumn<QStringList>("confirm");
        QTest::addColumn<QString>("refusal");

        // In simplified Chinese the texts equal the keys passed to tr() in windows(), down to the
        // ASCII '!' and ','.
        QTest::newRow("chs")
            << "chs" << QStringList{u"账套(&C)："_qs,   u"用户名(&U)："_qs, u"密码(&P)："_qs,
                                    u"服务器(&S)："_qs, u"登录"_qs,         u"取消"_qs}
            << QStringList{u"确定要将当前显示的所有本期已过账的凭证进行反过账吗？"_qs, u"是(&Y)"_qs, u"否(&N)"_qs}
            << QStringList{u"没有本期已过账的凭证!"_qs, u"确定"_qs}
            << QStringList{u"错误 16390：当前使用的功能与其他用户有冲突,目前无法使用!"_qs, u"确定"_qs}
            << QStringList{u"凭证反过账结果"_qs, u"文本共有 900 个字符，只显示了前 3 个。"_qs, u"复制(&C)"_qs,
                           u"另存为(&S)…"_qs, u"关闭"_qs}
            << u"2026.12 GJ - 1 成功反过账\r\n----------------------------------------\r\n成功反过账的凭证共 1 "
               u"张\r\n\r\n\r\n"
               u"2026.12 GJ - 2 已进行核销处理\r\n----------------------------------------\r\n已进行核销处理的凭证共 1 张,不能反过账\r\n\r\n\r\n"_qs
            << QStringList{u"岚曜提示"_qs, u"清除日志前，请先在上机日志模块中引出备份！确定清除吗？"_qs, u"确定"_qs,
                           u"取消"_qs}
            << u"请从账套目录中选择一个账套。"_qs;
        // Translations need not keep the punctuation of their key: the ASCII '!' of the
        // information text becomes a full-width one here, while the second report section keeps
        // its ASCII comma.
        QTest::newRow("cht")
            << "cht"
            << QStringList{u"帳套(&C)："_qs, u"使用者名稱(&U)："_qs, u"密碼(&P)："_qs, u"伺服器(&S)："_qs, u"登入"_qs,
                           u"取消"_qs}
            << QStringList{u"確定要將目前顯示的所有本期已過帳傳票取消過帳嗎？"_qs, u"是(&Y)"_qs, u"否(&N)"_qs}
            << QStringList{u"本期沒有已過帳的傳票！"_qs, u"確定"_qs}
            << QStringList{u"錯誤 16390：目前使用的功能與其他使用者衝突，暫時無法使用！"_qs, u"確定"_qs}
            << QStringList{u"傳票取消過帳結果"_qs, u"文字共有 900 個字元，僅顯示前 3 個。"_qs, u"複製(&C)"_qs,
                           u"另存新檔(&S)…"_qs, u"關閉"_qs}
            << u"2026.12 GJ - 1 已取消過帳\r\n----------------------------------------\r\n已取消過帳的傳票共 1 "
               u"張\r\n\r\n\r\n"
               u"2026.12 GJ - 2 已核銷\r\n----------------------------------------\r\n已核銷的傳票共 1 張,無法取消過帳\r\n\r\n\r\n"_qs
            << QStringList{u"岚曜提示"_qs, u"清除日志前，请先在上机日志模块中引出备份！确定清除吗？"_qs, u"確定"_qs,
                           u"取消"_qs}
            << u"請從帳套目錄中選擇一個帳套。"_qs;
        // The order of words changes with the language too. The count stands before the measure
        // word in the Chinese reports but in the middle of "Unposted vouchers: 1 in total", so
        // number and text cannot simply be joined in one fixed order.
        QTest::newRow("en")
            << "en" << QStringList{u"&Company:"_qs, u"&User name:"_qs, u"&Password:"_qs,
                                   u"&Server:"_qs,  u"Log in"_qs,      u"Cancel"_qs}
            << QStringList{u"Are you sure you want to unpost all posted vouchers of the current period shown?"_qs,
                           u"&Yes"_qs, u"&No"_qs}
            << QStringList{u"There are no posted vouchers in the current period."_qs, u"OK"_qs}
            << QStringList{u"Error 16390: This function is in use by another user and cannot be used right now."_qs,
                           u"OK"_qs}
            << QStringList{u"Unposting Results"_qs, u"The text has 900 characters; only the first 3 are shown."_qs,
                           u"&Copy"_qs, u"&Save as…"_qs, u"Close"_qs}
            << u"2026.12 GJ - 1 Unposted\r\n----------------------------------------\r\nUnposted vouchers: 1 in "
               u"total\r\n\r\n\r\n"
               u"2026.12 GJ - 2 Written off\r\n----------------------------------------\r\nWritten off vouchers: 1 in total, cannot be unposted\r\n\r\n\r\n"_qs
            << QStringList{u"岚曜提示"_qs, u"清除日志前，请先在上机日志模块中引出备份！确定清除吗？"_qs, u"OK"_qs,
                           u"Cancel"_qs}
            << u"Choose a company of the account catalog."_qs;
    }
    void windows() {
        QFETCH(QString, code);
        QFETCH(QStringList, login);
        QFETCH(QStringList, question);
        QFETCH(QStringList, info);
        QFETCH(QStringList, error);
        QFETCH(QStringList, notation);
        QFETCH(QString, report);
        QFETCH(QStringList, confirm);
        QFETCH(QString, refusal);
        // Comes before the first dialog and the first tr() below, so that both start out in the
        // row's language.
        use(code);
        // Takes the simplified text as the lookup key and, like fromUtf16 without a length, needs
        // it to end in a null character. Within this function the name hides QObject::tr.
        const auto tr = [](const char16_t* chs) { return mdlLanguage::TranslateText(QString::fromUtf16(chs)); };

        {
            // Read without being shown; the label for refusals is not among the expected texts.
            ledger::ui::LoginDialog dialog;
            QCOMPARE(textsOf(&dialog), sorted(login));
        }
        {
            // The login's own refusals, shown in its dialog: a company the catalog lacks.
            qputenv("LEDGER_ACCOUNTS", QFile::encodeName(dir_.filePath(u"none.ini"_qs)));
            ledger::Login login;
            ledger::LoginAttempt attempt;
            attempt.accountId = u"missing"_qs;
            attempt.userName = u"administrator"_qs;
            QCOMPARE(login.attempt(u"super"_qs, attempt, false), refusal);
        }
        // One text checked on its own, so that a fault in the translation itself shows apart from
        // the windows that use it.
        QCOMPARE(tr(u"系统工具"), code == u"en"    ? u"System Tools"_qs
                                  : code == u"cht" ? u"系統工具"_qs
                                                   : u"系统工具"_qs);

        const auto messages = host::newMessageService();
        QStringList seen = textsOfModal([&] {
            host::Variant flag(true);
            messages->AskQuestion(tr(u"确定要将当前显示的所有本期已过账的凭证进行反过账吗？"), flag);
        });
        seen.removeAll(QGuiApplication::applicationDisplayName());  // the program's name as the boxes' title
        QCOMPARE(seen, sorted(question));
        seen = textsOfModal([&] { messages->ShowInfo(tr(u"没有本期已过账的凭证!")); });
        seen.removeAll(QGuiApplication::applicationDisplayName());
        QCOMPARE(seen, sorted(info));
        // Only the description is translated here. The message service puts the number and its
        // wording in front, so 16390 appears as "Error 16390: " in English and "错误 16390：" in
        // simplified Chinese.
        seen = textsOfModal([&] {
            host::Failure f;
            f.number = 16390;
            f.description = tr(u"当前使用的功能与其他用户有冲突,目前无法使用!");
            messages->ShowError(f, {});
        });
        seen.removeAll(QGuiApplication::applicationDisplayName());
        QCOMPARE(seen, sorted(error));

        {
            // The notice names two counts: 900 is the total passed as the last argument, and 3 is
            // the length of "abc", the text really given to the dialog.
            ledger::ui::NotationDialog dialog(tr(u"凭证反过账结果"), u"abc"_qs, true, 900);
            QCOMPARE(textsOf(&dialog), sorted(notation));
        }
        // Voucher 1 has code 0 and lands in the unposted section; voucher 2 has code 1 and lands
        // in the written-off section. Each section closes with its own count of 1.
        QCOMPARE(reportOf({{1, 0, 1}, {2, 1, 2}}), report);

        // The log-clearing dialog keeps its own texts in every language; its
        // confirmation's buttons are Qt's.
        {
            logclear::FrmClearLog dialog;
            QCOMPARE(textsOf(&dialog),
                     sorted({u"清除日志"_qs, u"所有时段"_qs, u"从"_qs, u"到"_qs, u"确定"_qs, u"取消"_qs}));
            // The click does not return until the confirmation closes, and textsOfModal answers
            // that with Cancel. The box's title is one of the expected texts here, so nothing is
            // removed from the list first.
            QCOMPARE(textsOfModal([&] { dialog.cmdOK->click(); }), sorted(confirm));
        }
    }

    // The login over an empty account catalog says how to make a company,
    // with a command that can be copied from the dialog, in every language;
    // Log in stays disabled.
    void emptyCatalog_data() {
        // The second column is a fragment that the notice has to contain, not the whole notice.
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("says");
        QTest::newRow("chs") << "chs" << u"用 gltool-cli 建立一个账套"_qs;
        QTest::newRow("cht") << "cht" << u"用 gltool-cli 建立一個帳套"_qs;
        QTest::newRow("en") << "en" << u"Make one with gltool-cli"_qs;
    }
    void emptyCatalog() {
        QFETCH(QString, code);
        QFETCH(QString, says);
        use(code);
        qputenv("LEDGER_ACCOUNTS", QFile::encodeName(dir_.filePath(u"empty.ini"_qs)));
        QString refusal;
        // These start at the values that fail the checks below, so a dialog that never appears
        // cannot pass for a correct one.
        bool canLogIn = true;
        bool selectable = false;
        // Queued before the login call, which blocks while its dialog is open; the dialog is then
        // inspected and rejected from within that call.
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog) return;
            // Found by its object name. The dialog is on screen at this point, so isVisible tells
            // whether the user really sees the notice.
            if (auto* label = dialog->findChild<QLabel*>(u"refusal"_qs)) {
                refusal = label->isVisible() ? label->text() : QString();
                selectable = label->textInteractionFlags() & Qt::TextSelectableByMouse;
            }
            if (auto* buttons = dialog->findChild<QDialogButtonBox*>())
                canLogIn = buttons->button(QDialogButtonBox::Ok)->isEnabled();
            dialog->reject();
        });
        const host::ObjectRef login = host::createObject(u"LYLogin.clsLogin"_qs);
        // Rejecting the dialog makes the login return false, which also shows that the call came
        // back.
        QCOMPARE(host::call(login, u"login"_qs,
                            {host::Arg::byVal(u"super"_qs), host::Arg::byVal(u"T"_qs), host::Arg::byVal(false)}),
                 host::Variant(false));
        QVERIFY2(refusal.contains(says), qPrintable(refusal));
        // The command has to stand on a line of its own, indented by four spaces, with exactly one
        // argument free of blanks between "demo" and "--register".
        QVERIFY2(QRegularExpression(u"\\n    gltool-cli demo \\S+ --register\\n"_qs).match(refusal).hasMatch(),
                 qPrintable(refusal));
        QVERIFY(refusal.contains(dir_.filePath(u"empty.ini"_qs)));
        QVERIFY(selectable);
        QVERIFY(!canLogIn);
    }

    // Qt's own widgets follow the language through the application's default
    // locale: the calendar popup of the log dialog's date pickers names its
    // months and days in it.
    void locale_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("name");  // empty: any English locale
        QTest::addColumn<QString>("september");
        QTest::addColumn<QString>("monday");
        QTest::addColumn<QString>("folder");  // the file dialog's type of a folder
        QTest::newRow("chs") << "chs"
                             << "zh_CN" << u"九月"_qs << u"周一"_qs << u"文件夹"_qs;
        QTest::newRow("cht") << "cht"
                             << "zh_TW" << u"9月"_qs << u"週一"_qs << u"資料夾"_qs;
        QTest::newRow("en") << "en" << QString() << u"September"_qs << u"Mon"_qs << u"Folder"_qs;
    }
    void locale() {
        QFETCH(QString, code);
        QFETCH(QString, name);
        QFETCH(QString, september);
        QFETCH(QString, monday);
        QFETCH(QString, folder);
        use(code);
        // Looks the text up under the context of a Qt class, so it is answered by Qt's own
        // translations and not by those of the program.
        QCOMPARE(QCoreApplication::translate("QAbstractFileIconProvider", "Folder"), folder);
        // A default-constructed QLocale is the application's default locale. English is compared
        // by language alone, so any region will do.
        if (name.isEmpty())
            QCOMPARE(QLocale().language(), QLocale::English);
        else
            QCOMPARE(QLocale().name(), name);
        logclear::FrmClearLog dialog;
        const QList<QDateEdit*> pickers = dialog.findChildren<QDateEdit*>();
        // Without this the loop could run zero times and the test would pass with nothing checked.
        QVERIFY(!pickers.isEmpty());
        for (QDateEdit* picker : pickers) {
            // Qt returns a null pointer here for a date edit that has no calendar popup enabled,
            // hence the check that follows.
            QCalendarWidget* calendar = picker->calendarWidget();
            QVERIFY(calendar);
            QCOMPARE(calendar->locale().standaloneMonthName(9), september);
            // Qt numbers the days of the week from 1 for Monday to 7 for Sunday.
            QCOMPARE(calendar->locale().dayName(1, QLocale::ShortFormat), monday);
        }
    }
};

// Creates a full QApplication, which the widgets and modal loops above need.
QTEST_MAIN(TestLanguageWindows)
#include "tst_language_windows.moc"
