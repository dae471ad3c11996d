// The de-posting report: grouping, counting, the row, rule and summary lines,
// over in-memory result sets stored both as plain integers and as variants.

#include "host/failure.h"
#include "host/object.h"
#include "host/recordset.h"
#include "language/mdlLanguage.h"
#include "unpost/UnpostReport.h"

#include <QtTest>

using host::MemoryRecordSet;
using host::Variant;

namespace {

// Compares de-posting reports with texts written out by hand. makeSet turns a list of Row values
// into a recordset, and lookup supplies the voucher group names the report asks for by id.
// BuildUnpostReport returns the text in one string and WriteUnpostReport hands it over in pieces,
// so report() holds both against the same expected text for both column forms. Further tests cover
// the locale of the counts, the group lookup, failing fields and the translated words. The default
// locale and the language module are shared by the whole process, so init() resets them before a
// test runs.
struct Row {
    int32_t id, code, group, year, period, number;
};

// These three are initialized in the order they are written, and the two below are built from R,
// so R has to stay first. Tail ends the summary line and adds two blank lines.
const QString R = QStringLiteral("\r\n");
const QString Rule = QString(40, QLatin1Char('-')) + R;
const QString Tail = R + R + R;

// A name longer than a piece of the report in pieces.
const QString LongName = QString(100000, QChar(u'长'));

// An id outside 1 to 3 gives a null string, which the unknown group case relies on.
QString lookup(const QString& id) {
    if (id == QLatin1String("1")) return QStringLiteral("记");
    if (id == QLatin1String("2")) return QStringLiteral("收");
    if (id == QLatin1String("3")) return LongName;
    return QString();
}

// Ints: every field an Int32 column (the voucher-update component's form).
// Variants: ids as numbers, the text fields as texts (a query's form).
std::shared_ptr<MemoryRecordSet> makeSet(const QList<Row>& rows, bool ints) {
    auto rs = std::make_shared<MemoryRecordSet>();
    const auto type = ints ? MemoryRecordSet::ColumnType::Int32 : MemoryRecordSet::ColumnType::Variant;
    for (const char* name : {"FVoucherID", "FErrCode", "FGroupID", "FYear", "FPeriod", "FNumber"})
        rs->addColumn(QString::fromLatin1(name), type);
    for (const Row& r : rows) {
        // In the variant form the period is a double while code, group, year and number are texts,
        // so a stored 5.0 has to come out as 5 in the report line.
        if (ints)
            rs->appendIntRow({r.id, r.code, r.group, r.year, r.period, r.number});
        else
            rs->appendRow({Variant(r.id), Variant(QString::number(r.code)), Variant(QString::number(r.group)),
                           Variant(QString::number(r.year)), Variant(double(r.period)),
                           Variant(QString::number(r.number))});
    }
    return rs;
}

}  // namespace

// addColumn and QFETCH pass the rows through Qt's meta-type system. The macro specializes a Qt
// template, so it stands outside the unnamed namespace.
Q_DECLARE_METATYPE(QList<Row>)

class TestUnpostReport : public QObject {
    Q_OBJECT
private slots:
    void init() {
        // summaryUsesTheUsersLocale leaves a German default behind. Without this reset a later
        // test could get 1.234 where it expects 1,234.
        QLocale::setDefault(QLocale::c());
        mdlLanguage::ResetForTesting();
    }

    // A run of rows with the same code forms a group: one line per row, then the rule, the summary
    // with the count, and the tail. An empty set gives an empty text, without a rule or a summary.
    void report_data() {
        QTest::addColumn<QList<Row>>("rows");
        QTest::addColumn<QString>("expected");

        QTest::newRow("no rows") << QList<Row>{} << QString();

        // The row reads id 7, code 0, group 1, year 2026, period 5, number 12. That gives
        // "2026.5", the name of group 1, a dash, 12 and the status of code 0.
        QTest::newRow("one de-posted row")
            << QList<Row>{{7, 0, 1, 2026, 5, 12}}
            << QString("2026.5 记 - 12 成功反过账" + R + Rule + "成功反过账的凭证共 1 张" + Tail);

        // Both rows are printed, but they share id 7, so the summary says 1 although group and
        // number differ.
        QTest::newRow("same voucher twice counts once")
            << QList<Row>{{7, 0, 1, 2026, 5, 12}, {7, 0, 2, 2026, 5, 13}}
            << QString("2026.5 记 - 12 成功反过账" + R + "2026.5 收 - 13 成功反过账" + R + Rule +
                       "成功反过账的凭证共 1 张" + Tail);

        // 0 0 X X 0: three groups; the status of X is empty, never the one before it.
        QTest::newRow("codes 0 0 2 2 0, a code coming back")
            << QList<Row>{{1, 0, 1, 2026, 5, 1},
                          {2, 0, 1, 2026, 5, 2},
                          {3, 2, 1, 2026, 5, 3},
                          {4, 2, 2, 2026, 5, 4},
                          {5, 0, 1, 2026, 5, 5}}
            << QString("2026.5 记 - 1 成功反过账" + R + "2026.5 记 - 2 成功反过账" + R + Rule +
                       "成功反过账的凭证共 2 张" + Tail + "2026.5 记 - 3 " + R + "2026.5 收 - 4 " + R + Rule +
                       "的凭证共 2 张,不能反过账" + Tail + "2026.5 记 - 5 成功反过账" + R + Rule +
                       "成功反过账的凭证共 1 张" + Tail);

        // The voucher that ends one group is counted there only: the next group counts 0,
        // which shows as the empty text between two blanks.
        QTest::newRow("voucher across a group boundary")
            << QList<Row>{{7, 0, 1, 2026, 5, 1}, {7, 2, 1, 2026, 5, 1}}
            << QString("2026.5 记 - 1 成功反过账" + R + Rule + "成功反过账的凭证共 1 张" + Tail + "2026.5 记 - 1 " + R +
                       Rule + "的凭证共  张,不能反过账" + Tail);

        // Group 9 has no name, so the blanks before and after the name stand next to each other.
        QTest::newRow("unknown group") << QList<Row>{{7, 0, 9, 2026, 12, 3}}
                                       << QString("2026.12  - 3 成功反过账" + R + Rule + "成功反过账的凭证共 1 张" +
                                                  Tail);

        // The row is still printed. Its count stays 0 and shows as nothing, which leaves two
        // blanks in the summary.
        QTest::newRow("first row with voucher id 0 is not counted")
            << QList<Row>{{0, 0, 1, 2026, 5, 1}}
            << QString("2026.5 记 - 1 成功反过账" + R + Rule + "成功反过账的凭证共  张" + Tail);

        // No empty group is closed ahead of the first row, and -1 has no status text, so the
        // summary begins directly with the words for the vouchers.
        QTest::newRow("first row with code -1 continues the start group")
            << QList<Row>{{3, -1, 1, 2026, 5, 1}, {4, -1, 1, 2026, 5, 2}}
            << QString("2026.5 记 - 1 " + R + "2026.5 记 - 2 " + R + Rule + "的凭证共 2 张,不能反过账" + Tail);

        // Code 1 has a status of its own, and its summary ends with the words that these vouchers
        // cannot be de-posted; the summary for code 0 has no such ending.
        QTest::newRow("written-off vouchers")
            << QList<Row>{{1, 0, 1, 2026, 5, 1}, {2, 1, 1, 2026, 5, 2}, {3, 1, 2, 2026, 5, 3}}
            << QString("2026.5 记 - 1 成功反过账" + R + Rule + "成功反过账的凭证共 1 张" + Tail +
                       "2026.5 记 - 2 已进行核销处理" + R + "2026.5 收 - 3 已进行核销处理" + R + Rule +
                       "已进行核销处理的凭证共 2 张,不能反过账" + Tail);

        // Voucher id -5 counts like any other nonzero id. The voucher number gets no thousands
        // separator, unlike the count in the summary.
        QTest::newRow("negative and large numbers as plain digits")
            << QList<Row>{{-5, 0, 1, 2026, 13, 1000000}}
            << QString("2026.13 记 - 1000000 成功反过账" + R + Rule + "成功反过账的凭证共 1 张" + Tail);

        // INT32_MIN has no positive counterpart in 32 bits, so forming the digits by negating the
        // number would overflow. The dash of the line and the minus sign both appear.
        QTest::newRow("the smallest number")
            << QList<Row>{{1, 0, 1, 2026, 5, INT32_MIN}}
            << QString("2026.5 记 - -2147483648 成功反过账" + R + Rule + "成功反过账的凭证共 1 张" + Tail);

        QTest::newRow("lines longer than a piece")
            << QList<Row>{{1, 0, 3, 2026, 5, 1}, {2, 0, 3, 2026, 5, 2}}
            << QString("2026.5 " + LongName + " - 1 成功反过账" + R + "2026.5 " + LongName + " - 2 成功反过账" + R +
                       Rule + "成功反过账的凭证共 2 张" + Tail);
    }

    void report() {
        QFETCH(QList<Row>, rows);
        QFETCH(QString, expected);
        // Both storage forms must give the same text, whichever way the report reads its fields.
        for (const bool ints : {true, false}) {
            const auto rs = makeSet(rows, ints);
            const QString text = unpost::BuildUnpostReport(*rs, lookup);
            QCOMPARE(text, expected);
            QVERIFY(rs->eof());  // left at its end
            // In pieces, the same text; integers in memory cannot fail on the way.
            QCOMPARE(unpost::ReportWritesWithoutFailure(*rs), ints && !rows.isEmpty());
            QString pieces;
            unpost::WriteUnpostReport(*rs, lookup, [&](QStringView p) { pieces += p; });
            QCOMPARE(pieces, expected);
            QVERIFY(rs->eof());
        }
    }

    void largeReportInPieces() {
        // Many rows: several pieces, each ending at a line end, together the whole text.
        QList<Row> rows;
        // Codes change after row 28,000, which leaves 2,000 rows with code 1. The group is 1 up to
        // row 9,333, 2 up to 18,667 and 3 up to 28,000; for the rest it is 4, which lookup does
        // not know, so their name is empty.
        for (int32_t i = 1; i <= 30000; ++i) rows.push_back({i, i > 28000 ? 1 : 0, 1 + (i * 3 / 28001), 2026, 12, i});
        const auto rs = makeSet(rows, true);
        const QString whole = unpost::BuildUnpostReport(*rs, lookup);
        QStringList pieces;
        // The set stands at its end after the call above and is not rewound here, so the writer
        // has to start from the first row by itself.
        unpost::WriteUnpostReport(*rs, lookup, [&](QStringView p) { pieces << p.toString(); });
        QVERIFY(pieces.size() > 5);
        for (const QString& p : pieces) QVERIFY(p.endsWith(R));
        QCOMPARE(pieces.join(QString()), whole);
        QVERIFY(whole.endsWith(QStringLiteral("已进行核销处理的凭证共 2,000 张,不能反过账") + Tail));
    }

    void countIsGroupedByTheLocale_data() {
        QTest::addColumn<QLocale>("locale");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("expected");
        // Zero gives an empty text, which is why summaries without a counted voucher show two
        // blanks.
        QTest::newRow("0 is empty") << QLocale::c() << 0 << QString();
        QTest::newRow("999") << QLocale::c() << 999 << QStringLiteral("999");
        QTest::newRow("1000") << QLocale::c() << 1000 << QStringLiteral("1,000");
        QTest::newRow("1234567") << QLocale::c() << 1234567 << QStringLiteral("1,234,567");
        QTest::newRow("German") << QLocale(QLocale::German, QLocale::Germany) << 1234567 << QStringLiteral("1.234.567");
        QTest::newRow("max") << QLocale::c() << INT32_MAX << QStringLiteral("2,147,483,647");
    }
    void countIsGroupedByTheLocale() {
        QFETCH(QLocale, locale);
        QFETCH(int, count);
        QFETCH(QString, expected);
        QCOMPARE(unpost::formatCount(count, locale), expected);
    }

    // BuildUnpostReport takes no locale argument, so the default locale is the way to reach it.
    // With German set, 1234 becomes 1.234.
    void summaryUsesTheUsersLocale() {
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        QList<Row> rows;
        for (int i = 1; i <= 1234; ++i) rows.append({i, 0, 1, 2026, 5, i});
        const auto rs = makeSet(rows, true);
        const QString text = unpost::BuildUnpostReport(*rs, lookup);
        QVERIFY(text.endsWith(Rule + "成功反过账的凭证共 1.234 张" + Tail));
        // One line end for each of the 1,234 rows, one for the rule and three in the tail.
        QCOMPARE(text.count(R), 1234 + 1 + 3);
    }

    // The integer column reaches the callback as text. Two neighbouring rows of group 2 cause one
    // lookup, so the list of requests is 2, 1 and not 2, 2, 1.
    void groupNamesAreLookedUpByTheirTextId() {
        QStringList asked;
        const auto rs = makeSet({{1, 0, 2, 2026, 5, 1}, {2, 0, 2, 2026, 5, 2}, {3, 0, 1, 2026, 5, 3}}, true);
        const QString text = unpost::BuildUnpostReport(*rs, [&](const QString& id) {
            asked << id;
            return lookup(id);
        });
        QVERIFY(text.startsWith("2026.5 收 - 1"));
        QCOMPARE(asked, (QStringList{QStringLiteral("2"), QStringLiteral("1")}));
    }

    void missingFieldRaises() {
        MemoryRecordSet rs;
        rs.addColumn(QStringLiteral("FVoucherID"));
        rs.addColumn(QStringLiteral("FErrCode"));
        rs.appendRow({Variant(int32_t(1)), Variant(int32_t(0))});
        // QFAIL returns from the test function instead of throwing, so reaching it cannot be
        // mistaken for the expected failure.
        try {
            unpost::BuildUnpostReport(rs, lookup);
            QFAIL("no failure");
        } catch (const host::Error& e) {
            QCOMPARE(e.number(), 3265);
        }
    }

    void nullTextFieldRaises() {
        MemoryRecordSet withNull;
        for (const char* name : {"FVoucherID", "FErrCode", "FGroupID", "FYear", "FPeriod", "FNumber"})
            withNull.addColumn(QString::fromLatin1(name));
        // The null sits in the year, a field that goes into the line as text; it has to raise
        // rather than print as an empty year.
        withNull.appendRow({Variant(int32_t(1)), Variant(int32_t(0)), Variant(QStringLiteral("1")), Variant::null(),
                            Variant(QStringLiteral("5")), Variant(QStringLiteral("1"))});
        try {
            unpost::BuildUnpostReport(withNull, lookup);
            QFAIL("no failure");
        } catch (const host::Error& e) {
            QCOMPARE(e.number(), host::fail::InvalidUseOfNull);
        }
    }

    // Every Chinese piece goes through the translation, each where it is appended.
    void textsAreTranslated() {
        class LangInfo : public host::Dispatch {
        public:
            LangInfo() {
                addProperty(QStringLiteral("CurrentLanguage"),
                            [](host::Args&) { return Variant(QStringLiteral("en")); });
            }
        };
        class Loader : public host::Dispatch {
        public:
            Loader() {
                for (const char* p : {"ResDirectory", "ResFileBaseName", "LanguageID"})
                    addProperty(
                        QString::fromLatin1(p), [](host::Args&) { return Variant(); },
                        [](host::Args&, const Variant&) {});
                addMethod(QStringLiteral("LoadString"), [](host::Args& a) {
                    const QString k = a[0].value().toText();
                    static const QHash<QString, QString> en{
                        {QStringLiteral("成功反过账"), QStringLiteral("de-posted")},
                        {QStringLiteral("已进行核销处理"), QStringLiteral("written off")},
                        {QStringLiteral("的凭证共"), QStringLiteral(" vouchers:")},
                        {QStringLiteral("张"), QStringLiteral("in all")},
                        {QStringLiteral("不能反过账"), QStringLiteral("not de-posted")}};
                    // A word without an entry comes back unchanged, so it would show up in Chinese
                    // in the compared text.
                    return Variant(en.value(k, k));
                });
            }
        };
        host::registerClass(QStringLiteral("MOXLangInfo.LangInfo"), [] { return std::make_shared<LangInfo>(); });
        host::registerClass(QStringLiteral("V5ResLoader.Loader"), [] { return std::make_shared<Loader>(); });
        mdlLanguage::ResetForTesting();
        const auto rs = makeSet({{1, 0, 1, 2026, 5, 1}, {2, 1, 1, 2026, 5, 2}}, true);
        const QString text = unpost::BuildUnpostReport(*rs, lookup);
        // The classes are taken out before the comparison, because a failing QCOMPARE returns at
        // once and would leave them registered for the tests that follow.
        host::unregisterClass(QStringLiteral("MOXLangInfo.LangInfo"));
        host::unregisterClass(QStringLiteral("V5ResLoader.Loader"));
        mdlLanguage::ResetForTesting();
        // The comma before the last words is not part of a translated text: the table holds those
        // words without it.
        QCOMPARE(text, QString("2026.5 记 - 1 de-posted" + R + Rule + "de-posted vouchers: 1 in all" + Tail +
                               "2026.5 记 - 2 written off" + R + Rule + "written off vouchers: 1 in all,not de-posted" +
                               Tail));
    }
};

QTEST_GUILESS_MAIN(TestUnpostReport)
#include "tst_unpost_report.moc"
