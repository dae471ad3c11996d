// The log-clearing statement and its send through the bill-information
// component (a recording one), in a transaction on a real SQLite company.

#include "host/failure.h"
#include "host/object.h"
#include "logclear/ClearLog.h"
#include "login/AdminTrail.h"
#include "login/Application.h"
#include "tests/log/company.h"
#include "tests/log/recordingbill.h"

#include <QDateTime>
#include <QLocale>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

using logclear::Choice;

// Checks the log-clearing statement on its own, then its send through a recording component. The
// data-driven tests ask refusal() about a Choice first and, when it is accepted, run or compare
// the text of buildStatement(). The send tests call logclear::send and then read two places: the
// recorder's static record for what was passed, and the company's log for what was committed.
// init() runs before each data row as well, giving a clean record and a new company with five log
// entries, so the expected counts start from five. Failures are set in the record before send is
// called.
class TstLog : public QObject {
    Q_OBJECT
private slots:
    void init() {
        logtest::installRecordingBill();
        connection_ = logtest::makeCompany(false, dir_, 5);
    }
    // The registration is process-wide, so it is taken back after each test. The "component
    // missing" row has already removed the class by then, so this call also runs for an absent
    // name.
    void cleanup() { host::unregisterClass(logclear::kComponent); }

    void statement_data();
    void statement();
    void dateLiteralIgnoresTheLocale();
    void refusedChoiceRaises_data();
    void refusedChoiceRaises();

    void sendPassesBothByReference();
    void sendUsesTheProgramsPropertyString();
    void refusedChoiceNeverReachesExesql();
    void failuresPassOnUnchanged_data();
    void failuresPassOnUnchanged();

private:
    // One folder serves the whole run. makeCompany numbers the files in it, so a test does not
    // meet the company of an earlier one.
    QTemporaryDir dir_;
    // Goes into the property string given to send, and is opened a second time afterwards so that
    // the checks read the log through a connection of their own.
    QString connection_;
};

void TstLog::statement_data() {
    QTest::addColumn<bool>("all");
    QTest::addColumn<QDate>("from");
    QTest::addColumn<QDate>("to");
    // The statement's text for all of the log; for a range, the first and the
    // last instant it removes ("FROM..THROUGH": from midnight of the start
    // through the midnight after the end, inclusive); empty: refused.
    QTest::addColumn<QString>("expected");

    const QString truncate = QStringLiteral("Truncate Table t_log");
    // Packs both bounds into one column: range("2014-09-10", "2014-09-11") gives
    // "2014-09-10T00:00:00..2014-09-11T00:00:00", which statement() splits again at the two dots.
    auto range = [](const char* a, const char* b) {
        return QStringLiteral("%1T00:00:00..%2T00:00:00").arg(QLatin1String(a), QLatin1String(b));
    };
    const QDate design(2014, 9, 10);

    // With `all` set the dates play no part: a last date, missing dates and a reversed pair, each
    // refused for a range, give the same text here.
    QTest::newRow("all, design dates") << true << design << design << truncate;
    QTest::newRow("all, end 9999-12-31") << true << design << logclear::kLastDate << truncate;
    QTest::newRow("all, no dates") << true << QDate() << QDate() << truncate;
    QTest::newRow("all, start after end") << true << QDate(2020, 1, 1) << QDate(2010, 1, 1) << truncate;

    // The second bound is the day after the chosen end. One chosen day therefore spans two
    // midnights, and an entry stamped exactly 2014-09-11T00:00:00 goes with it.
    QTest::newRow("design dates (same day)") << false << design << design << range("2014-09-10", "2014-09-11");
    QTest::newRow("range") << false << QDate(2014, 1, 5) << QDate(2014, 3, 7) << range("2014-01-05", "2014-03-08");
    QTest::newRow("refused: start after end") << false << QDate(2014, 9, 20) << QDate(2014, 9, 10) << QString();
    QTest::newRow("30-day month end") << false << design << QDate(2014, 9, 30) << range("2014-09-10", "2014-10-01");
    QTest::newRow("31-day month end") << false << design << QDate(2014, 10, 31) << range("2014-09-10", "2014-11-01");
    QTest::newRow("february, common year")
        << false << design << QDate(2015, 2, 28) << range("2014-09-10", "2015-03-01");
    QTest::newRow("february 28, leap year")
        << false << design << QDate(2016, 2, 28) << range("2014-09-10", "2016-02-29");
    QTest::newRow("february 29, leap year")
        << false << design << QDate(2016, 2, 29) << range("2014-09-10", "2016-03-01");
    // 1900 is divisible by 100 but not by 400, so the day after February 28 is March 1, unlike the
    // 2016 row above.
    QTest::newRow("1900 is no leap year")
        << false << QDate(1900, 2, 1) << QDate(1900, 2, 28) << range("1900-02-01", "1900-03-01");
    QTest::newRow("year end") << false << QDate(2014, 12, 31) << QDate(2014, 12, 31)
                              << range("2014-12-31", "2015-01-01");
    // 9999-12-30 is the latest end a range accepts, because the midnight after it still falls on a
    // day within the limits.
    QTest::newRow("first and next-to-last day")
        << false << logclear::kFirstDate << QDate(9999, 12, 30) << range("1601-01-01", "9999-12-31");

    // For these rows statement() asks just that a non-empty reason comes back; the wording is
    // compared in refusedChoiceRaises().
    QTest::newRow("refused: end 9999-12-31") << false << design << logclear::kLastDate << QString();
    QTest::newRow("refused: both 9999-12-31") << false << logclear::kLastDate << logclear::kLastDate << QString();
    QTest::newRow("refused: start before 1601") << false << QDate(1600, 12, 31) << design << QString();
    QTest::newRow("refused: end after 9999") << false << design << QDate(10000, 1, 1) << QString();
    QTest::newRow("refused: no start date") << false << QDate() << design << QString();
    QTest::newRow("refused: no end date") << false << design << QDate() << QString();
}

// An accepted range is judged by its effect instead of its text: the statement runs on a small
// table and the entries that disappear are compared with the expected ones. The wording of the SQL
// may change as long as the same instants go.
void TstLog::statement() {
    QFETCH(bool, all);
    QFETCH(QDate, from);
    QFETCH(QDate, to);
    QFETCH(QString, expected);
    const Choice c{all, from, to};
    const auto why = logclear::refusal(c);
    if (expected.isEmpty()) {
        QVERIFY(why.has_value());
        QVERIFY(!why->isEmpty());
    } else if (all) {
        QVERIFY2(!why.has_value(), qPrintable(why.value_or(QString())));
        QCOMPARE(logclear::buildStatement(c), expected);
    } else {
        QVERIFY2(!why.has_value(), qPrintable(why.value_or(QString())));
        // What the statement removes from a log with entries at and around both
        // ends of the range (stamps as the ledger writes them).
        const QString first = expected.section(QStringLiteral(".."), 0, 0);
        const QString last = expected.section(QStringLiteral(".."), 1, 1);
        // Gives the second before, the stamp itself and the second after. For 2014-09-11T00:00:00
        // these are 2014-09-10T23:59:59, the midnight and 00:00:01, so an end that is off by one
        // second shows up.
        const auto around = [](const QString& stamp) {
            const QDateTime t = QDateTime::fromString(stamp, Qt::ISODate);
            return QStringList{t.addSecs(-1).toString(Qt::ISODate), stamp, t.addSecs(1).toString(Qt::ISODate)};
        };
        QStringList stamps = around(first) + around(last);
        // A stamp listed twice would be inserted twice, while removeOne() below takes out one copy
        // at a time.
        stamps.removeDuplicates();
        QStringList removed;
        // Comparing text gives the order in time here, because ISO stamps with four-digit years
        // have fixed width and run from year down to second.
        for (const QString& t : stamps)
            if (t >= first && t <= last) removed << t;
        {
            // The handle and the query live in this inner block so that both are destroyed before
            // removeDatabase(), which Qt requires of a connection that is no longer in use. The
            // in-memory database goes with them, so the next row can create t_log again.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("log"));
            db.setDatabaseName(QStringLiteral(":memory:"));
            QVERIFY(db.open());
            QSqlQuery q(db);
            QVERIFY(q.exec(QStringLiteral("CREATE TABLE t_log (FDate TEXT)")));
            for (const QString& t : stamps) QVERIFY(q.exec(QStringLiteral("INSERT INTO t_log VALUES ('%1')").arg(t)));
            QVERIFY2(q.exec(logclear::buildStatement(c)), qPrintable(q.lastError().text()));
            QVERIFY(q.exec(QStringLiteral("SELECT FDate FROM t_log ORDER BY FDate")));
            QStringList left;
            while (q.next()) left << q.value(0).toString();
            // Taking out what is left turns `stamps` into the list of entries the statement
            // removed, still in the order of `removed`.
            for (const QString& t : left) stamps.removeOne(t);
        }
        QSqlDatabase::removeDatabase(QStringLiteral("log"));
        QCOMPARE(stamps, removed);
    }
}

void TstLog::dateLiteralIgnoresTheLocale() {
    // A default-constructed QLocale is a copy of the current default. That default is shared by
    // the process, so it is put back after the loop for the tests that follow.
    const QLocale saved;
    for (auto lang : {QLocale::Arabic, QLocale::German, QLocale::Chinese, QLocale::Hindi}) {
        QLocale::setDefault(QLocale(lang));
        QCOMPARE(logclear::dateLiteral(QDate(2014, 9, 10)), QStringLiteral("2014-09-10T00:00:00"));
        QCOMPARE(logclear::dateLiteral(QDate(1601, 1, 1)), QStringLiteral("1601-01-01T00:00:00"));
    }
    QLocale::setDefault(saved);
}

// The texts a user reads when a range is refused.
void TstLog::refusedChoiceRaises_data() {
    QTest::addColumn<QDate>("from");
    QTest::addColumn<QDate>("to");
    QTest::addColumn<QString>("text");
    const QDate design(2014, 9, 10);
    QTest::newRow("end 9999-12-31")
        << design << logclear::kLastDate
        << QStringLiteral(u"结束日期不能是9999-12-31：该日之后没有日期，无法按次日零时清除。请选择更早的结束日期。");
    QTest::newRow("no start date") << QDate() << design << QStringLiteral(u"请选择有效的起止日期。");
    QTest::newRow("start before 1601") << QDate(1600, 12, 31) << design
                                       << QStringLiteral(u"日期须在1601-01-01至9999-12-31之间。");
    QTest::newRow("reversed: both dates named")
        << QDate(2026, 12, 10) << QDate(2026, 12, 1)
        << QStringLiteral(u"开始日期2026-12-10晚于结束日期2026-12-01，该时段不存在。请重新选择起止日期。");
    QTest::newRow("reversed by one day")
        << QDate(2014, 9, 11) << design
        << QStringLiteral(u"开始日期2014-09-11晚于结束日期2014-09-10，该时段不存在。请重新选择起止日期。");
}

// The same text has to come from both ways of asking: returned by refusal(), and raised by
// buildStatement() as an InvalidCall failure. A caller that skips the first still gets no
// statement.
void TstLog::refusedChoiceRaises() {
    QFETCH(QDate, from);
    QFETCH(QDate, to);
    QFETCH(QString, text);
    QCOMPARE(logclear::refusal(Choice{false, from, to}), std::optional<QString>(text));
    try {
        logclear::buildStatement(Choice{false, from, to});
        QFAIL("no failure raised");
    } catch (const host::Error& e) {
        QCOMPARE(e.number(), host::fail::InvalidCall);
        QCOMPARE(e.description(), text);
    }
}

void TstLog::sendPassesBothByReference() {
    // The user is "a" and not the default name, so the row checked at the end shows that the name
    // was taken from this string.
    QString props = logtest::propsOf(connection_, QStringLiteral("a"));
    const QString original = props;
    logtest::billRecord().writeBackProps = QStringLiteral("changed by the component");
    // The recorder notes the statement without running it, so no row is removed and the returned
    // count is 0.
    QCOMPARE(logclear::send(Choice{false, QDate(2014, 9, 10), QDate(2014, 9, 10)}, props), 0);

    const logtest::BillRecord& r = logtest::billRecord();
    QCOMPARE(r.created, 1);
    QCOMPARE(r.calls.size(), 1);
    QCOMPARE(r.calls[0].argCount, 2);
    // The recorder copies the argument before it writes back, so this is the text as it was sent.
    QCOMPARE(r.calls[0].props, original);
    // The statement of the choice, as the statement tests check it.
    QCOMPARE(r.calls[0].statement, logclear::buildStatement(Choice{false, QDate(2014, 9, 10), QDate(2014, 9, 10)}));
    QVERIFY(r.calls[0].propsByRef);
    QVERIFY(r.calls[0].statementByRef);
    QVERIFY(r.last.expired());  // released once the call has returned
    // By reference: the component's write reaches the caller's text.
    QCOMPARE(props, QStringLiteral("changed by the component"));
    // The clearing's own row, with the user of the property string it was given.
    const host::ConnectionRef c = host::Connection::open(connection_);
    // The five entries of the company plus the clearing's own row.
    QCOMPARE(logtest::logCount(*c), 6);
    const QList<logtest::LogRow> trail = logtest::logRows(*c, trail::kClearLogFunction);
    QCOMPARE(trail.size(), 1);
    QCOMPARE(trail[0].description, QStringLiteral(u"清除日志(2014-09-10 至 2014-09-10): 清除 0 条; 用户 a"));
    QCOMPARE(trail[0].userId, 1);
    QVERIFY(!trail[0].machine.isEmpty());
}

void TstLog::sendUsesTheProgramsPropertyString() {
    // A reference to the program's own string: the assignment below is what send reads, and the
    // saved text is put back at the end.
    QString& global = Application::g_strPropsString();
    const QString saved = global;
    // Neither UserName nor UserID is given, so this send also has to manage without a user.
    global = QStringLiteral("ConnectString={%1};SubID=GL").arg(connection_);
    logclear::send(Choice{true, QDate(2014, 9, 10), logclear::kLastDate});
    QCOMPARE(logtest::billRecord().calls.size(), 1);
    QCOMPARE(logtest::billRecord().calls[0].props, global);
    QCOMPARE(logtest::billRecord().calls[0].statement, QStringLiteral("Truncate Table t_log"));
    global = saved;
}

void TstLog::refusedChoiceNeverReachesExesql() {
    QString props = QStringLiteral("p");
    QVERIFY_THROWS_EXCEPTION(host::Error,
                             logclear::send(Choice{false, QDate(2014, 9, 10), logclear::kLastDate}, props));
    // No call was recorded, and no instance is still alive. An expired pointer also fits an
    // instance that was never made, so the test leaves open whether send creates the component
    // before it refuses.
    QVERIFY(logtest::billRecord().calls.isEmpty());
    QVERIFY(logtest::billRecord().last.expired());
}

void TstLog::failuresPassOnUnchanged_data() {
    QTest::addColumn<bool>("registered");
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("description");
    QTest::newRow("exesql fails") << true << int(host::fail::Database) << QStringLiteral("table t_log is locked");
    // The empty description means that the exact text is not compared; it must just contain the
    // class name.
    QTest::newRow("component missing") << false << int(host::fail::CannotCreate) << QString();
}

void TstLog::failuresPassOnUnchanged() {
    QFETCH(bool, registered);
    QFETCH(int, number);
    QFETCH(QString, description);
    if (!registered) host::unregisterClass(logclear::kComponent);
    // Has no effect in the "component missing" row, where no recorder is created to raise it;
    // there the number is the one the host reports itself.
    logtest::billRecord().failNumber = number;
    logtest::billRecord().failDescription = description;
    QString props = logtest::propsOf(connection_);
    const QString original = props;
    try {
        logclear::send(Choice{true, {}, {}}, props);
        QFAIL("no failure");
    } catch (const host::Error& e) {
        QCOMPARE(e.number(), number);
        if (!description.isEmpty()) QCOMPARE(e.description(), description);
        QVERIFY(e.description().contains(registered ? description : logclear::kComponent));
        // The host's own record of the failure must still agree with the exception while it is
        // being handled.
        QCOMPARE(host::currentFailure().number, number);
    }
    QCOMPARE(props, original);
    QVERIFY(logtest::billRecord().last.expired());
    // Rolled back: the log as it was, without a row of the clearing.
    const host::ConnectionRef c = host::Connection::open(connection_);
    // The five entries alone. A sixth would mean that the clearing's row was committed although
    // the component failed.
    QCOMPARE(logtest::logCount(*c), 5);
    QVERIFY(logtest::logRows(*c, trail::kClearLogFunction).isEmpty());
}

QTEST_GUILESS_MAIN(TstLog)
#include "tst_log.moc"
