// A narrowed de-posting run (voucher groups, a number range in one group, a
// range of voucher dates) on SQLite files and on PostgreSQL through ODBC, the
// backend a data row: it takes exactly the vouchers a selection written here
// in plain SQL takes, leaves everything else as it was, keeps its reason in
// its log row, and a filter it cannot use changes nothing.

#include "host/components.h"
#include "host/failure.h"
#include "host/object.h"
#include "ledger/demo.h"
#include "ledger/preview.h"
#include "ledger/register.h"
#include "ledger/selection.h"
#include "ledger/session.h"
#include "ledger/valuedictionary.h"
#include "ledger/voucherupdate.h"
#include "ledgercheck.h"
#include "tests/support/backends.h"
#include "tests/support/pgtest.h"

#include <QTemporaryDir>
#include <QtTest>

#include <set>

using namespace ledgercheck;

namespace {

// The dates in the data rows and the December 29 literal in company() have to lie in this year and
// period; change them together, or the date ranges select nothing.
constexpr int kYear = 2026;
constexpr int kPeriod = 12;

using ledgercheck::Company;

// Gives each row as one string with its cells joined by '|', so that results compare as plain
// text: (7, NULL, a) becomes "7|<null>|a", which keeps a NULL apart from an empty string. A
// failing query ends the process, so it can't pass for a result without rows.
QStringList rowsOf(host::Connection& c, const QString& sql) {
    QSqlQuery q(c.database());
    q.setForwardOnly(true);
    if (!q.exec(sql)) qFatal("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
    QStringList out;
    while (q.next()) {
        QStringList cells;
        for (int i = 0; i < q.record().count(); ++i)
            cells << (q.value(i).isNull() ? QStringLiteral("<null>") : q.value(i).toString());
        out << cells.join(QLatin1Char('|'));
    }
    return out;
}

// Every table but the log and the balances, whole; the vouchers outside `ids` alone.
QString rest(host::Connection& c, const std::set<int>& ids) {
    QString out;
    for (const QString& t : kTables) {
        // The run writes to the log and the balances, so they can't be expected to stay equal;
        // narrowedRun checks them through the log row and checkInvariant. Vouchers follow below,
        // row by row.
        if (t == QLatin1String("t_log") || t == QLatin1String("t_Balance") || t == QLatin1String("t_Voucher")) continue;
        // SQL promises no row order by itself; sorting on the first two columns lets equal
        // contents give equal text before and after the run.
        out += t + u'\n' + rowsOf(c, QStringLiteral("SELECT * FROM %1 ORDER BY 1, 2").arg(t)).join(u'\n') + u'\n';
    }
    out += QStringLiteral("t_Voucher\n");
    // The id is read back as the first '|' field of the row, which relies on FVoucherID being the
    // first column of t_Voucher.
    for (const QString& row : rowsOf(c, QStringLiteral("SELECT * FROM t_Voucher ORDER BY FVoucherID")))
        if (!ids.count(row.section(u'|', 0, 0).toInt())) out += row + u'\n';
    return out;
}

// Builds the inside of an SQL IN list: 记 and 付 become '记', '付'. Quotes within a name are not
// doubled, so this takes only names without an apostrophe, as in the data rows.
QString sqlNames(const QStringList& names) {
    QStringList quoted;
    for (const QString& n : names) quoted << u'\'' + n + u'\'';
    return quoted.join(QStringLiteral(", "));
}

}  // namespace

// Checks the narrowing from three sides, each data row on a company of its own because a run
// changes what it works on. One test calls preview and run directly and holds both against a
// selection in SQL, then compares the tables before and after. Another sends the same kind of
// narrowing through the component's filter dictionary and expects either a matching result or a
// refusal that leaves the tables alone. The last covers turning group names into the ids that a
// narrowing needs.
class TestLedgerNarrow : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    // Raised before use, so the files are narrow1.db, narrow2.db and so on, and no call reopens a
    // company that an earlier run has changed.
    int serial_ = 0;

    // A demo company of period 12 whose vouchers' dates vary: on SQLite, in
    // the text forms other clients write (a time after a blank or a 'T', a
    // zone); the adjusting period's over its last days.
    Company company(const QString& backend, int vouchers) {
        ledger::DemoOptions o;
        o.vouchers = vouchers;
        o.seed = 17;
        o.year = kYear;
        o.period = kPeriod;
        o.logEntries = 20;
        o.today = QDate(kYear, 12, 20);
        Company out = ledgercheck::demoCompany(backend, o, dir_.filePath(QStringLiteral("narrow%1.db").arg(++serial_)));
        if (backend != testbackends::kPostgresql) {
            // The id decides the form: remainder 0 adds a late time, 1 midnight after a 'T', 2 a
            // time with a zone, 3 leaves the date bare. Voucher 6 on 2026-12-12 becomes
            // 2026-12-12T21:30:00-05:00, which is already the 13th in UTC but must still count as
            // the 12th. Only SQLite gets this, where the date is handled as text.
            ledger::execSql(*out.c,
                            QStringLiteral("UPDATE t_Voucher SET FDate = CASE FVoucherID % 4 WHEN 0 THEN FDate || "
                                           "' 23:59:59' WHEN 1 THEN FDate || 'T00:00:00' WHEN 2 THEN FDate || "
                                           "'T21:30:00-05:00' ELSE FDate END"),
                            QStringLiteral("test"));
        }
        // Comes after the update above, so the vouchers it moves carry a bare date whatever their
        // id. It puts adjusting vouchers inside the range of the "adjusting, dates" row.
        ledger::execSql(*out.c,
                        QStringLiteral("UPDATE t_Voucher SET FDate = '2026-12-29' WHERE FAdjust = 1 AND "
                                       "FVoucherID % 3 = 0"),
                        QStringLiteral("test"));
        return out;
    }

private slots:
    void initTestCase() {
        // When a check fails here, Qt Test skips the test functions, so none runs without a
        // directory for its company.
        QVERIFY(dir_.isValid());
        ledger::registerDataComponents();
        ledger::registerValueDictionary();
    }

    // An empty group list, a first number of -1 and an invalid date each mean that this part
    // doesn't narrow. The values of a row must follow the order of the columns, starting at
    // "adjust".
    void narrowedRun_data() {
        testbackends::addColumn();
        QTest::addColumn<bool>("adjust");
        QTest::addColumn<QStringList>("groups");
        QTest::addColumn<int>("first");  // -1: no number range
        QTest::addColumn<int>("last");
        QTest::addColumn<QDate>("from");
        QTest::addColumn<QDate>("to");
        QTest::addColumn<QString>("reason");
        // 199 characters and one more make 200, the longest reason expected to pass; filterKeys
        // expects 201 to be refused. The last character takes three bytes in UTF-8, so a limit
        // counted in bytes would show up here.
        const QString longest = QString(199, u'x') + QStringLiteral(u"因");
        for (const QString& b : testbackends::here()) {
            const QDate none;
            testbackends::newRow(b, QStringLiteral("one group"))
                << false << QStringList{QStringLiteral(u"收")} << -1 << -1 << none << none << QStringLiteral("fix");
            testbackends::newRow(b, QStringLiteral("two groups"))
                << false << QStringList{QStringLiteral(u"记"), QStringLiteral(u"付")} << -1 << -1 << none << none
                << QString();
            testbackends::newRow(b, QStringLiteral("numbers in a group"))
                << false << QStringList{QStringLiteral(u"记")} << 5 << 40 << none << none << longest;
            // Both end days belong to the range. The reason carries a quote and an SQL comment
            // mark, and has to come back from the log unchanged.
            testbackends::newRow(b, QStringLiteral("dates"))
                << false << QStringList() << -1 << -1 << QDate(kYear, 12, 10) << QDate(kYear, 12, 12)
                << QStringLiteral(u"重新审核 'quoted'; --");
            // With one day as both ends, a comparison of the whole text would lose vouchers:
            // '2026-12-01 23:59:59' sorts after '2026-12-01'.
            testbackends::newRow(b, QStringLiteral("first day alone"))
                << false << QStringList() << -1 << -1 << QDate(kYear, 12, 1) << QDate(kYear, 12, 1) << QString();
            testbackends::newRow(b, QStringLiteral("last day alone"))
                << false << QStringList() << -1 << -1 << QDate(kYear, 12, 31) << QDate(kYear, 12, 31) << QString();
            testbackends::newRow(b, QStringLiteral("combined"))
                << false << QStringList{QStringLiteral(u"转")} << 1 << 30 << QDate(kYear, 12, 5) << QDate(kYear, 12, 20)
                << QStringLiteral("month-end");
            testbackends::newRow(b, QStringLiteral("adjusting, a group"))
                << true << QStringList{QStringLiteral(u"付")} << -1 << -1 << none << none << QString();
            testbackends::newRow(b, QStringLiteral("adjusting, dates"))
                << true << QStringList() << -1 << -1 << QDate(kYear, 12, 29) << QDate(kYear, 12, 30) << QString();
            // narrowedRun recognises this row by the end of its tag and expects an empty selection
            // for it alone; renaming it means changing the check there too.
            testbackends::newRow(b, QStringLiteral("matching nothing"))
                << false << QStringList{QStringLiteral(u"收")} << -1 << -1 << QDate(kYear - 1, 1, 1)
                << QDate(kYear - 1, 12, 31) << QString();
        }
    }
    // The run, its preview and a selection written here take the same
    // vouchers; nothing outside them changes; the ledger's invariant holds.
    void narrowedRun() {
        GL_FETCH_BACKEND(backend);
        QFETCH(bool, adjust);
        QFETCH(QStringList, groups);
        QFETCH(int, first);
        QFETCH(int, last);
        QFETCH(QDate, from);
        QFETCH(QDate, to);
        QFETCH(QString, reason);
        Company co = company(backend, 1200);
        host::Connection& c = *co.c;
        const bool lite = backend == testbackends::kSqlite;

        // The selection, written out here.
        QStringList where{QStringLiteral("v.FPosted = 1"), QStringLiteral("v.FYear = %1").arg(kYear)};
        where << (adjust ? QStringLiteral("v.FAdjust = 1")
                         : QStringLiteral("v.FAdjust = 0 AND v.FPeriod = %1").arg(kPeriod));
        // Selects by name through the group table, independently of voucherGroupIds, whose ids go
        // into the request further down.
        if (!groups.isEmpty())
            where << QStringLiteral("v.FGroupID IN (SELECT FGroupID FROM t_VoucherGroup WHERE FName IN (%1))")
                         .arg(sqlNames(groups));
        if (first >= 0) where << QStringLiteral("v.FNumber >= %1 AND v.FNumber <= %2").arg(first).arg(last);
        // The first ten characters of the SQLite text are the ISO date, which sorts in calendar
        // order whatever time or zone follows. PostgreSQL compares real dates. BETWEEN includes
        // both ends.
        if (from.isValid())
            where << (lite ? QStringLiteral("substr(v.FDate, 1, 10) BETWEEN '%1' AND '%2'")
                           : QStringLiteral("v.FDate BETWEEN DATE '%1' AND DATE '%2'"))
                         .arg(from.toString(Qt::ISODate), to.toString(Qt::ISODate));
        std::vector<Row> expected;
        std::set<int> selected;
        {
            QSqlQuery q(c.database());
            QVERIFY(q.exec(QStringLiteral("SELECT v.FVoucherID, (SELECT COUNT(*) FROM t_VoucherEntry e WHERE "
                                          "e.FVoucherID = v.FVoucherID AND e.FWrittenOff = 1), v.FGroupID, v.FYear, "
                                          "v.FPeriod, v.FNumber FROM t_Voucher v WHERE ") +
                           where.join(QStringLiteral(" AND "))));
            while (q.next()) {
                // The second value is the expected result code: 1 if at least one entry of the
                // voucher is written off, else 0. Three such entries still give 1.
                expected.push_back({q.value(0).toInt(), q.value(1).toInt() > 0 ? 1 : 0, q.value(2).toInt(),
                                    q.value(3).toInt(), q.value(4).toInt(), q.value(5).toInt()});
                selected.insert(q.value(0).toInt());
            }
        }
        // The query sets no order, while the comparisons below go element by element, so the
        // expected rows are put in key order first.
        std::sort(expected.begin(), expected.end(), [](const Row& a, const Row& b) { return a.key() < b.key(); });
        const bool nothing = QByteArray(QTest::currentDataTag()).endsWith("matching nothing");
        // Keeps the other rows from passing emptily: if the demo data no longer held a matching
        // voucher, every later comparison would just set nothing against nothing.
        QCOMPARE(expected.empty(), nothing);
        // Both snapshots must be taken before the run; the posters of written-off vouchers are
        // later compared with this one.
        const auto before = vouchers(c);
        const QString restBefore = rest(c, selected);

        ledger::UnpostRequest r;
        r.adjust = adjust;
        r.userId = 1;
        r.userName = QStringLiteral("administrator");
        r.machine = QStringLiteral("TESTBOX");
        r.reason = reason;
        const ledger::GroupLookup lookup = ledger::voucherGroupIds(c, groups);
        QVERIFY(lookup.ok());
        r.narrowing.groups = lookup.ids;
        // Without a number range the member keeps its default; passing -1 and -1 on would ask for
        // a range instead.
        if (first >= 0) r.narrowing.numbers = std::pair{first, last};
        r.narrowing.from = from;
        r.narrowing.to = to;

        // Has to come before the run, which clears the posted flag that the selection depends on.
        // The run must then still find the same rows, so a preview that unposted anything would be
        // noticed.
        const ledger::UnpostPreview preview = ledger::previewUnpost(c, adjust, r.narrowing);
        QCOMPARE(rows(*preview.rows), expected);
        std::shared_ptr<host::RecordSet> result;
        try {
            result = ledger::unpostByFilter(c, r);
        } catch (const host::Error& e) {
            QFAIL(qPrintable(QStringLiteral("the run failed: error %1: %2").arg(e.number()).arg(e.description())));
        }
        QCOMPARE(rows(*result), expected);

        // The selected vouchers lose their posting, those written off keep it; nothing else changes.
        const auto after = vouchers(c);
        for (const Row& e : expected) {
            const Voucher& v = after.at(e.id);
            // A voucher with code 0 loses both its posted flag and its poster; one with code 1 was
            // selected and reported, but stays posted under the same poster.
            QCOMPARE(v.posted, e.code == 0 ? 0 : 1);
            QCOMPARE(v.poster, e.code == 0 ? 0 : before.at(e.id).poster);
        }
        QCOMPARE(rest(c, selected), restBefore);
        const QStringList broken = ledger::checkInvariant(c);
        QVERIFY2(broken.isEmpty(), qPrintable(broken.mid(0, 5).join(u'\n')));

        // The log row says what the run took, and why.
        const QStringList logged =
            rowsOf(c, QStringLiteral("SELECT FDescription FROM t_log WHERE FFunctionID = 'Gl0407' AND FMachineName = "
                                     "'TESTBOX'"));
        // Exactly one row is expected even when nothing matched; its count is then 0. The machine
        // name set in the request tells it from other log entries.
        QCOMPARE(logged.size(), 1);
        // Only vouchers really unposted count: 12 selected with 2 written off must be logged as
        // 10.
        const auto done = std::count_if(expected.begin(), expected.end(), [](const Row& e) { return e.code == 0; });
        QVERIFY2(logged[0].contains(QStringLiteral("): 反过账 %1 张").arg(done)), qPrintable(logged[0]));
        // Works both ways: a given reason must close the description, and an empty one must not
        // leave the bare label at the end. The next check rules out the label anywhere else.
        QCOMPARE(logged[0].endsWith(QStringLiteral("; 原因: ") + reason), !reason.isEmpty());
        QVERIFY2(!reason.isEmpty() || !logged[0].contains(QStringLiteral("原因")), qPrintable(logged[0]));
        // The request carries only ids, yet the log has to show the names.
        for (const QString& g : groups) QVERIFY2(logged[0].contains(g), qPrintable(logged[0]));
        if (first >= 0) QVERIFY(logged[0].contains(QStringLiteral("凭证号 %1-%2").arg(first).arg(last)));
        if (from.isValid())
            QVERIFY(logged[0].contains(
                QStringLiteral("日期 %1 至 %2").arg(from.toString(Qt::ISODate), to.toString(Qt::ISODate))));
    }

    // The request through the component: the narrowing and the reason in the
    // filter's keys, as the tool sends them; a filter it cannot use is refused
    // before anything changes.
    void filterKeys_data() {
        testbackends::addColumn();
        QTest::addColumn<QVariantMap>("filter");
        QTest::addColumn<bool>("refused");
        const QDateTime d10(QDate(kYear, 12, 10), QTime(0, 0)), d12(QDate(kYear, 12, 12), QTime(0, 0));
        for (const QString& b : testbackends::here()) {
            testbackends::newRow(b, QStringLiteral("narrowed, with a reason"))
                << QVariantMap{{"strGroupIDs", "1,3"}, {"dtFromDate", d10}, {"dtToDate", d12}, {"strReason", "why"}}
                << false;
            testbackends::newRow(b, QStringLiteral("numbers, one group"))
                << QVariantMap{{"strGroupIDs", "2"}, {"lngFirstNumber", 3}, {"lngLastNumber", 9}} << false;
            // A number range is accepted only together with exactly one group; this row has none,
            // the next has two.
            testbackends::newRow(b, QStringLiteral("numbers without a group"))
                << QVariantMap{{"lngFirstNumber", 3}, {"lngLastNumber", 9}} << true;
            testbackends::newRow(b, QStringLiteral("numbers, two groups"))
                << QVariantMap{{"strGroupIDs", "1,2"}, {"lngFirstNumber", 3}, {"lngLastNumber", 9}} << true;
            testbackends::newRow(b, QStringLiteral("numbers reversed"))
                << QVariantMap{{"strGroupIDs", "1"}, {"lngFirstNumber", 9}, {"lngLastNumber", 3}} << true;
            testbackends::newRow(b, QStringLiteral("one end of the dates")) << QVariantMap{{"dtFromDate", d10}} << true;
            testbackends::newRow(b, QStringLiteral("dates reversed"))
                << QVariantMap{{"dtFromDate", d12}, {"dtToDate", d10}} << true;
            // Put unchecked into an IN list, this text would close the bracket and select every
            // group; it must be refused as an id list.
            testbackends::newRow(b, QStringLiteral("group ids with SQL"))
                << QVariantMap{{"strGroupIDs", "1) OR (1=1"}} << true;
            testbackends::newRow(b, QStringLiteral("reason too long"))
                << QVariantMap{{"strReason", QString(201, u'x')}} << true;
            testbackends::newRow(b, QStringLiteral("reason with a line break"))
                << QVariantMap{{"strReason", "one\ntwo"}} << true;
        }
    }
    void filterKeys() {
        GL_FETCH_BACKEND(backend);
        QFETCH(QVariantMap, filter);
        QFETCH(bool, refused);
        Company co = company(backend, 300);
        host::Connection& c = *co.c;
        ledger::Session s;
        // The component receives the company through this string, packed into its first argument,
        // and not through the connection c that the test reads with.
        s.connectionString = co.connection;
        s.userName = QStringLiteral("administrator");
        s.userId = 1;
        s.acctId = QStringLiteral("demo");
        s.acctName = QStringLiteral("demo");
        s.subId = QStringLiteral("GL");
        s.setupType = QStringLiteral("demo");

        std::shared_ptr<host::ValueDictionary> dict = host::newValueDictionary();
        host::Variant adjust(false);
        dict->SetValue(ledger::filterkey::kAdjust, adjust);
        for (auto it = filter.begin(); it != filter.end(); ++it) {
            host::Variant v;
            // The type in the data row decides the type the component sees. Anything but a
            // date-time or an int goes over as text, so a row with a bool, say, would need a
            // branch of its own.
            if (it.value().typeId() == QMetaType::QDateTime)
                v = host::Variant(it.value().toDateTime());
            else if (it.value().typeId() == QMetaType::Int)
                v = host::Variant(int32_t(it.value().toInt()));
            else
                v = host::Variant(it.value().toString());
            dict->SetValue(it.key(), v);
        }
        const QString before = dumpTables(c);
        const host::ObjectRef vu = host::createObject(QStringLiteral("WQNGLVoucher.VoucherUpdate"));
        host::Variant p(ledger::makePropsString(s)), f(std::static_pointer_cast<host::Object>(dict)), extra;
        const auto call = [&] {
            return host::call(vu, QStringLiteral("UnPostByFilter"),
                              {host::Arg::byRef(p), host::Arg::byRef(f), host::Arg::byRef(extra)});
        };
        // A refusal must carry the invalid-call number, mention the filter in its text and leave
        // the table dump as it was. No result exists to look at afterwards, hence the return.
        if (refused) {
            QString text;
            QCOMPARE(failureNumber([&] { call(); }, &text), host::fail::InvalidCall);
            QVERIFY2(text.contains(QStringLiteral("filter")), qPrintable(text));
            QCOMPARE(dumpTables(c), before);
            return;
        }
        // What the filter asks for is what the request with those values takes.
        const auto asked = rows(*std::dynamic_pointer_cast<host::RecordSet>(call().toObject()));
        // An empty result would let the loop below pass without checking a single voucher.
        QVERIFY(!asked.empty());
        std::set<int> taken;
        for (const Row& row : asked) {
            QVERIFY(row.group == 1 || row.group == 3 || (filter.contains("lngFirstNumber") && row.group == 2));
            if (filter.contains("lngFirstNumber")) QVERIFY(row.number >= 3 && row.number <= 9);
            taken.insert(row.id);
        }
        const QString reason = filter.value("strReason").toString();
        const QStringList logged =
            rowsOf(c, QStringLiteral("SELECT FDescription FROM t_log WHERE FFunctionID = 'Gl0407'"));
        // The lookup goes by function id alone, so the demo company's own log entries must not
        // include this id.
        QCOMPARE(logged.size(), 1);
        QCOMPARE(logged[0].endsWith(QStringLiteral("; 原因: ") + reason), !reason.isEmpty());
        QCOMPARE(ledger::checkInvariant(c), QStringList());
    }

    // A group name that no group has is named; a name two groups share gives both.
    void groupNames() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        Company co = company(testbackends::kSqlite, 10);
        // Gives 收, which already belongs to group 2, to a second group as well.
        ledger::execSql(*co.c, QStringLiteral("INSERT INTO t_VoucherGroup (FGroupID, FName) VALUES (9, '收')"),
                        QStringLiteral("test"));
        const ledger::GroupLookup found =
            ledger::voucherGroupIds(*co.c, {QStringLiteral(u"转"), QStringLiteral(u"收"), QStringLiteral(u"转")});
        QVERIFY(found.ok());
        // Ids follow the order of the names asked for: 转 gives 4, 收 gives 2 and 9, and the
        // repeated 转 adds nothing.
        QCOMPARE(found.ids, (std::vector<int32_t>{4, 2, 9}));
        const ledger::GroupLookup missing = ledger::voucherGroupIds(
            *co.c, {QStringLiteral(u"转"), QStringLiteral("x' OR '1'='1"), QStringLiteral("y")});
        // The first unknown name is reported, not the later "y". Had its quotes taken effect as
        // SQL, the OR would have matched every group and the name would have counted as known.
        QCOMPARE(missing.unknown, QStringLiteral("x' OR '1'='1"));
    }
};

QTEST_GUILESS_MAIN(TestLedgerNarrow)
#include "tst_ledger_narrow.moc"
