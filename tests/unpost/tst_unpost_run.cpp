// The de-posting run against a real SQLite demo company and the ledger's data
// components, with a scripted message component, result dialog and login (whose
// function lock is the ledger's real one), each recording what it is asked.

#include "host/components.h"
#include "host/database.h"
#include "host/failure.h"
#include "host/object.h"
#include "host/process.h"
#include "language/mdlLanguage.h"
#include "ledger/demo.h"
#include "ledger/gldata.h"
#include "ledger/register.h"
#include "ledger/schema.h"
#include "ledger/session.h"
#include "ledger/tasklock.h"
#include "ledger/voucherupdate.h"
#include "login/Application.h"
#include "login/MMTS.h"
#include "unpost/UnpostReport.h"
#include "unpost/UnpostRun.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>

using host::Args;
using host::Variant;
using namespace Qt::StringLiterals;

namespace {

// Runs RunUnpostAll on a fresh demo company and compares the order of its outside effects with a
// list of expected events. The message component, result dialog, login, view and the wrappers
// around the ledger's components append a line to g_events when they are used, while the data
// changes and the function lock are real. Two hooks let a test act while the question or the
// result is open, for instance to probe the lock, move the period or raise an error. init()
// rebuilds the company, the login and these globals before each test. Expected questions have to
// be built before the run, since they count vouchers in the database that the run then changes.
QStringList g_events;
std::function<void()> g_onDialog;  // runs inside ShowDialog / ShowInfo
std::function<void()> g_onAsk;     // runs inside AskQuestion
bool g_answer = true;
QString g_dialogText;

// The answers come from g_answer and the hooks, so a test sets them before it starts the run.
class ScriptedMessages : public host::MessageService {
public:
    bool AskQuestion(const QString& question, Variant& flag) override {
        // The flag's text ends the event, which is why the expected questions end in "True". The
        // event is noted before the hook runs, so anything the hook causes comes after it in the
        // list.
        g_events << QStringLiteral("ask %1 %2").arg(question, flag.debugText());
        if (g_onAsk) g_onAsk();
        return g_answer;
    }
    void ShowInfo(const QString& text) override {
        g_events << QStringLiteral("info %1").arg(text);
        if (g_onDialog) g_onDialog();
    }
    void ShowError(const host::Failure& f, const std::vector<Variant>& extra) override {
        // The number of extra values is noted along with the failure; the expected errors here
        // carry none.
        g_events << QStringLiteral("error %1 %2 extra=%3").arg(f.number).arg(f.description).arg(extra.size());
    }
};

// The run fills MaxBuf and Text through the two fields, then calls ShowDialog. The event names the
// title and MaxBuf, while the long text goes to g_dialogText.
class ScriptedNotation : public host::Dispatch {
public:
    ScriptedNotation() {
        addField(QStringLiteral("MaxBuf"), &maxBuf_);
        addField(QStringLiteral("Text"), &text_);
        addMethod(QStringLiteral("ShowDialog"), [this](Args& a) {
            g_events << QStringLiteral("dialog %1 maxbuf=%2").arg(a.at(0).value().toText(), maxBuf_.debugText());
            g_dialogText = text_.toText();
            // Runs last, so a hook that raises still leaves the event and the text recorded, and
            // its failure goes to the caller as a failure of the dialog.
            if (g_onDialog) g_onDialog();
            return Variant();
        });
    }

private:
    Variant maxBuf_, text_;
};

// A collection that adds elements that are no objects (a number, an empty reference).
class WithNonObjects : public host::Object {
public:
    explicit WithNonObjects(host::ObjectRef inner) : inner_(std::move(inner)) {}
    Variant invoke(const QString& name, host::CallKind kind, Args& args) override {
        return inner_->invoke(name, kind, args);
    }
    std::vector<Variant> elements() override {
        // The number goes in front and the empty reference at the end, so code that walks the
        // groups has to pass over both to reach the real ones between and after them.
        std::vector<Variant> e = inner_->elements();
        e.insert(e.begin(), Variant(int32_t(5)));
        e.push_back(Variant(host::ObjectRef()));
        return e;
    }

private:
    host::ObjectRef inner_;
};

// Forwards every call to the ledger's component and notes its creation and the request.
class Recorder : public host::Object {
public:
    // Noting the creation shows which components a run made at all. steps() drops these lines
    // where their order does not matter.
    Recorder(QString tag, host::ObjectRef inner) : tag_(std::move(tag)), inner_(std::move(inner)) {
        g_events << QStringLiteral("create %1").arg(tag_);
    }
    Variant invoke(const QString& name, host::CallKind kind, Args& args) override {
        if (name.compare(QLatin1String("UnPostByFilter"), Qt::CaseInsensitive) == 0) {
            // The filter has to be a host::ValueDictionary, since its value is read through that
            // type.
            const auto filter = std::dynamic_pointer_cast<host::ValueDictionary>(args.at(1).value().toObject());
            g_events << QStringLiteral("request props=%1 filter=%2 third=%3 byref=%4")
                            .arg(args.at(0).value().toText() == Application::g_strPropsString() ? "same" : "other")
                            .arg(filter->GetValue(QStringLiteral("bAdjustVoucher"), Variant()).debugText())
                            .arg(args.at(2).value().debugText())
                            .arg(args.at(0).isByRef() && args.at(1).isByRef() && args.at(2).isByRef());
        }
        // The count takes two arguments, the properties and the filter, where the de-posting
        // request takes three.
        if (name.compare(QLatin1String("CountByFilter"), Qt::CaseInsensitive) == 0) {
            const auto filter = std::dynamic_pointer_cast<host::ValueDictionary>(args.at(1).value().toObject());
            g_events << QStringLiteral("count props=%1 filter=%2 byref=%3")
                            .arg(args.at(0).value().toText() == Application::g_strPropsString() ? "same" : "other")
                            .arg(filter->GetValue(QStringLiteral("bAdjustVoucher"), Variant()).debugText())
                            .arg(args.at(0).isByRef() && args.at(1).isByRef());
        }
        // The real group set is wrapped here, so the report's group names are found in every run
        // of these tests with the two odd elements present.
        if (name.compare(QLatin1String("VoucherGroupSet"), Qt::CaseInsensitive) == 0)
            return Variant(std::make_shared<WithNonObjects>(inner_->invoke(name, kind, args).toObject()));
        return inner_->invoke(name, kind, args);
    }
    std::vector<Variant> elements() override { return inner_->elements(); }

private:
    QString tag_;
    host::ObjectRef inner_;
};

// The published login: the session's properties and the ledger's real function lock.
class TestLogin : public host::Dispatch {
public:
    TestLogin(const ledger::Session& s, const QString& props) : lock_(s.connectionString) {
        // The inner lambda keeps its own copy of the string, so the properties stay valid after
        // the session passed to the constructor is gone.
        const auto text = [](const QString& v) { return [v](Args&) { return Variant(v); }; };
        addProperty(QStringLiteral("UserName"), text(s.userName));
        addProperty(QStringLiteral("PropsString"), text(props));
        addProperty(QStringLiteral("LogStatus"), [](Args&) { return Variant(int32_t(1)); });
        addProperty(QStringLiteral("AcctName"), text(s.acctName));
        addProperty(QStringLiteral("AcctID"), text(s.acctId));
        addProperty(QStringLiteral("SubID"), text(s.subId));
        addProperty(QStringLiteral("SetupType"), text(s.setupType));
        addProperty(QStringLiteral("AcctClosed"), [](Args&) { return Variant(false); });
        addMethod(QStringLiteral("taskexec"), [this](Args& a) {
            // The lock is keyed with arguments 1, 2, 4 and 5; of the others, argument 0 is noted
            // in the event. A handle above 0 means granted, and the caller hands it back to
            // CommitTask.
            const int32_t h = lock_.acquire(a.at(1).value().toText(), a.at(2).value().toText(),
                                            a.at(4).value().toInt32(), a.at(5).value().toInt32());
            g_events << QStringLiteral("lock %1 %2 %3.%4 args=%5 -> %6")
                            .arg(a.at(0).value().toInt32())
                            .arg(a.at(1).value().toText())
                            .arg(a.at(4).value().toInt32())
                            .arg(a.at(5).value().toInt32())
                            .arg(a.size())
                            .arg(h > 0 ? "granted" : "refused");
            return Variant(h);
        });
        addMethod(QStringLiteral("CommitTask"), [this](Args& a) {
            // Noted before the lock is let go, so an attempt to release shows up whatever the
            // result is.
            g_events << QStringLiteral("release");
            return Variant(lock_.release(a.at(0).value().toInt32()));
        });
    }

private:
    // A real lock on the company's database, so lockIsFree() can test it from outside through a
    // second TaskLock.
    ledger::TaskLock lock_;
};

class View : public unpost::UnpostRunView {
public:
    void setToolDescCaption(const QString& c) override { g_events << QStringLiteral("caption %1").arg(c); }
    void hideWindow() override { g_events << QStringLiteral("hide"); }
    bool questionReachesUser() const override { return reaches; }
    // Set to false, it plays a caller whose question nobody reads; questionReachingNobody uses
    // this.
    bool reaches = true;
};

const QString QCurrent = QStringLiteral("确定要将当前显示的所有本期已过账的凭证进行反过账吗？");
const QString QAdjust = QStringLiteral("确定要将当前显示的所有调整期已过账的凭证进行反过账吗？");
const QString Caption = QStringLiteral("caption 正在将所有凭证反过账，请稍候...");

}  // namespace

// Each test builds its expected events from the helpers below, runs the de-posting and then checks
// the database over a connection of its own.
class TestUnpostRun : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString cs_;
    // Year, period and counts as the company was created. They are not updated by a run, so they
    // serve as the state to compare with afterwards.
    ledger::DemoSummary demo_;
    int company_ = 0;

    // Takes the year and period of the company's creation, even after a test has moved the
    // ledger's current period. The adjusting selection covers the whole year and looks at no
    // period.
    int posted(bool adjust) {
        auto c = host::Connection::open(cs_);
        const QString where =
            adjust ? QStringLiteral("FAdjust=1 AND FYear=%1").arg(demo_.year)
                   : QStringLiteral("FAdjust=0 AND FYear=%1 AND FPeriod=%2").arg(demo_.year).arg(demo_.period);
        auto rs = c->execute(QStringLiteral("SELECT COUNT(*) FROM t_Voucher WHERE FPosted=1 AND ") + where);
        return rs->value(0).toInt32();
    }
    // The selection's vouchers, counted here: those without a written-off
    // entry (the run de-posts them) and those with one (it keeps them).
    std::pair<int, int> selected(bool adjust) {
        // The entries are grouped by voucher first, so a voucher with two written-off entries
        // still joins as one row. Three vouchers of which one has two such entries give {2, 1}.
        // COALESCE turns the NULL that SUM gives over no rows into 0, which emptyResult needs.
        auto c = host::Connection::open(cs_);
        const QString where =
            adjust ? QStringLiteral("v.FAdjust=1 AND v.FYear=%1").arg(demo_.year)
                   : QStringLiteral("v.FAdjust=0 AND v.FYear=%1 AND v.FPeriod=%2").arg(demo_.year).arg(demo_.period);
        auto rs = c->execute(
            QStringLiteral("SELECT COALESCE(SUM(CASE WHEN w.n IS NULL THEN 1 ELSE 0 END), 0), COALESCE(SUM(CASE "
                           "WHEN w.n IS NULL THEN 0 ELSE 1 END), 0) FROM t_Voucher v LEFT JOIN (SELECT FVoucherID, "
                           "COUNT(*) AS n FROM "
                           "t_VoucherEntry WHERE FWrittenOff=1 GROUP BY FVoucherID) w ON w.FVoucherID = v.FVoucherID "
                           "WHERE v.FPosted=1 AND ") +
            where);
        return {rs->value(0).toInt32(), rs->value(1).toInt32()};
    }
    // The question the run asks, in simplified Chinese: its text, then the line of what it takes.
    QString asked(bool adjust) {
        // Reads the database as it is now, so it has to be called before the run; afterwards the
        // first number would be 0.
        const auto [dePost, kept] = selected(adjust);
        return askedWith(adjust, dePost, kept);
    }
    QString askedWith(bool adjust, int dePost, int kept) const {
        const QString period = adjust ? QStringLiteral("%1年调整期").arg(demo_.year)
                                      : QStringLiteral("%1年第%2期").arg(demo_.year).arg(demo_.period);
        // The first arg call fills %1 and %2 together, then the two numbers take %3 and %4. For
        // 2026, period 11, with 120 to de-post and 3 kept, the second line names the company demo,
        // that period, 120 and 3, in plain digits without separators.
        return QStringLiteral("ask %1\n公司：demo；%2；将反过账 %3 张凭证，保留 %4 张（已核销） True")
            .arg(adjust ? QAdjust : QCurrent, period)
            .arg(dePost)
            .arg(kept);
    }
    QStringList counted(bool adjust) const {
        // One count request with the published properties and the period kind as the filter, both
        // passed by reference.
        return {QStringLiteral("count props=same filter=%1 byref=1").arg(Variant(adjust).debugText())};
    }
    QString lockEvent() const {
        // The caller appends "granted" or "refused". An adjusting run locks the current year and
        // period as well, so the text does not depend on the kind of run.
        return QStringLiteral("lock 1 Gl0407 %1.%2 args=6 -> ").arg(demo_.year).arg(demo_.period);
    }
    // The run's steps as the user and the database see them: the events but
    // the making of the components, whose order is the code's own affair.
    static QStringList steps() {
        QStringList out;
        for (const QString& e : g_events)
            if (!e.startsWith(QLatin1String("create "))) out << e;
        return out;
    }
    // Tries to take the same function, year and period under another name. While the run holds the
    // lock this is refused and the handle is not above 0.
    bool lockIsFree() {
        ledger::TaskLock other(cs_);
        const int32_t h = other.acquire(QStringLiteral("Gl0407"), QStringLiteral("other"), demo_.year, demo_.period);
        return h > 0;
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        // The expected texts are the tool's own: run in simplified Chinese
        // whatever the machine's locale says.
        qputenv("LEDGER_LANGUAGE", "chs");
        ledger::registerConsoleComponents();
        host::setMessageServiceFactory([] { return std::make_shared<ScriptedMessages>(); });
        // The creation is noted so that failureAfterLock can tell a dialog that was never made
        // from one that failed while open.
        host::registerClass(QStringLiteral("LYNotation.Notation"), [] {
            g_events << QStringLiteral("create Notation");
            return std::make_shared<ScriptedNotation>();
        });
    }

    // A fresh company for each test, published for this process.
    void init() {
        // The counter gives each company its own file, so no test sees vouchers another one has
        // changed.
        const QString path = dir_.filePath(QStringLiteral("company%1.db").arg(++company_));
        ledger::DemoOptions o;
        o.vouchers = 300;
        o.seed = 7;
        demo_ = ledger::createDemoCompany(path, o);
        // Together these make sure that the current period has vouchers to de-post and vouchers to
        // keep; otherwise the tests could pass without exercising one of the two.
        QVERIFY(demo_.currentPosted > demo_.currentWrittenOff);
        QVERIFY(demo_.currentWrittenOff > 0);
        ledger::Session s;
        s.connectionString = ledger::sqliteConnectionString(path);
        s.userName = QStringLiteral("administrator");
        s.userId = 1;
        s.acctId = s.acctName = QStringLiteral("demo");
        s.subId = QStringLiteral("GL");
        s.setupType = QStringLiteral("Standard");
        cs_ = s.connectionString;
        // The recorders compare the properties they receive with this published string, so the
        // login gets the very same one.
        Application::g_strPropsString() = ledger::makePropsString(s);
        Application::g_strConnString() = cs_;
        MMTS::g_objLogin() = std::make_shared<TestLogin>(s, Application::g_strPropsString());
        MMTS::PublishSessionProperties();
        // Cleared after the setup, so the list starts with the run's own events.
        g_events.clear();
        // The hooks capture local variables of the test that set them by reference. One left in
        // place would write to variables that no longer exist.
        g_onDialog = nullptr;
        g_onAsk = nullptr;
        g_answer = true;
        g_dialogText.clear();
        unpost::ResetForTesting();
        registerRecorders();  // again: a test before may have put the ledger's own in their place
    }
    void cleanup() { MMTS::ResetForTesting(); }

    void declined_data() {
        QTest::addColumn<bool>("adjust");
        QTest::newRow("current period") << false;
        QTest::newRow("adjusting period") << true;
    }
    void declined() {
        QFETCH(bool, adjust);
        g_answer = false;
        View view;
        // Counted before the run, like the expected questions in the other tests.
        const QString question = asked(adjust);
        unpost::RunUnpostAll(adjust, view);
        // The list ends with the question: no caption, no lock and no request follow a refusal.
        QCOMPARE(steps(), counted(adjust) + QStringList{question});
        // Neither period was touched, the one asked about included.
        QCOMPARE(posted(adjust), adjust ? demo_.adjustPosted : demo_.currentPosted);
        QCOMPARE(posted(!adjust), adjust ? demo_.currentPosted : demo_.adjustPosted);
    }

    // Both periods: question, filter value, lock on the current year and period,
    // report in the result dialog with the lock still held, then the release.
    void report_data() {
        QTest::addColumn<bool>("adjust");
        QTest::newRow("current period") << false;
        QTest::newRow("adjusting period") << true;
    }
    void report() {
        QFETCH(bool, adjust);
        const int before = adjust ? demo_.adjustPosted : demo_.currentPosted;
        const int keptBack = adjust ? demo_.adjustWrittenOff : demo_.currentWrittenOff;
        QVERIFY(before > keptBack);
        bool heldDuringDialog = false;
        // Probes the lock at the moment the result is on show and keeps the answer for after the
        // run, since a failed check inside the hook could not end the test.
        g_onDialog = [&] { heldDuringDialog = !lockIsFree(); };
        View view;
        const QString question = asked(adjust);
        unpost::RunUnpostAll(adjust, view);

        // The caption is set before the lock is asked for, the window is hidden before the dialog
        // opens, and the release comes last.
        QCOMPARE(
            steps(),
            counted(adjust) +
                (QStringList{
                    question,
                    Caption,
                    lockEvent() + QStringLiteral("granted"),
                    QStringLiteral("request props=same filter=%1 third=Empty byref=1").arg(Variant(adjust).debugText()),
                    QStringLiteral("hide"),
                    QStringLiteral("dialog 凭证反过账结果 maxbuf=%1").arg(Variant(int32_t(100000000)).debugText()),
                    QStringLiteral("release"),
                }));
        QVERIFY(heldDuringDialog);
        QVERIFY(lockIsFree());
        // The question's counts were the run's.
        QCOMPARE(question, askedWith(adjust, before - keptBack, keptBack));
        // What is still posted is what the report gave as written off.
        QCOMPARE(posted(adjust), keptBack);
        auto c = host::Connection::open(cs_);
        QCOMPARE(ledger::checkInvariant(*c), QStringList());

        // The report as the user reads it: every voucher once, each group summed up.
        const int groups = (before > keptBack ? 1 : 0) + (keptBack > 0 ? 1 : 0);
        // One line end per voucher, and per group one after the rule and three at its end. With
        // 100 vouchers of which 4 are kept, that is 100 + 2 * 4 = 108.
        QCOMPARE(g_dialogText.count(QStringLiteral("\r\n")), before + groups * (1 + 3));
        // Counts in thousands, as the user's locale (here C: a comma) groups them.
        const QLocale grouping(QLocale::English);
        // QLocale::c() leaves group separators out of toString by default, so the English locale
        // supplies the comma for the expected number.
        QVERIFY(g_dialogText.contains(
            QStringLiteral("成功反过账的凭证共 %1 张\r\n\r\n\r\n").arg(grouping.toString(before - keptBack))));
        if (keptBack > 0)
            QVERIFY(g_dialogText.endsWith(QStringLiteral("已进行核销处理的凭证共 %1 张,不能反过账\r\n\r\n\r\n")
                                              .arg(grouping.toString(keptBack))));
    }

    void emptyResult_data() {
        QTest::addColumn<bool>("adjust");
        QTest::newRow("current period") << false;
        QTest::newRow("adjusting period") << true;
    }
    void emptyResult() {
        QFETCH(bool, adjust);
        // Nothing left to de-post: remove the written-off entries' vouchers from the period first.
        {
            // With no entry written off, the first run leaves nothing posted in the selection. The
            // inner scope closes this connection before the run opens its own.
            auto c = host::Connection::open(cs_);
            c->execute(QStringLiteral("UPDATE t_VoucherEntry SET FWrittenOff=0"));
        }
        View view;
        unpost::RunUnpostAll(adjust, view);  // de-posts everything
        g_events.clear();
        bool heldDuringMessage = false;
        // Set after the first run, because the same hook also fires in the result dialog which
        // that run opens.
        g_onDialog = [&] { heldDuringMessage = !lockIsFree(); };
        const QString question = asked(adjust);
        // The user is asked even when there is nothing to take, with both numbers shown as 0.
        QVERIFY(question.contains(QStringLiteral("将反过账 0 张凭证，保留 0 张")));
        unpost::RunUnpostAll(adjust, view);
        // The lock is taken and the request made as in a full run, but an info message replaces
        // the dialog and the window is not hidden.
        QCOMPARE(
            steps(),
            counted(adjust) +
                (QStringList{
                    question,
                    Caption,
                    lockEvent() + QStringLiteral("granted"),
                    QStringLiteral("request props=same filter=%1 third=Empty byref=1").arg(Variant(adjust).debugText()),
                    QStringLiteral("info %1").arg(adjust ? QStringLiteral("没有需要反过账的调整期凭证!")
                                                         : QStringLiteral("没有本期已过账的凭证!")),
                    QStringLiteral("release"),
                }));
        QVERIFY(heldDuringMessage);
    }

    void lockRefused() {
        // Holds the function for the same year and period until the test ends, so the run's own
        // request for it has to fail.
        ledger::TaskLock other(cs_);
        QVERIFY(other.acquire(QStringLiteral("Gl0407"), QStringLiteral("elsewhere"), demo_.year, demo_.period) > 0);
        View view;
        const QString question = asked(false);
        unpost::RunUnpostAll(false, view);
        // No release follows, since the run was given no handle. The request is missing too, so
        // the refusal comes before the voucher update is asked to do anything.
        QCOMPARE(steps(), counted(false) +
                              (QStringList{
                                  question,
                                  Caption,
                                  lockEvent() + QStringLiteral("refused"),
                                  QStringLiteral("error 16390 当前使用的功能与其他用户有冲突,目前无法使用! extra=0"),
                              }));
        QCOMPARE(posted(false), demo_.currentPosted);
    }

    // A failure once the lock is held: shown, then the lock released exactly once.
    void failureAfterLock_data() {
        QTest::addColumn<QString>("where");
        QTest::newRow("voucher update cannot be created") << QStringLiteral("create");
        QTest::newRow("result dialog fails") << QStringLiteral("dialog");
    }
    void failureAfterLock() {
        QFETCH(QString, where);
        // Gone once the question has been counted and asked.
        if (where == QLatin1String("create"))
            g_onAsk = [] { host::unregisterClass(QStringLiteral("WQNGLVoucher.VoucherUpdate")); };
        // Raises from inside ShowDialog. By then the request has been made, so this case makes no
        // statement about the postings.
        if (where == QLatin1String("dialog"))
            g_onDialog = [] { host::raise(4711, QStringLiteral("LYNotation"), QStringLiteral("dialog broke")); };
        View view;
        unpost::RunUnpostAll(false, view);
        // Put back before the first check, since a failing check leaves the function at once.
        registerRecorders();

        QCOMPARE(g_events.count(QStringLiteral("release")), 1);
        QCOMPARE(g_events.last(), QStringLiteral("release"));
        // The failure is the event just before the release, so it is shown while the lock is still
        // held.
        const QString error = g_events.at(g_events.size() - 2);
        if (where == QLatin1String("create")) {
            // The component is missing when the run wants it for the de-posting, so no voucher has
            // changed, and neither the window nor the dialog has been touched.
            QVERIFY2(error.startsWith(QStringLiteral("error 429 ")), qPrintable(error));
            QVERIFY(!g_events.contains(QStringLiteral("hide")));
            QVERIFY(!g_events.contains(QStringLiteral("create Notation")));
            QCOMPARE(posted(false), demo_.currentPosted);
        } else {
            QCOMPARE(error, QStringLiteral("error 4711 dialog broke extra=0"));
        }
        QVERIFY(lockIsFree());
    }

    // A failure while counting what the question would name goes to the run's
    // one handler: shown, and nothing asked, locked or changed.
    void countFails() {
        {
            // Without this table the count's query fails. posted() reads t_Voucher alone, so it
            // still works for the check at the end.
            auto c = host::Connection::open(cs_);
            c->execute(QStringLiteral("ALTER TABLE t_VoucherEntry RENAME TO t_VoucherEntryGone"));
        }
        View view;
        const unpost::UnpostOutcome o = unpost::RunUnpostAll(false, view);
        QVERIFY(o.failure.isSet());
        QVERIFY(!o.asked);
        const QStringList events = steps();
        // The count and the error are all there is: no question, no caption and no lock.
        QCOMPARE(events.size(), 2);
        QCOMPARE(events.mid(0, 1), counted(false));
        QVERIFY2(events[1].startsWith(QStringLiteral("error %1 ").arg(o.failure.number)), qPrintable(events[1]));
        QVERIFY2(events[1].contains(QStringLiteral("t_VoucherEntry")), qPrintable(events[1]));
        QVERIFY(lockIsFree());
        QCOMPARE(posted(false), demo_.currentPosted);
    }

    // The ledger moves on while the question is open: a run whose period is no
    // longer the one the question named fails before the lock and changes
    // nothing; the adjusting period stays the year's when only the period moves.
    void periodMovesWhileAsked_data() {
        QTest::addColumn<bool>("adjust");
        QTest::addColumn<int>("yearStep");
        QTest::addColumn<int>("periodStep");
        QTest::addColumn<bool>("refused");
        // A run is refused when what the question named has changed. That is year and period for
        // the current period, but the year alone for the adjusting one, so the third case goes
        // through.
        QTest::newRow("current period: next period") << false << 0 << 1 << true;
        QTest::newRow("current period: next year") << false << 1 << 0 << true;
        QTest::newRow("adjusting period: next period") << true << 0 << 1 << false;
        QTest::newRow("adjusting period: next year") << true << 1 << 0 << true;
    }
    void periodMovesWhileAsked() {
        QFETCH(bool, adjust);
        QFETCH(int, yearStep);
        QFETCH(int, periodStep);
        QFETCH(bool, refused);
        const int year = demo_.year + yearStep;
        const int period = demo_.period + periodStep;
        // Runs while the question is open, after the count. Both values are written in all cases;
        // the one with step 0 keeps what it had.
        g_onAsk = [&] {
            auto c = host::Connection::open(cs_);
            c->execute(QStringLiteral("UPDATE t_SystemProfile SET FValue='%1' WHERE FCategory='GL' AND "
                                      "FKey='CurrentYear'")
                           .arg(year));
            c->execute(QStringLiteral("UPDATE t_SystemProfile SET FValue='%1' WHERE FCategory='GL' AND "
                                      "FKey='CurrentPeriod'")
                           .arg(period));
        };
        const int before = posted(adjust);
        View view;
        const unpost::UnpostOutcome o = unpost::RunUnpostAll(adjust, view);
        if (!refused) {
            QVERIFY(!o.failure.isSet());
            QVERIFY(o.done);
            // Fewer vouchers are posted in the year the question named, so the run took that
            // selection although the period had moved on.
            QVERIFY(posted(adjust) < before);
            return;
        }
        const QString then = adjust ? QStringLiteral("%1年调整期").arg(demo_.year)
                                    : QStringLiteral("%1年第%2期").arg(demo_.year).arg(demo_.period);
        const QString now =
            adjust ? QStringLiteral("%1年调整期").arg(year) : QStringLiteral("%1年第%2期").arg(year).arg(period);
        // The first three events are the creation of the voucher update, its count and the
        // question. Creations are kept in this list on purpose: after the caption GLData is made
        // to look at the period again, and no second voucher update, lock or request follows.
        QCOMPARE(g_events.mid(3),
                 (QStringList{
                     Caption,
                     QStringLiteral("create GLData"),
                     QStringLiteral("error %1 提问之后当前期间已改变（提问时为%2，现在为%3），没有凭证被反过账 extra=0")
                         .arg(unpost::PeriodChangedNumber)
                         .arg(then, now),
                 }));
        QVERIFY(!o.done);
        QCOMPARE(posted(adjust), before);
        QVERIFY(lockIsFree());
    }

    // A question that reaches nobody (a console that answers for the user) is
    // asked alone, and nothing is counted for it.
    void questionReachingNobody() {
        View view;
        view.reaches = false;
        unpost::RunUnpostAll(false, view);
        // The very first event is the question by itself, without the second line; not even the
        // voucher update was created before it.
        QCOMPARE(g_events.first(), QStringLiteral("ask %1 True").arg(QCurrent));
        QCOMPARE(g_events.filter(QStringLiteral("count ")), QStringList());
        // The answer is still yes here, so the run goes ahead and leaves the written-off vouchers
        // posted.
        QCOMPARE(posted(false), demo_.currentWrittenOff);
    }

    // The line in each language: the translated words around the company as it
    // is named (a "%2" in it stays), the period and plain digits.
    void scopeLine_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("adjust");
        QTest::addColumn<QString>("line");
        // The company name carries a "%2" on purpose: if the name were put in first and the period
        // in a second step, the period would land inside the name. The count 12345 stays without a
        // separator, unlike the counts in the report.
        QTest::newRow("chs current")
            << "chs" << false << u"公司：%2 <b>甲</b>；2026年第12期；将反过账 12345 张凭证，保留 7 张（已核销）"_qs;
        QTest::newRow("chs adjusting")
            << "chs" << true << u"公司：%2 <b>甲</b>；2026年调整期；将反过账 12345 张凭证，保留 7 张（已核销）"_qs;
        QTest::newRow("cht current")
            << "cht" << false << u"公司：%2 <b>甲</b>；2026年第12期；將取消過帳 12345 張傳票，保留 7 張（已核銷）"_qs;
        QTest::newRow("cht adjusting")
            << "cht" << true << u"公司：%2 <b>甲</b>；2026年調整期；將取消過帳 12345 張傳票，保留 7 張（已核銷）"_qs;
        QTest::newRow("en current")
            << "en" << false
            << u"Company: %2 <b>甲</b>; 2026, period 12; 12345 vouchers to unpost, 7 kept (written off)"_qs;
        QTest::newRow("en adjusting")
            << "en" << true
            << u"Company: %2 <b>甲</b>; 2026, adjusting period; 12345 vouchers to unpost, 7 kept (written off)"_qs;
    }
    void scopeLine() {
        QFETCH(QString, language);
        QFETCH(bool, adjust);
        QFETCH(QString, line);
        qputenv("LEDGER_LANGUAGE", language.toUtf8());
        // The variable alone is not enough; the reset makes the module take up the new language.
        mdlLanguage::ResetForTesting();
        // Runs even when the comparison fails and returns early, because the other tests expect
        // the simplified Chinese texts.
        const auto restore = qScopeGuard([] {
            qputenv("LEDGER_LANGUAGE", "chs");
            mdlLanguage::ResetForTesting();
        });
        // Filled by hand, so the wording is tested without a database count behind it.
        unpost::UnpostScope scope;
        scope.company = u"%2 <b>甲</b>"_qs;
        scope.period = {2026, 12};
        scope.dePost = 12345;
        scope.kept = 7;
        QCOMPARE(unpost::ScopeLine(scope, adjust), line);
    }

private:
    static void registerRecorders() {
        // Each creation wraps a new ledger component, so the calls have their real effect and no
        // state is carried from one instance to the next.
        host::registerClass(QStringLiteral("WQPGLView.GLData"), [] {
            return std::make_shared<Recorder>(QStringLiteral("GLData"), std::make_shared<ledger::GLData>());
        });
        host::registerClass(QStringLiteral("WQNGLVoucher.VoucherUpdate"), [] {
            return std::make_shared<Recorder>(QStringLiteral("VoucherUpdate"),
                                              std::make_shared<ledger::VoucherUpdate>());
        });
    }
};

// No widgets are created: the view, the messages and the dialog are the scripted classes above, so
// the test needs no screen.
QTEST_GUILESS_MAIN(TestUnpostRun)
#include "tst_unpost_run.moc"
