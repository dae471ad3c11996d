// The run's question in the progress window, offscreen, with the ledger's real
// components on a demo company (SQLite file or PostgreSQL database, the backend
// a data row), in each language and for both periods: the question's own text,
// then one line with the company, the period and what the run will de-post and
// keep, checked against the company's vouchers counted here. What the line
// needs is read on the window's worker, while the window is up and no lock is
// held; a declined question leaves the lock free and the company as it was; a
// confirmed one takes exactly what its line named.

#include "host/components.h"
#include "host/database.h"
#include "host/object.h"
#include "language/mdlLanguage.h"
#include "ledger/demo.h"
#include "ledger/register.h"
#include "ledger/schema.h"
#include "ledger/session.h"
#include "ledger/tasklock.h"
#include "ledger/voucherupdate.h"
#include "login/Application.h"
#include "login/MMTS.h"
#include "tests/support/backends.h"
#include "tests/support/pgtest.h"
#include "unpost/FrmProcess.h"
#include "unpost/UnpostRun.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <functional>

using namespace Qt::StringLiterals;

namespace {

const QString kCompany = u"华南贸易"_qs;

// What the message component saw of the run.
struct Asked {
    QStringList questions;
    QStringList errors;
    bool windowUp = false;  // the progress window was on the screen under the question
    bool lockFree = false;  // nobody held the function lock while the question was open
    bool answer = false;
    std::function<bool()> lockIsFree;
};
Asked g_asked;

class RecordingMessages : public host::MessageService {
public:
    bool AskQuestion(const QString& question, host::Variant&) override {
        g_asked.questions << question;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<frmProcess*>(w) && w->isVisible()) g_asked.windowUp = true;
        g_asked.lockFree = g_asked.lockIsFree && g_asked.lockIsFree();
        return g_asked.answer;
    }
    void ShowInfo(const QString&) override {}
    void ShowError(const host::Failure& f, const std::vector<host::Variant>&) override {
        g_asked.errors << QStringLiteral("%1 %2").arg(f.number).arg(f.description);
    }
};

// The result dialog takes the report and closes.
class QuietNotation : public host::Dispatch {
public:
    QuietNotation() {
        addField(QStringLiteral("MaxBuf"), &maxBuf_);
        addField(QStringLiteral("Text"), &text_);
        addMethod(QStringLiteral("ShowDialog"), [](host::Args&) { return host::Variant(); });
    }

private:
    host::Variant maxBuf_, text_;
};

// The ledger's voucher update, noting on which thread its members are called.
QList<QThread*> g_countThreads;
class ThreadNoting : public host::Object {
public:
    host::Variant invoke(const QString& name, host::CallKind kind, host::Args& args) override {
        if (name.compare(QLatin1String("CountByFilter"), Qt::CaseInsensitive) == 0)
            g_countThreads << QThread::currentThread();
        return inner_.invoke(name, kind, args);
    }

private:
    ledger::VoucherUpdate inner_;
};

// The question's text in each language, as the user reads it.
QString questionText(const QString& language, bool adjust) {
    if (language == QLatin1String("en"))
        return adjust ? u"Are you sure you want to unpost all posted adjusting-period vouchers shown?"_qs
                      : u"Are you sure you want to unpost all posted vouchers of the current period shown?"_qs;
    if (language == QLatin1String("cht"))
        return adjust ? u"確定要將目前顯示的所有調整期已過帳傳票取消過帳嗎？"_qs
                      : u"確定要將目前顯示的所有本期已過帳傳票取消過帳嗎？"_qs;
    return adjust ? u"确定要将当前显示的所有调整期已过账的凭证进行反过账吗？"_qs
                  : u"确定要将当前显示的所有本期已过账的凭证进行反过账吗？"_qs;
}

// The line under it, made here from the counts the test took itself.
QString scopeLine(const QString& language, bool adjust, int year, int period, qint64 dePost, qint64 kept) {
    const QString y = QString::number(year), p = QString::number(period);
    const QString n = QString::number(dePost), m = QString::number(kept);
    if (language == QLatin1String("en"))
        return u"Company: %1; %2; %3 vouchers to unpost, %4 kept (written off)"_qs.arg(
            kCompany, adjust ? y + u", adjusting period"_qs : y + u", period "_qs + p, n, m);
    if (language == QLatin1String("cht"))
        return u"公司：%1；%2；將取消過帳 %3 張傳票，保留 %4 張（已核銷）"_qs.arg(
            kCompany, adjust ? y + u"年調整期"_qs : y + u"年第"_qs + p + u"期"_qs, n, m);
    return u"公司：%1；%2；将反过账 %3 张凭证，保留 %4 张（已核销）"_qs.arg(
        kCompany, adjust ? y + u"年调整期"_qs : y + u"年第"_qs + p + u"期"_qs, n, m);
}

qint64 number(host::Connection& c, const QString& sql) {
    auto rs = c.execute(sql);
    const qint64 n = rs->eof() ? 0 : qint64(rs->value(0).toDouble());
    rs->close();
    return n;
}

QString text(host::Connection& c, const QString& sql) {
    QString out;
    auto rs = c.execute(sql);
    for (; !rs->eof(); rs->moveNext()) {
        for (int i = 0; i < rs->fieldCount(); ++i) out += rs->value(i).debugText() + u' ';
        out += u'\n';
    }
    rs->close();
    return out;
}

}  // namespace

class TestFrmProcessQuestion : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QWidget* owner_ = nullptr;
    QString cs_;
    int made_ = 0;

    // A fresh demo company on `backend`, published for this process.
    void useCompany(const QString& backend) {
        ledger::DemoOptions o;
        o.vouchers = 400;
        o.seed = 11;
        o.year = 2026;
        o.period = 11;
        o.logEntries = 20;
        if (backend == testbackends::kPostgresql) {
            cs_ = pgtest::freshDatabase();
            auto c = host::Connection::open(cs_);
            ledger::fillDemoCompany(*c, o);
        } else {
            const QString path = dir_.filePath(QStringLiteral("company%1.db").arg(++made_));
            ledger::createDemoCompany(path, o);
            cs_ = ledger::sqliteConnectionString(path);
        }
        ledger::Session s;
        s.connectionString = cs_;
        s.userName = QStringLiteral("administrator");
        s.userId = 1;
        s.acctId = QStringLiteral("south");
        s.acctName = kCompany;
        s.subId = QStringLiteral("GL");
        s.setupType = QStringLiteral("Standard");
        const QString props = ledger::makePropsString(s);
        Application::g_strPropsString() = props;
        Application::g_strConnString() = cs_;
        Application::AttachCommandLineSession(props);
        const QString cs = cs_;
        g_asked.lockIsFree = [cs] {
            ledger::TaskLock other(cs);
            return other.acquire(QStringLiteral("Gl0407"), QStringLiteral("elsewhere"), 2026, 11) > 0;
        };
    }

    // The ledger's current year and period and the selection's vouchers without
    // and with a written-off entry, read here in plain SQL.
    struct Expected {
        int year = 0, period = 0;
        qint64 dePost = 0, kept = 0;
    };
    Expected expected(bool adjust) {
        auto c = host::Connection::open(cs_);
        Expected e;
        e.year = int(number(*c, u"SELECT CAST(FValue AS INTEGER) FROM t_SystemProfile WHERE FKey='CurrentYear'"_qs));
        e.period =
            int(number(*c, u"SELECT CAST(FValue AS INTEGER) FROM t_SystemProfile WHERE FKey='CurrentPeriod'"_qs));
        const QString where = u"v.FPosted=1 AND v.FYear=%1 AND "_qs.arg(e.year) +
                              (adjust ? u"v.FAdjust=1"_qs : u"v.FAdjust=0 AND v.FPeriod=%1"_qs.arg(e.period));
        const QString writtenOff =
            u"EXISTS (SELECT 1 FROM t_VoucherEntry e WHERE e.FVoucherID=v.FVoucherID AND "
            u"e.FWrittenOff=1)"_qs;
        e.kept = number(*c, u"SELECT COUNT(*) FROM t_Voucher v WHERE %1 AND %2"_qs.arg(where, writtenOff));
        e.dePost = number(*c, u"SELECT COUNT(*) FROM t_Voucher v WHERE %1 AND NOT %2"_qs.arg(where, writtenOff));
        return e;
    }

    // Everything a run would change: the postings, the balances, the log.
    QString state() {
        auto c = host::Connection::open(cs_);
        return text(*c, u"SELECT FVoucherID, FPosted, FPosterID FROM t_Voucher ORDER BY FVoucherID"_qs) +
               text(*c,
                    u"SELECT FAccountID, FYear, FPeriod, FAdjust, FDebit, FCredit FROM t_Balance ORDER BY FAccountID, "
                    u"FYear, FPeriod, FAdjust"_qs) +
               text(*c, u"SELECT COUNT(*) FROM t_log"_qs);
    }

    static void setLanguage(const QString& language) {
        qputenv("LEDGER_LANGUAGE", language.toUtf8());
        mdlLanguage::ResetForTesting();
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        ledger::registerConsoleComponents();
        host::setMessageServiceFactory([] { return std::make_shared<RecordingMessages>(); });
        host::registerClass(QStringLiteral("LYNotation.Notation"), [] { return std::make_shared<QuietNotation>(); });
        host::registerClass(QStringLiteral("WQNGLVoucher.VoucherUpdate"),
                            [] { return std::make_shared<ThreadNoting>(); });
        const QString bin = qEnvironmentVariable("GLTOOL_BIN_DIR");
        if (!bin.isEmpty()) frmProcess::setClipFolderForTesting(bin);
        owner_ = new QWidget;
        owner_->setWindowTitle(QStringLiteral("工具"));
        owner_->setGeometry(200, 150, 305, 135);
        owner_->show();
        QVERIFY(QTest::qWaitForWindowExposed(owner_));
    }
    void cleanupTestCase() { delete owner_; }
    void init() {
        g_asked = Asked{};
        g_countThreads.clear();
        unpost::ResetForTesting();
    }
    void cleanup() {
        MMTS::ResetForTesting();
        setLanguage(QStringLiteral("chs"));
    }

    void declined_data() {
        testbackends::addColumn();
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("adjust");
        for (const QString& b : testbackends::here())
            for (const char* language : {"chs", "cht", "en"})
                for (bool adjust : {false, true})
                    testbackends::newRow(b, QStringLiteral("%1, %2").arg(language, adjust ? "adjusting" : "current"))
                        << QString::fromLatin1(language) << adjust;
    }
    void declined() {
        GL_FETCH_BACKEND(backend);
        QFETCH(QString, language);
        QFETCH(bool, adjust);
        useCompany(backend);
        setLanguage(language);
        const Expected e = expected(adjust);
        QVERIFY(e.dePost > 0 && e.kept > 0);
        const QString before = state();

        unpost::runFromToolsWindow(owner_, adjust);

        QCOMPARE(g_asked.errors, QStringList());
        QCOMPARE(g_asked.questions.size(), 1);
        const QStringList lines = g_asked.questions[0].split(u'\n');
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0], questionText(language, adjust));
        QCOMPARE(lines[1], scopeLine(language, adjust, e.year, e.period, e.dePost, e.kept));
        QVERIFY(g_asked.windowUp);
        QVERIFY(g_asked.lockFree);
        // Counted as the window's work, off the thread that paints it.
        QCOMPARE(g_countThreads.size(), 1);
        QVERIFY(g_countThreads[0] != qApp->thread());
        // Declined: nothing changed, and the lock is free.
        QCOMPARE(state(), before);
        QVERIFY(g_asked.lockIsFree());
    }

    // Confirmed, the run takes what the line said: the vouchers it named as
    // de-posted lose their posting, those it named as kept keep it.
    void confirmed_data() {
        testbackends::addColumn();
        QTest::addColumn<bool>("adjust");
        for (const QString& b : testbackends::here()) {
            testbackends::newRow(b, QStringLiteral("current")) << false;
            testbackends::newRow(b, QStringLiteral("adjusting")) << true;
        }
    }
    void confirmed() {
        GL_FETCH_BACKEND(backend);
        QFETCH(bool, adjust);
        useCompany(backend);
        setLanguage(QStringLiteral("chs"));
        const Expected e = expected(adjust);
        auto c = host::Connection::open(cs_);
        const qint64 postedBefore = number(*c, u"SELECT COUNT(*) FROM t_Voucher WHERE FPosted=1"_qs);
        g_asked.answer = true;

        unpost::runFromToolsWindow(owner_, adjust);

        QCOMPARE(g_asked.errors, QStringList());
        QCOMPARE(g_asked.questions.size(), 1);
        QCOMPARE(g_asked.questions[0].section(u'\n', 1),
                 scopeLine(QStringLiteral("chs"), adjust, e.year, e.period, e.dePost, e.kept));
        const Expected after = expected(adjust);
        QCOMPARE(after.dePost, 0);
        QCOMPARE(after.kept, e.kept);
        QCOMPARE(number(*c, u"SELECT COUNT(*) FROM t_Voucher WHERE FPosted=1"_qs), postedBefore - e.dePost);
        QCOMPARE(ledger::checkInvariant(*c), QStringList());
    }
};

QTEST_MAIN(TestFrmProcessQuestion)
#include "tst_frmprocess_question.moc"
