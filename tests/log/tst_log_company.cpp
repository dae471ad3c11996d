// The log-clearing dialog against a real company through the ledger's
// bill-information component: an SQLite company file and a company on the
// PostgreSQL test server, the backend a data row. Each clearing leaves its
// own row in the log, in the clearing's transaction.

#include "host/database.h"
#include "host/failure.h"
#include "host/object.h"
#include "host/process.h"
#include "ledger/billinfo.h"
#include "ledger/demo.h"
#include "ledger/register.h"
#include "logclear/FrmClearLog.h"
#include "login/AdminTrail.h"
#include "login/Application.h"
#include "tests/log/company.h"
#include "tests/log/modaldriver.h"
#include "tests/support/backends.h"
#include "tests/support/pgtest.h"

#include <QDateEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>

using logclear::FrmClearLog;
using logtest::ModalDriver;

namespace {

// Entries stamped around the edges the ranges below cut at.
const QStringList kStamps = {
    QStringLiteral("2014-09-09T00:00:00"), QStringLiteral("2014-09-09T23:59:59"), QStringLiteral("2014-09-10T00:00:00"),
    QStringLiteral("2014-09-10T12:30:00"), QStringLiteral("2014-09-11T00:00:00"), QStringLiteral("2014-09-11T00:00:01"),
    QStringLiteral("2014-09-12T00:00:00"), QStringLiteral("2014-09-12T08:00:00"), QStringLiteral("2014-12-31T23:59:59"),
    QStringLiteral("2015-01-01T00:00:00"), QStringLiteral("2015-01-01T00:00:01"), QStringLiteral("2016-02-29T10:00:00"),
    QStringLiteral("2016-03-01T00:00:00"), QStringLiteral("2016-03-01T09:00:00"),
};
constexpr int kDemoEntries = 40;  // the demo's own entries, all in 2026

// Serves as the match of a driver step, and so makes the static_cast to FrmClearLog in the step's
// action valid.
bool isDialog(QWidget* w) { return qobject_cast<FrmClearLog*>(w) != nullptr; }

// Stops the whole run on a failed query, since a helper that returns a value cannot use QVERIFY.
// The SQL and the database's message are printed first.
int scalar(host::Connection& c, const QString& sql) {
    QSqlQuery q(c.database());
    if (!q.exec(sql) || !q.next()) qFatal("query failed: %s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
    return q.value(0).toInt();
}

}  // namespace

// Runs the dialog as a user would, against a fresh company for each data row, and checks the
// result in the database. init() builds the company, adds the markers and sets the program's
// property string; run() operates the dialog through a ModalDriver; remainingMarkers(), scalar()
// and checkTrail() then read the log through the test's own connection. Tests that expect a
// failure set up their driver themselves, because the exception leaves openFromToolsWindow() and
// has to be caught around it.
class TstLogCompany : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void range_data();
    void range();
    void allPeriodsEmptiesTheLog_data() { testbackends::addRows(); }
    void allPeriodsEmptiesTheLog();
    void declinedConfirmationLeavesTheLog_data() { testbackends::addRows(); }
    void declinedConfirmationLeavesTheLog();
    void failureOfExesqlReachesTheToolsWindow_data() { testbackends::addRows(); }
    void failureOfExesqlReachesTheToolsWindow();
    void failureAfterTheStatementRemovesNothing_data() { testbackends::addRows(); }
    void failureAfterTheStatementRemovesNothing();
    void writerOfTheLogWaitsForTheClearingsCount_data() {
        testbackends::addColumn();
        QTest::newRow("postgresql") << testbackends::kPostgresql;  // a server's writer
    }
    void writerOfTheLogWaitsForTheClearingsCount();

private:
    // The clearing's rows in the log: none, or one with `description`.
    void checkTrail(const QString& description);
    // The markers left in the log, in order.
    QStringList remainingMarkers();
    // Opens the dialog, applies `setUp`, presses OK, answers the confirmation
    // with `confirm` and, when confirmed, the success message.
    // `refusal`: the dialog refuses the choice with this text (and asks nothing).
    void run(const std::function<void(FrmClearLog*)>& setUp, QMessageBox::StandardButton confirm = QMessageBox::Ok,
             const QString& refusal = QString());

    QTemporaryDir dir_;
    QString connection_;
    // The test's own view of the company, opened in init() and used for adding the markers and for
    // reading the outcome.
    host::ConnectionRef c_;
    // Stands in for the tools window that opens the dialog; created and shown for each data row.
    std::unique_ptr<QWidget> tools_;
};

// Registered once for all tests. A test that replaces the bill component must register these again
// before it ends.
void TstLogCompany::initTestCase() { ledger::registerDataComponents(); }

void TstLogCompany::init() {
    ledger::DemoOptions o;
    o.vouchers = 20;
    o.year = 2026;
    o.period = 7;
    o.logEntries = kDemoEntries;
    o.today = QDate(2026, 7, 20);
    // Supplies `backend` from the current data row, which decides where the company is made.
    GL_INIT_BACKEND(backend);
    if (backend == testbackends::kPostgresql) {
        connection_ = pgtest::freshDatabase();
        c_ = host::Connection::open(connection_);
        ledger::fillDemoCompany(*c_, o);
    } else {
        // Static, so that each data row gets a file name of its own in the shared folder.
        static int seq = 0;
        const QString path = dir_.filePath(QStringLiteral("company%1.db").arg(++seq));
        ledger::createDemoCompany(path, o);
        connection_ = QStringLiteral("Provider=SQLite;Data Source=") + path;
        c_ = host::Connection::open(connection_);
    }
    for (const QString& stamp : kStamps) {
        // One arg() fills both places of %1, so a marker's description repeats its stamp and
        // remainingMarkers() can tell from it which entry is left.
        c_->execute(QStringLiteral("INSERT INTO t_log (FDate, FUserID, FFunctionID, FDescription, FMachineName) "
                                   "VALUES ('%1', 1, 'test', 'marker %1', 'test-machine')")
                        .arg(stamp));
    }
    // 40 demo entries and 14 markers make 54, the number the later counts start from.
    QCOMPARE(scalar(*c_, QStringLiteral("SELECT COUNT(*) FROM t_log")), kDemoEntries + int(kStamps.size()));
    // The dialog is given no connection by the tests; the company and the user reach it through
    // this string, so it must be set before the dialog opens.
    Application::g_strPropsString() = QStringLiteral(
                                          "ConnectString={%1};UserName=administrator;UserID=1;AcctID=demo;"
                                          "AcctName=Demo;SubID=GL;Setuptype=Demo;AcctClosed=0")
                                          .arg(connection_);
    tools_ = std::make_unique<QWidget>();
    tools_->show();
    QVERIFY(QTest::qWaitForWindowExposed(tools_.get()));
}

void TstLogCompany::cleanup() {
    tools_.reset();
    c_.reset();
}

// A failed comparison returns from this helper alone and the calling test goes on, though it is
// already marked as failed. The tests therefore call it last.
void TstLogCompany::checkTrail(const QString& description) {
    const QList<logtest::LogRow> rows = logtest::logRows(*c_, trail::kClearLogFunction);
    if (description.isEmpty()) {
        QCOMPARE(rows.size(), 0);
        return;
    }
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].description, description);
    QCOMPARE(rows[0].userId, 1);
    // The expected name is cut to 100 characters, so a longer computer name still matches its row.
    QCOMPARE(rows[0].machine, host::process::computerName().left(100));
}

QStringList TstLogCompany::remainingMarkers() {
    QSqlQuery q(c_->database());
    if (!q.exec(QStringLiteral("SELECT FDescription FROM t_log WHERE FFunctionID = 'test' ORDER BY FDate")))
        qFatal("cannot read the log");
    // Skips the seven characters of "marker ", which leaves the stamp: "marker
    // 2014-09-10T00:00:00" becomes "2014-09-10T00:00:00", comparable with kStamps.
    QStringList out;
    while (q.next()) out << q.value(0).toString().mid(7);
    return out;
}

// All steps are queued before the dialog opens, because openFromToolsWindow() returns only after
// the modal work is over. That is also why the steps may hold references to this function's
// arguments.
void TstLogCompany::run(const std::function<void(FrmClearLog*)>& setUp, QMessageBox::StandardButton confirm,
                        const QString& refusal) {
    ModalDriver driver;
    driver.then(
        isDialog,
        [&](QWidget* w) {
            auto* d = static_cast<FrmClearLog*>(w);
            setUp(d);
            // The click may not return until the message boxes it opens are answered. The steps
            // added below handle those from within their modal loops.
            QTest::mouseClick(d->cmdOK, Qt::LeftButton);
        },
        QStringLiteral("dialog"));
    if (!refusal.isEmpty()) {
        // Refused before anything is asked: the dialog stays open until Cancel.
        driver.answer(refusal, QMessageBox::Ok)
            .then(
                isDialog, [](QWidget* w) { static_cast<FrmClearLog*>(w)->cmdCancel->click(); },
                QStringLiteral("dialog after the refusal"));
    } else {
        // A confirmed clearing is followed by the success message. A declined one leads back to
        // the open dialog, which needs Cancel, or the call below would not return.
        driver.answer(logclear::kConfirmText, confirm);
        if (confirm == QMessageBox::Ok)
            driver.answer(logclear::kSuccessText, QMessageBox::Ok);
        else
            driver.then(
                isDialog, [](QWidget* w) { static_cast<FrmClearLog*>(w)->cmdCancel->click(); },
                QStringLiteral("dialog after the decline"));
    }
    driver.start();
    logclear::openFromToolsWindow(tools_.get());
    // Checked before done(): a driver that gives up also clears its steps, so done() is true then
    // as well, and just missed() tells the difference and names the step.
    QVERIFY2(driver.missed().isEmpty(), qPrintable(QStringLiteral("never came: ") + driver.missed()));
    QVERIFY(driver.done());
}

void TstLogCompany::range_data() {
    testbackends::addColumn();
    QTest::addColumn<QDate>("from");
    QTest::addColumn<QDate>("to");
    QTest::addColumn<QStringList>("removed");
    for (const QString& b : testbackends::here()) {
        // Three of the markers go: the two on the day and the one at the following midnight. The
        // marker at 2014-09-11T00:00:01 stays.
        testbackends::newRow(b, QStringLiteral("the design's day (OK at once)"))
            << QDate(2014, 9, 10) << QDate(2014, 9, 10)
            << QStringList{QStringLiteral("2014-09-10T00:00:00"), QStringLiteral("2014-09-10T12:30:00"),
                           QStringLiteral("2014-09-11T00:00:00")};
        // Seven markers go, the last at midnight of September 12; the one at 08:00 that day stays.
        testbackends::newRow(b, QStringLiteral("three days"))
            << QDate(2014, 9, 9) << QDate(2014, 9, 11)
            << QStringList{QStringLiteral("2014-09-09T00:00:00"), QStringLiteral("2014-09-09T23:59:59"),
                           QStringLiteral("2014-09-10T00:00:00"), QStringLiteral("2014-09-10T12:30:00"),
                           QStringLiteral("2014-09-11T00:00:00"), QStringLiteral("2014-09-11T00:00:01"),
                           QStringLiteral("2014-09-12T00:00:00")};
        // The empty list keeps all 14 markers in the expectation, and the reversed dates make
        // range() expect a refusal.
        testbackends::newRow(b, QStringLiteral("start after the day after the end: refused, nothing removed"))
            << QDate(2014, 9, 12) << QDate(2014, 9, 10) << QStringList{};
        testbackends::newRow(b, QStringLiteral("year end"))
            << QDate(2014, 12, 31) << QDate(2014, 12, 31)
            << QStringList{QStringLiteral("2014-12-31T23:59:59"), QStringLiteral("2015-01-01T00:00:00")};
        testbackends::newRow(b, QStringLiteral("leap day"))
            << QDate(2016, 2, 29) << QDate(2016, 2, 29)
            << QStringList{QStringLiteral("2016-02-29T10:00:00"), QStringLiteral("2016-03-01T00:00:00")};
    }
}

void TstLogCompany::range() {
    QFETCH(QDate, from);
    QFETCH(QDate, to);
    QFETCH(QStringList, removed);
    run(
        [&](FrmClearLog* d) {
            // A picker that already shows the wanted date is left alone, so such a row tests the
            // dialog with the dates it opened with.
            if (from != d->DTP1->date()) d->DTP1->setDate(from);
            if (to != d->DTP2->date()) d->DTP2->setDate(to);
        },
        QMessageBox::Ok, logclear::refusal(logclear::Choice{false, from, to}).value_or(QString()));
    // Starts from all markers and takes out the row's removed ones, so an entry removed by mistake
    // fails the comparison just as one wrongly kept does.
    QStringList expected = kStamps;
    for (const QString& r : removed) expected.removeOne(r);
    QCOMPARE(remainingMarkers(), expected);
    // Reversed dates are the one reason for refusal among these rows. In the first row nothing is
    // refused: 11 markers are left, and 40 + 11 + 1 gives 52 entries.
    const bool refused = from > to;
    // The clearing's own row besides what is left; a refused range writes none.
    QCOMPARE(scalar(*c_, QStringLiteral("SELECT COUNT(*) FROM t_log")),
             kDemoEntries + int(expected.size()) + (refused ? 0 : 1));
    checkTrail(refused ? QString()
                       : QStringLiteral(u"清除日志(%1 至 %2): 清除 %3 条; 用户 administrator")
                             .arg(from.toString(Qt::ISODate), to.toString(Qt::ISODate))
                             .arg(removed.size()));
}

void TstLogCompany::allPeriodsEmptiesTheLog() {
    run([](FrmClearLog* d) {
        QTest::mouseClick(d->Option1[0], Qt::LeftButton);
        // This end date is refused for a range, so the clearing succeeds only if the dates are
        // ignored for all periods.
        d->DTP2->setDate(QDate(9999, 12, 31));  // whatever the pickers show
    });
    // Exactly the clearing's own row is left.
    QCOMPARE(scalar(*c_, QStringLiteral("SELECT COUNT(*) FROM t_log")), 1);
    // The row gives 54 removed entries, demo entries included, and is itself still there although
    // the whole log was cleared.
    checkTrail(
        QStringLiteral(u"清除日志(所有时段): 清除 %1 条; 用户 administrator").arg(kDemoEntries + kStamps.size()));
}

void TstLogCompany::declinedConfirmationLeavesTheLog() {
    // Even with all periods chosen, Cancel in the confirmation must leave the 54 entries and write
    // no row.
    run([](FrmClearLog* d) { QTest::mouseClick(d->Option1[0], Qt::LeftButton); }, QMessageBox::Cancel);
    QCOMPARE(remainingMarkers(), kStamps);
    QCOMPARE(scalar(*c_, QStringLiteral("SELECT COUNT(*) FROM t_log")), kDemoEntries + int(kStamps.size()));
    checkTrail(QString());
}

void TstLogCompany::failureOfExesqlReachesTheToolsWindow() {
    // A company without its log table: exesql raises the database's failure.
    c_->execute(QStringLiteral("DROP TABLE t_log"));
    ModalDriver driver;
    // No step follows the confirmation: the failure has to close the dialog and come out of
    // openFromToolsWindow(). A further modal window would keep the call from returning until
    // someone closes it.
    driver
        .then(
            isDialog, [](QWidget* w) { static_cast<FrmClearLog*>(w)->cmdOK->click(); }, QStringLiteral("dialog"))
        .answer(logclear::kConfirmText, QMessageBox::Ok);
    driver.start();
    // Counts the catches, so that a call which returns normally fails the test instead of passing
    // without a check.
    int raised = 0;
    try {
        logclear::openFromToolsWindow(tools_.get());
    } catch (const host::Error& e) {
        ++raised;
        QVERIFY(e.number() != 0);
        QVERIFY2(e.description().contains(QStringLiteral("t_log"), Qt::CaseInsensitive), qPrintable(e.description()));
        // The message must name the missing table but not carry the connection string.
        QVERIFY(!e.description().contains(connection_));
    }
    QVERIFY2(driver.missed().isEmpty(), qPrintable(driver.missed()));
    QCOMPARE(raised, 1);
}

// The ledger's statement runs and removes its rows, then the component
// fails: everything is rolled back, so the log is as it was and has no row
// of the clearing.
void TstLogCompany::failureAfterTheStatementRemovesNothing() {
    class FailingAfterBill : public host::Dispatch {
    public:
        FailingAfterBill() {
            addMethod(QStringLiteral("exesql"), [](host::Args& a) {
                // Runs the ledger's real statement first, so there are removed rows to bring back
                // when the failure follows.
                ledger::exesql(a[0].value().toText(), a[1].value().toText());
                host::raise(host::fail::Database, QStringLiteral("NewBillInfo"), QStringLiteral("failed at the end"));
                return host::Variant();
            });
        }
        QString className() const override { return logclear::kComponent; }
    };
    host::registerClass(logclear::kComponent, [] { return std::make_shared<FailingAfterBill>(); });
    // A guard, because a failed QVERIFY or QCOMPARE returns early, and the failing component would
    // otherwise stay registered for the tests after this one.
    const auto restore = qScopeGuard([] { ledger::registerDataComponents(); });

    ModalDriver driver;
    driver
        .then(
            isDialog,
            [](QWidget* w) {
                // All periods, so the statement removes the whole log before the component fails
                // and a missing rollback could not go unnoticed.
                QTest::mouseClick(static_cast<FrmClearLog*>(w)->Option1[0], Qt::LeftButton);
                static_cast<FrmClearLog*>(w)->cmdOK->click();
            },
            QStringLiteral("dialog"))
        .answer(logclear::kConfirmText, QMessageBox::Ok);
    driver.start();
    int raised = 0;
    try {
        logclear::openFromToolsWindow(tools_.get());
    } catch (const host::Error& e) {
        ++raised;
        QCOMPARE(e.description(), QStringLiteral("failed at the end"));
    }
    QVERIFY2(driver.missed().isEmpty(), qPrintable(driver.missed()));
    QCOMPARE(raised, 1);
    // Markers, total and trail are checked separately: entries could be lost, or a row of the
    // clearing could remain, each without the other.
    QCOMPARE(remainingMarkers(), kStamps);
    QCOMPARE(scalar(*c_, QStringLiteral("SELECT COUNT(*) FROM t_log")), kDemoEntries + int(kStamps.size()));
    checkTrail(QString());
}

// On a server another session's new entry waits for the clearing, or the
// clearing for it, so the count in the clearing's row is what it removed:
// here the clearing waits for an entry of the cleared day that another
// session has not committed yet, and counts it once it is there.
void TstLogCompany::writerOfTheLogWaitsForTheClearingsCount() {
    GL_REQUIRE_BACKEND(testbackends::kPostgresql);
    const host::ConnectionRef other = host::Connection::open(connection_);
    // The insert stays uncommitted until commit() below, and the transaction keeps its lock on
    // t_log for that time.
    other->beginTransaction();
    other->execute(
        QStringLiteral("INSERT INTO t_log (FDate, FUserID, FFunctionID, FDescription, FMachineName) "
                       "VALUES ('2014-09-10T06:00:00', 1, 'test', 'marker late', 'other-machine')"));
    // Starts at -1 so that a clearing which failed or did not finish cannot be taken for one that
    // removed nothing. The thread writes this and `failure`, and the test reads them only after
    // join(), so no lock is needed.
    qint64 removed = -1;
    QString failure;
    std::thread clearing([&] {
        // A copy, since send takes the string by reference and the component may write to it; the
        // program's own string stays untouched by the thread.
        QString props = Application::g_strPropsString();
        try {
            removed = logclear::send(logclear::Choice{false, QDate(2014, 9, 10), QDate(2014, 9, 10)}, props);
        } catch (const host::Error& e) {
            // An exception that left the thread's function would end the process, so its text is
            // kept and compared after the join.
            failure = e.description();
        }
    });
    // Whatever fails below, the other session ends and the clearing is waited for.
    const auto finish = qScopeGuard([&] {
        // The order matters: the clearing waits for this transaction, so joining first would wait
        // without end. On the normal path the transaction is committed and the thread joined, and
        // both conditions are false.
        if (other->inTransaction()) other->rollback();
        if (clearing.joinable()) clearing.join();
    });
    // The clearing waits for the other session's lock on the log.
    QTRY_VERIFY_WITH_TIMEOUT(scalar(*c_, QStringLiteral("SELECT COUNT(*) FROM pg_locks l JOIN pg_class r ON r.oid = "
                                                        "l.relation WHERE r.relname = 't_log' AND NOT l.granted")) > 0,
                             15000);
    // Committed only after the server has shown an ungranted lock on t_log. Without that wait the
    // entry could be committed before the clearing starts, and the test would not show that it
    // waits.
    other->commit();
    clearing.join();
    QCOMPARE(failure, QString());
    QCOMPARE(removed, 4);  // the day's three entries and the late one
    QStringList expected = kStamps;
    for (const char* gone : {"2014-09-10T00:00:00", "2014-09-10T12:30:00", "2014-09-11T00:00:00"})
        expected.removeOne(QString::fromLatin1(gone));
    // "late" would appear in this list if the other session's entry had outlived the clearing.
    QCOMPARE(remainingMarkers(), expected);
    checkTrail(QStringLiteral(u"清除日志(2014-09-10 至 2014-09-10): 清除 4 条; 用户 administrator"));
}

// Needs the full QApplication, since the tests open real widgets and modal loops.
QTEST_MAIN(TstLogCompany)
#include "tst_log_company.moc"
