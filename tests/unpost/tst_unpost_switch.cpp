// The de-posting switch on a real database: an SQLite file and the PostgreSQL
// test server, the backend a data row.

#include "host/database.h"
#include "host/failure.h"
#include "login/Application.h"
#include "tests/support/backends.h"
#include "tests/support/pgtest.h"
#include "unpost/EnableUnpost.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Keeps the captions in the order the click sends them, so a test can check both their text and
// how many were sent. An empty list means the window was not touched at all.
class Captions : public unpost::EnableUnpostView {
public:
    QStringList seen;
    void setEnableUnpostCaption(const QString& c) override { seen << c; }
};

// The caption names what the next click will do, not the present state: a switch that is off shows
// Enable, one that is on shows Disable.
const QString Enable = QStringLiteral("启用反过账");
const QString Disable = QStringLiteral("禁用反过账");

}  // namespace

// QtTest runs the private slots as tests, taking the rows of X from X_data and calling init()
// before each row. The helpers above the slots are plain private members, so they are not run as
// tests. Since the class with Q_OBJECT lives in a .cpp file, its .moc has to be included at the
// end.
class TestUnpostSwitch : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    // The database is kept for the whole run and only its tables are rebuilt for each row, so a
    // later row of the same backend finds its connection string here.
    QHash<QString, QString> companies_;  // backend to its company, made at its first row
    // Connection string of the current row. The helpers use it instead of the global one, which
    // some tests blank to make the code under test fail.
    QString cs_;

    void exec(const QString& sql) { host::Connection::open(cs_)->execute(sql); }
    int count(const QString& sql) {
        auto rs = host::Connection::open(cs_)->execute(sql);
        return rs->value(0).toInt32();
    }
    // Counts the key under whatever category, so a row left behind under another category shows up
    // as a second one.
    int settingRows() {
        return count(QStringLiteral("SELECT COUNT(*) FROM t_SystemProfile WHERE FKey='StartNewAcctStd'"));
    }
    // Type 4, object 0 and index 9 together mark the switch's right. makeTables() adds rows that
    // match only two of the three, and these must not be counted.
    int rightRows() {
        return count(
            QStringLiteral("SELECT COUNT(*) FROM t_ObjectAccessType WHERE FObjectType=4 AND FObjectID=0 AND FIndex=9"));
    }
    // Gives category and value in one string, such as "GL=1", or "none" without a row. It reads
    // just the first row and the query sets no order, so with several rows the answer is not
    // settled; the tests check settingRows() beside it.
    QString settingValue() {
        auto rs = host::Connection::open(cs_)->execute(
            QStringLiteral("SELECT FCategory, FValue FROM t_SystemProfile WHERE FKey='StartNewAcctStd'"));
        return rs->eof() ? QStringLiteral("none") : rs->value(0).toText() + QLatin1Char('=') + rs->value(1).toText();
    }
    // Drops and recreates the tables, so a test may call it again after init() to get another
    // FValue column. With "VARCHAR(255)" and "CAST(FValue AS INTEGER) <> 1" the column becomes
    // FValue VARCHAR(255) CHECK (CAST(FValue AS INTEGER) <> 1). The setting table is left empty,
    // while the access-right table starts with three rows that are not the switch's.
    void makeTables(const QString& valueType, const QString& valueCheck = QString()) {
        exec(QStringLiteral("DROP TABLE IF EXISTS t_SystemProfile"));
        exec(QStringLiteral("DROP TABLE IF EXISTS t_ObjectAccessType"));
        exec(QStringLiteral("DROP TABLE IF EXISTS t_log"));
        exec(
            QStringLiteral("CREATE TABLE t_log (FDate TIMESTAMP NOT NULL, FUserID INTEGER NOT NULL, FFunctionID "
                           "VARCHAR(40), FDescription VARCHAR(1000), FMachineName VARCHAR(100))"));
        // There is no unique key and FValue may be null: the tests need double setting rows and a
        // stored NULL.
        exec(QStringLiteral("CREATE TABLE t_SystemProfile (FCategory VARCHAR(30) NOT NULL, FKey VARCHAR(100) NOT NULL, "
                            "FValue %1%2)")
                 .arg(valueType, valueCheck.isEmpty() ? QString() : QStringLiteral(" CHECK (") + valueCheck + ')'));
        exec(
            QStringLiteral("CREATE TABLE t_ObjectAccessType (FObjectType INTEGER NOT NULL, FObjectID INTEGER NOT NULL, "
                           "FIndex INTEGER NOT NULL, FAccessMask INTEGER, FAccessUse INTEGER, FName VARCHAR(80), "
                           "FDescription VARCHAR(255), FName_cht VARCHAR(80), FName_en VARCHAR(80), "
                           "FDescription_cht VARCHAR(255), FDescription_en VARCHAR(255))"));
        // Same object, another index: toggleSequence() checks that this row outlives the clicks.
        exec(QStringLiteral(
            "INSERT INTO t_ObjectAccessType (FObjectType, FObjectID, FIndex, FName) VALUES (4, 0, 8, 'other')"));
        // The same index of another object and of another type of object: not the switch's.
        exec(
            QStringLiteral("INSERT INTO t_ObjectAccessType (FObjectType, FObjectID, FIndex, FName) VALUES "
                           "(4, 1, 9, 'other object')"));
        exec(
            QStringLiteral("INSERT INTO t_ObjectAccessType (FObjectType, FObjectID, FIndex, FName) VALUES "
                           "(5, 0, 9, 'other type')"));
    }

private slots:
    void initTestCase() { QVERIFY(dir_.isValid()); }
    void init() {
        GL_INIT_BACKEND(backend);
        // A reference into the hash: the first row of a backend finds an empty string here, and
        // the assignment below fills the stored entry itself.
        QString& cs = companies_[backend];
        if (cs.isEmpty()) {
            if (backend == testbackends::kPostgresql) {
                cs = pgtest::freshDatabase();
            } else {
                const QString path = dir_.filePath(QStringLiteral("company.db"));
                QFile f(path);
                // A file of zero length is a valid empty SQLite database, so makeTables() can
                // create its tables in it.
                QVERIFY(f.open(QIODevice::WriteOnly));
                f.close();
                cs = QStringLiteral("Provider=SQLite;Data Source=") + path;
            }
        }
        // Both strings are set for every row, which also restores the global one after a test that
        // blanked it.
        cs_ = cs;
        Application::g_strConnString() = cs_;
        makeTables(QStringLiteral("VARCHAR(255)"));
    }

    // The value is an SQL literal put into the INSERT as it stands, hence the quotes inside the
    // strings and the bare NULL. QString() inserts no row, whereas "''" inserts a row holding an
    // empty text; the first expects none, the second failure 13.
    void valueForms_data() {
        testbackends::addColumn();
        QTest::addColumn<QString>("column");
        QTest::addColumn<QString>("value");     // as written in the INSERT; empty: no row
        QTest::addColumn<QString>("expected");  // true, false, none, or the failure number
        const QString text = QStringLiteral("VARCHAR(255)");
        const QString integer = QStringLiteral("INTEGER");
        for (const QString& b : testbackends::here()) {
            testbackends::newRow(b, QStringLiteral("no row")) << text << QString() << "none";
            testbackends::newRow(b, QStringLiteral("text 1")) << text << "'1'"
                                                              << "true";
            testbackends::newRow(b, QStringLiteral("text 0")) << text << "'0'"
                                                              << "false";
            // Text is judged by its numeric value and not compared with '1' or '0': -1 and 2.5
            // count as on, 0.0 as off.
            testbackends::newRow(b, QStringLiteral("text -1")) << text << "'-1'"
                                                               << "true";
            testbackends::newRow(b, QStringLiteral("text 0.0")) << text << "'0.0'"
                                                                << "false";
            testbackends::newRow(b, QStringLiteral("text 2.5")) << text << "'2.5'"
                                                                << "true";
            testbackends::newRow(b, QStringLiteral("text True")) << text << "'True'"
                                                                 << "true";
            // The words true and false are accepted whatever their case.
            testbackends::newRow(b, QStringLiteral("text tRUE")) << text << "'tRUE'"
                                                                 << "true";
            testbackends::newRow(b, QStringLiteral("text false")) << text << "'false'"
                                                                  << "false";
            testbackends::newRow(b, QStringLiteral("number 1")) << integer << "1"
                                                                << "true";
            testbackends::newRow(b, QStringLiteral("number 0")) << integer << "0"
                                                                << "false";
            testbackends::newRow(b, QStringLiteral("number 7")) << integer << "7"
                                                                << "true";
            // A row holding NULL is a failure, unlike a missing row, and the column type makes no
            // difference to its number.
            testbackends::newRow(b, QStringLiteral("NULL")) << text << "NULL"
                                                            << "94";
            testbackends::newRow(b, QStringLiteral("NULL number")) << integer << "NULL"
                                                                   << "94";
            testbackends::newRow(b, QStringLiteral("empty text")) << text << "''"
                                                                  << "13";
            testbackends::newRow(b, QStringLiteral("other text")) << text << "'yes'"
                                                                  << "13";
            testbackends::newRow(b, QStringLiteral("blank text")) << text << "' '"
                                                                  << "13";
        }
    }

    void valueForms() {
        QFETCH(QString, column);
        QFETCH(QString, value);
        QFETCH(QString, expected);
        makeTables(column);
        // This tests the literal, not the stored value: "''" is two characters long, so the empty
        // text does get its row.
        if (!value.isEmpty())
            exec(QStringLiteral(
                     "INSERT INTO t_SystemProfile (FCategory, FKey, FValue) VALUES ('GL', 'StartNewAcctStd', %1)")
                     .arg(value));
        QString got;
        try {
            // Three outcomes: no value when the row is missing, otherwise on or off. The inner
            // test dereferences v only after the first has ruled out the empty case.
            const std::optional<bool> v = unpost::GetEnableUnpost();
            got = !v ? QStringLiteral("none") : *v ? QStringLiteral("true") : QStringLiteral("false");
        } catch (const host::Error& e) {
            // The failure has to name its source both in the exception and in the current failure
            // the host keeps.
            QCOMPARE(e.failure().source, QStringLiteral("GetEnableUnpost"));
            QCOMPARE(host::currentFailure().source, QStringLiteral("GetEnableUnpost"));
            got = QString::number(e.number());
        }
        QCOMPARE(got, expected);

        // The load step: the flag and the caption, no row reading as off; a failure passes on.
        if (expected.at(0).isDigit()) {
            // An expected text that starts with a digit, "94" or "13", is a failure number; the
            // other outcomes are words.
            QVERIFY_THROWS_EXCEPTION(host::Error, unpost::loadEnableUnpost());
        } else {
            const unpost::SwitchState s = unpost::loadEnableUnpost();
            // "none" is not "true", so a missing row expects enabled to be false and the Enable
            // caption.
            QCOMPARE(s.enabled, expected == QLatin1String("true"));
            QCOMPARE(s.caption, s.enabled ? Disable : Enable);
        }
    }

    void readFailures_data() { testbackends::addRows(); }
    void readFailures() {
        // A query that fails is raised again with the same number and description
        // as the database gives for a read of the missing table.
        exec(QStringLiteral("DROP TABLE t_SystemProfile"));
        // Filled by a direct read, so the expected number and text come from the backend in use
        // and need not be written out for each one.
        host::Failure direct;
        try {
            host::Connection::open(cs_)->execute(
                QStringLiteral("SELECT FValue FROM t_SystemProfile WHERE FKey='StartNewAcctStd'"), 0);
        } catch (const host::Error& e) {
            direct = e.failure();
        }
        // Without this check a direct read that happened to succeed would leave nothing meaningful
        // to compare with.
        QVERIFY(direct.isSet());
        try {
            unpost::GetEnableUnpost();
            // QFAIL records the failure and returns from the test; it does not throw, so the
            // handler below never sees it.
            QFAIL("no failure");
        } catch (const host::Error& e) {
            QCOMPARE(e.number(), direct.number);
            QCOMPARE(e.description(), direct.description);
            QCOMPARE(e.failure().source, QStringLiteral("GetEnableUnpost"));
        }
        // A connection that cannot be opened: the client's own failure, unchanged.
        Application::g_strConnString() = QString();
        try {
            unpost::GetEnableUnpost();
            QFAIL("no failure");
        } catch (const host::Error& e) {
            QVERIFY(e.failure().source != QLatin1String("GetEnableUnpost"));
        }
    }

    void toggleSequence_data() { testbackends::addRows(); }
    // Enabling, disabling, enabling again: the setting row, the flag, the caption
    // and the access-right row follow each other; every key row goes, one 'GL' row stays.
    void toggleSequence() {
        // The key starts out twice, under 'XX' and 'GL'. Both hold '0', so the load reads off
        // whichever row it meets first.
        exec(QStringLiteral(
            "INSERT INTO t_SystemProfile (FCategory, FKey, FValue) VALUES ('XX', 'StartNewAcctStd', '0')"));
        exec(QStringLiteral(
            "INSERT INTO t_SystemProfile (FCategory, FKey, FValue) VALUES ('GL', 'StartNewAcctStd', '0')"));
        // Another key in the same category, to show that the click replaces rows by key and not by
        // category.
        exec(QStringLiteral(
            "INSERT INTO t_SystemProfile (FCategory, FKey, FValue) VALUES ('GL', 'CurrentYear', '2026')"));
        unpost::SwitchState s = unpost::loadEnableUnpost();
        QCOMPARE(s.enabled, false);
        QCOMPARE(s.caption, Enable);

        // The flag belongs to the caller and is passed by reference. Each click writes its
        // opposite and updates it, so the same variable carries the state through all three
        // clicks.
        bool flag = s.enabled;
        Captions view;
        unpost::cmdEnableUnpostClick(flag, view);
        QCOMPARE(flag, true);
        QCOMPARE(view.seen, QStringList{Disable});
        QCOMPARE(settingValue(), QStringLiteral("GL=1"));
        // Two rows before the click, one after it: the 'XX' row is gone and was not merely passed
        // over.
        QCOMPARE(settingRows(), 1);
        QCOMPARE(rightRows(), 1);
        {
            // The columns are read by position, so their order here must match the expected list.
            // Numbers are compared as text, the mask 4 as "4".
            auto rs = host::Connection::open(cs_)->execute(QStringLiteral(
                "SELECT FAccessMask, FAccessUse, FName, FDescription, FName_cht, FName_en, FDescription_cht, "
                "FDescription_en FROM t_ObjectAccessType WHERE FObjectType=4 AND FObjectID=0 AND FIndex=9"));
            QStringList got;
            for (int i = 0; i < 8; ++i) got << rs->value(i).toText();
            QCOMPARE(got, (QStringList{"4", "3145728", "反过账", "可对凭证进行反过账处理", "反過賬", "De-post",
                                       "可對憑證進行反過賬處理", "Can cancel posting for vouchers"}));
        }

        unpost::cmdEnableUnpostClick(flag, view);
        QCOMPARE(flag, false);
        // The list keeps growing, so this also proves that each click sent exactly one caption.
        QCOMPARE(view.seen, (QStringList{Disable, Enable}));
        // Disabling keeps the setting row and stores 0 in it, while the access right is deleted
        // outright.
        QCOMPARE(settingValue(), QStringLiteral("GL=0"));
        QCOMPARE(rightRows(), 0);

        unpost::cmdEnableUnpostClick(flag, view);
        QCOMPARE(flag, true);
        QCOMPARE(rightRows(), 1);
        // The other rows of both tables are left alone.
        QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM t_SystemProfile WHERE FKey='CurrentYear'")), 1);
        QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM t_ObjectAccessType WHERE FIndex=8")), 1);
        // The two are the rows (4, 1, 9) and (5, 0, 9) from makeTables(); each differs from the
        // switch's right in one column.
        QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM t_ObjectAccessType WHERE FIndex=9 AND "
                                      "(FObjectType<>4 OR FObjectID<>0)")),
                 2);
    }

    // One click on a company in a given state: what is written follows the
    // flag, the rest the value read back; a statement the database refuses
    // takes the whole click back (the setting, the flag, the caption and the
    // access right stay as they were).
    void click_data() {
        testbackends::addColumn();
        // click() compares these names literally. A name it does not know gets the plain setup:
        // value '0', no extra rule and no access right.
        QTest::addColumn<QString>("state");  // what the company holds before the click
        QTest::addColumn<bool>("flag");      // the flag the window loaded
        QTest::addColumn<bool>("refused");   // the click raises
        QTest::addColumn<bool>("flagAfter");
        // An empty list expects that the view was never called.
        QTest::addColumn<QStringList>("captions");
        QTest::addColumn<QString>("setting");
        QTest::addColumn<int>("rights");
        for (const QString& b : testbackends::here()) {
            // The access-right row is there already: it is replaced, never doubled.
            testbackends::newRow(b, QStringLiteral("enabling over two access rights"))
                << QStringLiteral("two rights") << false << false << true << QStringList{Disable}
                << QStringLiteral("GL=1") << 1;
            // Loaded before someone else enabled it.
            testbackends::newRow(b, QStringLiteral("a stale flag writes its opposite"))
                << QStringLiteral("on") << false << false << true << QStringList{Disable} << QStringLiteral("GL=1")
                << 1;
            // Enabling has to write 1, which the CHECK refuses. GL=0 afterwards shows that the old
            // row is still there.
            testbackends::newRow(b, QStringLiteral("the insert refused"))
                << QStringLiteral("no 1 allowed") << false << true << false << QStringList() << QStringLiteral("GL=0")
                << 0;
            // The flag is on although the company holds 0; the click writes 0, which the same
            // CHECK lets through.
            testbackends::newRow(b, QStringLiteral("disabling under the rule that refused enabling"))
                << QStringLiteral("no 1 allowed") << true << false << false << QStringList{Enable}
                << QStringLiteral("GL=0") << 0;
            // Another session's rule, say: the setting is never left on without its right.
            testbackends::newRow(b, QStringLiteral("the access right refused"))
                << QStringLiteral("no right allowed") << false << true << false << QStringList()
                << QStringLiteral("GL=0") << 0;
        }
    }
    // Builds the state, clicks once and then makes the same checks whether or not the click was
    // refused. For a refused click the expected values are simply those from before it.
    void click() {
        QFETCH(QString, state);
        QFETCH(bool, flag);
        QFETCH(bool, refused);
        QFETCH(bool, flagAfter);
        QFETCH(QStringList, captions);
        QFETCH(QString, setting);
        QFETCH(int, rights);
        const QString right = QStringLiteral(
            "INSERT INTO t_ObjectAccessType (FObjectType, FObjectID, FIndex, FAccessMask, FAccessUse, FName) VALUES "
            "(4, 0, 9, 4, 3145728, 'de-post')");
        if (state == QLatin1String("no 1 allowed"))
            makeTables(QStringLiteral("VARCHAR(255)"), QStringLiteral("CAST(FValue AS INTEGER) <> 1"));
        // The table is built anew with a rule against index 9. The rows from makeTables() are not
        // put back, as two of them have that index and would be refused themselves.
        if (state == QLatin1String("no right allowed")) {
            exec(QStringLiteral("DROP TABLE t_ObjectAccessType"));
            exec(QStringLiteral(
                "CREATE TABLE t_ObjectAccessType (FObjectType INTEGER NOT NULL, FObjectID INTEGER NOT NULL, "
                "FIndex INTEGER NOT NULL CHECK (FIndex <> 9), FAccessMask INTEGER, FAccessUse INTEGER, "
                "FName VARCHAR(80), FDescription VARCHAR(255), FName_cht VARCHAR(80), FName_en VARCHAR(80), "
                "FDescription_cht VARCHAR(255), FDescription_en VARCHAR(255))"));
        }
        // The table has no unique key, so the same right can be there twice; the click must leave
        // one.
        if (state == QLatin1String("two rights")) {
            exec(right);
            exec(right);
        }
        // This has to come after the rebuild above, since makeTables() drops the setting table.
        // Only "on" starts with '1'; the '0' of the other states also satisfies the "no 1 allowed"
        // rule.
        exec(QStringLiteral("INSERT INTO t_SystemProfile (FCategory, FKey, FValue) VALUES ('GL', 'StartNewAcctStd', "
                            "'%1')")
                 .arg(state == QLatin1String("on") ? 1 : 0));

        Captions view;
        if (refused)
            QVERIFY_THROWS_EXCEPTION(host::Error, unpost::cmdEnableUnpostClick(flag, view));
        else
            unpost::cmdEnableUnpostClick(flag, view);
        QCOMPARE(flag, flagAfter);
        QCOMPARE(view.seen, captions);
        QCOMPARE(settingValue(), setting);
        QCOMPARE(settingRows(), 1);
        QCOMPARE(rightRows(), rights);
    }

    // A click that cannot reach the database must raise before it changes the flag or the caption,
    // or the window would show a state that was never stored.
    void toggleWithoutConnection() {
        Application::g_strConnString() = QString();
        bool flag = false;
        Captions view;
        QVERIFY_THROWS_EXCEPTION(host::Error, unpost::cmdEnableUnpostClick(flag, view));
        QCOMPARE(flag, false);
        QVERIFY(view.seen.isEmpty());
    }
};

// Runs with a QCoreApplication, so no display is needed; Captions takes the place of the window.
QTEST_GUILESS_MAIN(TestUnpostSwitch)
#include "tst_unpost_switch.moc"
