// The in-memory record set, directly and through its late-bound members.

#include "host/failure.h"
#include "host/recordset.h"
#include "tests/support/failures.h"

#include <QtTest>

using namespace host;
using CT = MemoryRecordSet::ColumnType;

namespace {
using testsupport::failureNumber;

// Reads a field through the late-bound member, "Fields" or "Collect", passing the field's name as
// its single by-value argument.
Variant byName(const ObjectRef& rs, const char* member, const QString& field) {
    return get(rs, QString::fromLatin1(member), {Arg::byVal(Variant(field))});
}
}  // namespace

// Exercises the record set both through its C++ methods and through late-bound calls on the same
// object, which must agree on values, position and failures. Columns are defined first, then rows
// are appended, then the set is walked with moveFirst(), eof() and moveNext(). Several slots check
// that Int32 columns read back exactly what was stored, whichever way the rows were added and
// whatever the column's type was in between.
class TestRecordSet : public QObject {
    Q_OBJECT

private slots:
    void emptySet();
    void walkThroughLateBinding();
    void nullsInIntColumns();
    void intRowsFastPath();
    void intColumnPatterns_data();
    void intColumnPatterns();
    void rowsThatDoNotFit();
    void columnTypeChange();
    void closeEndsUse();
};

void TestRecordSet::emptySet() {
    auto rs = std::make_shared<MemoryRecordSet>();
    rs->addColumn(QStringLiteral("FVoucherID"), CT::Int32);
    // A second reference to the same set: o goes through the late-bound members, rs through the
    // C++ methods.
    const ObjectRef o = rs;
    QVERIFY(get(o, QStringLiteral("EOF")).toBool());
    QCOMPARE(get(o, QStringLiteral("RecordCount")).toInt32(), 0);
    call(o, QStringLiteral("MoveFirst"));  // harmless on an empty set
    QVERIFY(rs->eof());
    // With no current row, moving on and reading fail alike, whether called directly or by name.
    QCOMPARE(failureNumber([&] { call(o, QStringLiteral("MoveNext")); }), 3021);
    QCOMPARE(failureNumber([&] { rs->value(0); }), 3021);
    QCOMPARE(failureNumber([&] { byName(o, "Fields", QStringLiteral("FVoucherID")); }), 3021);
    QCOMPARE(host::currentFailure().number, 3021);
    QVERIFY(host::currentFailure().description.startsWith(
        QStringLiteral("Either BOF or EOF is True, or the current record has been deleted")));
}

void TestRecordSet::walkThroughLateBinding() {
    auto rs = std::make_shared<MemoryRecordSet>();
    rs->addColumn(QStringLiteral("FVoucherID"), CT::Int32);
    rs->addColumn(QStringLiteral("FGroupName"));
    rs->appendRow({Variant(int32_t(11)), Variant(u"记")});
    // The 16-bit 12 goes into an Int32 column and is read back below as a 32-bit value.
    rs->appendRow({Variant(int16_t(12)), Variant::null()});
    const ObjectRef o = rs;

    QCOMPARE(get(o, QStringLiteral("recordcount")).toInt32(), 2);
    QVERIFY(!get(o, QStringLiteral("Eof")).toBool());
    // By name without regard to letter case, by position, through Fields and Collect.
    QCOMPARE(byName(o, "Fields", QStringLiteral("fvoucherid")), Variant(int32_t(11)));
    // A numeric argument is a position counted from 0, so 1 is the second column.
    QCOMPARE(get(o, QStringLiteral("Collect"), {Arg::byVal(Variant(int32_t(1)))}), Variant(u"记"));
    // A position may also arrive as a double.
    QCOMPARE(get(o, QStringLiteral("Fields"), {Arg::byVal(Variant(1.0))}), Variant(u"记"));
    QCOMPARE(rs->value(QStringLiteral("FGROUPNAME")), Variant(u"记"));
    call(o, QStringLiteral("MoveNext"));
    QCOMPARE(rs->value(0), Variant(int32_t(12)));
    QVERIFY(byName(o, "Collect", QStringLiteral("FGroupName")).isNull());
    call(o, QStringLiteral("MoveNext"));
    QVERIFY(get(o, QStringLiteral("EOF")).toBool());
    // Works from the end of the set too: the walk can be restarted after EOF.
    call(o, QStringLiteral("MoveFirst"));
    QCOMPARE(rs->intValue(0), 11);

    // A field that does not exist, by name or position.
    QCOMPARE(failureNumber([&] { byName(o, "Fields", QStringLiteral("FNoSuch")); }), 3265);
    QCOMPARE(host::currentFailure().description,
             QStringLiteral("Item cannot be found in the collection corresponding to the requested name or ordinal."));
    // Two columns make 0 and 1 the only valid positions, so 2 is the first one past the end.
    QCOMPARE(failureNumber([&] { rs->value(2); }), 3265);
    QCOMPARE(failureNumber([&] { rs->value(-1); }), 3265);
    // Null is neither a name nor a position, so it is a type failure and not 3265.
    QCOMPARE(failureNumber([&] { get(o, QStringLiteral("Fields"), {Arg::byVal(Variant::null())}); }),
             fail::TypeMismatch);
    QCOMPARE(rs->fieldCount(), 2);
    QCOMPARE(rs->fieldName(1), QStringLiteral("FGroupName"));
    QCOMPARE(rs->fieldIndex(QStringLiteral("fgroupname")), 1);
    // Asking for the index of an unknown name returns -1 and raises nothing, unlike reading its
    // value.
    QCOMPARE(rs->fieldIndex(QStringLiteral("x")), -1);
}

void TestRecordSet::nullsInIntColumns() {
    // The null mask of an Int32 column appears with its first null, after
    // rows without one, and must keep every row's state.
    MemoryRecordSet rs;
    rs.addColumn(QStringLiteral("a"), CT::Int32);
    rs.addColumn(QStringLiteral("b"), CT::Int32);
    // Counting from 0, column b meets its first null in row 2 and column a in row 3, so the two
    // masks start at different rows. Row 5 is null in both.
    const std::vector<std::pair<Variant, Variant>> rows = {
        {Variant(int32_t(1)), Variant(int32_t(10))}, {Variant(int32_t(2)), Variant(int32_t(20))},
        {Variant(int32_t(3)), Variant::null()},      {Variant::null(), Variant(int32_t(40))},
        {Variant(int32_t(5)), Variant::null()},      {Variant::null(), Variant::null()},
        {Variant(int32_t(7)), Variant(int32_t(70))}};
    for (const auto& [a, b] : rows) rs.appendRow({a, b});
    // Appended after both columns have nulls: the integer path must mark its row as not null as
    // well.
    rs.appendIntRow({6, 60});
    std::size_t i = 0;
    for (rs.moveFirst(); !rs.eof(); rs.moveNext(), ++i) {
        const Variant a = i < rows.size() ? rows[i].first : Variant(int32_t(6));
        const Variant b = i < rows.size() ? rows[i].second : Variant(int32_t(60));
        QVERIFY2(rs.value(0) == a, qPrintable(QStringLiteral("row %1 a: %2").arg(i).arg(rs.value(0).debugText())));
        QVERIFY2(rs.value(1) == b, qPrintable(QStringLiteral("row %1 b: %2").arg(i).arg(rs.value(1).debugText())));
        // intValue() has no way to express null and gives 0 for it, so only value() tells a null
        // from a stored 0.
        QCOMPARE(rs.intValue(0), a.isNull() ? 0 : a.toInt32());
    }
    // Seven rows from the list and the one appended as integers.
    QCOMPARE(i, rows.size() + 1);
}

void TestRecordSet::intRowsFastPath() {
    MemoryRecordSet rs;
    for (const char* n : {"FVoucherID", "FErrCode", "FGroupID", "FYear", "FPeriod", "FNumber"})
        rs.addColumn(QString::fromLatin1(n), CT::Int32);
    const int32_t n = 100000;
    rs.reserve(n);
    // The last column is the negated row number, so the walk below can check both ends of each row
    // against its counter.
    for (int32_t i = 0; i < n; ++i) rs.appendIntRow({i, i % 2, i % 7, 2024, 12, -i});
    QCOMPARE(rs.recordCount(), n);
    QCOMPARE(rs.rowCount(), std::size_t(n));
    int32_t seen = 0;
    for (rs.moveFirst(); !rs.eof(); rs.moveNext()) {
        // A plain test keeps the loop over 100000 rows cheap; QFAIL leaves the slot at the first
        // wrong row.
        if (rs.intValue(0) != seen || rs.value(5) != Variant(int32_t(-seen))) QFAIL("wrong row");
        ++seen;
    }
    QCOMPARE(seen, n);

    // Only for sets of Int32 columns, and only with a value per column.
    QCOMPARE(failureNumber([&] { rs.appendIntRow({1, 2}); }), fail::InvalidCall);
    MemoryRecordSet mixed;
    mixed.addColumn(QStringLiteral("id"), CT::Int32);
    mixed.addColumn(QStringLiteral("name"));
    // Here the number of values is right; the row is refused because the second column is not
    // Int32.
    QCOMPARE(failureNumber([&] { mixed.appendIntRow({1, 2}); }), fail::InvalidCall);
    QCOMPARE(mixed.rowCount(), std::size_t(0));
}

void TestRecordSet::intColumnPatterns_data() {
    // Value of row i of n; the kinds of columns a result has (a year, a code
    // of sorted rows, ids), and the turns between them.
    QTest::addColumn<int>("pattern");
    QTest::addColumn<int>("rows");
    QTest::newRow("one value") << 0 << 5000;
    QTest::newRow("few runs") << 1 << 5000;
    QTest::newRow("every row differs") << 2 << 5000;
    QTest::newRow("runs, then every row differs") << 3 << 5000;
    QTest::newRow("every row differs, then one value") << 4 << 5000;
    QTest::newRow("runs of two") << 5 << 5000;
    // The smallest set that has a row; it also makes rows / 7 in the slot below come out as 0.
    QTest::newRow("single row") << 1 << 1;
}

void TestRecordSet::intColumnPatterns() {
    QFETCH(int, pattern);
    QFETCH(int, rows);
    const auto valueAt = [pattern, rows](int i) -> int32_t {
        switch (pattern) {
        case 0: return 2026;
        // With 5000 rows the value turns to 1 at row 1667 (5001 / 5000) and to 2 at row 3334
        // (10002 / 5000).
        case 1: return i * 3 / rows;  // 0, 1, 2
        case 2: return -i;
        // With 5000 rows, runs of 0, 1 and 2 fill rows 0 to 2499; from row 2500 on each row holds
        // its own number.
        case 3: return i < rows / 2 ? i / 1000 : i;
        // 40 differing rows come first, then 7 to the end.
        case 4: return i < 40 ? i : 7;
        default: return i / 2;
        }
    };
    MemoryRecordSet rs;
    rs.addColumn(QStringLiteral("v"), CT::Int32);
    rs.addColumn(QStringLiteral("i"), CT::Int32);
    for (int i = 0; i < rows; ++i) {
        // Odd rows take the integer path and even rows the Variant one, so both must continue the
        // same column correctly after each other.
        if (i % 2)
            rs.appendIntRow({valueAt(i), i});
        else
            rs.appendRow({Variant(valueAt(i)), Variant(int32_t(i))});
    }
    // Reads each row as an integer and as a Variant. The second column holds the row number, which
    // shows a slip between the columns.
    const auto check = [&](const char* pass) {
        int i = 0;
        for (rs.moveFirst(); !rs.eof(); rs.moveNext(), ++i) {
            if (rs.intValue(0) != valueAt(i) || rs.value(0) != Variant(valueAt(i)) || rs.intValue(1) != i)
                QFAIL(qPrintable(
                    QStringLiteral("%1: row %2 reads %3").arg(QLatin1String(pass)).arg(i).arg(rs.intValue(0))));
        }
        QCOMPARE(i, rows);
    };
    check("first pass");
    // Repeated because the first pass leaves the set at its end; starting over must give the same
    // values.
    check("second pass");
    // Read from the end back to the start, one row a time.
    for (int k = rows - 1; k >= 0; k -= std::max(1, rows / 7)) {
        // Each target is reached by walking forward from the first row, so k moves are needed
        // every time.
        rs.moveFirst();
        for (int j = 0; j < k; ++j) rs.moveNext();
        QCOMPARE(rs.intValue(0), valueAt(k));
    }
    rs.setColumnType(0, CT::Variant);
    // The check calls intValue() too, so that must also work on a column that now holds Variants.
    check("as variants");
    rs.setColumnType(0, CT::Int32);
    check("integers again");
}

void TestRecordSet::rowsThatDoNotFit() {
    MemoryRecordSet rs;
    rs.addColumn(QStringLiteral("id"), CT::Int32);
    rs.addColumn(QStringLiteral("name"));
    rs.appendRow({Variant(QStringLiteral("7")), Variant(u"a")});  // text that reads as a number
    // A value that is no 32-bit integer leaves the set as it was.
    QCOMPARE(failureNumber([&] { rs.appendRow({Variant(3.0e9), Variant(u"b")}); }), fail::Overflow);
    QCOMPARE(failureNumber([&] { rs.appendRow({Variant(u"x"), Variant(u"b")}); }), fail::TypeMismatch);
    // One value for two columns: the row must match the column count.
    QCOMPARE(failureNumber([&] { rs.appendRow({Variant(int32_t(1))}); }), fail::InvalidCall);
    QCOMPARE(rs.rowCount(), std::size_t(1));
    rs.moveFirst();
    // The text "7" was converted when stored, so a number comes back and not the text.
    QCOMPARE(rs.value(0), Variant(int32_t(7)));
    QCOMPARE(rs.value(1), Variant(u"a"));
    // Columns come before rows.
    QCOMPARE(failureNumber([&] { rs.addColumn(QStringLiteral("late")); }), fail::InvalidCall);
}

void TestRecordSet::columnTypeChange() {
    MemoryRecordSet rs;
    rs.addColumn(QStringLiteral("n"), CT::Int32);
    rs.appendRow({Variant(int32_t(1))});
    rs.appendRow({Variant::null()});
    // Existing rows are carried over: the 1 and the null are read back below from the changed
    // column.
    rs.setColumnType(0, CT::Variant);
    QCOMPARE(rs.columnType(0), CT::Variant);
    // Kept as 2.5, which an Int32 column could not hold.
    rs.appendRow({Variant(2.5)});
    rs.moveFirst();
    QCOMPARE(rs.value(0), Variant(int32_t(1)));
    rs.moveNext();
    QVERIFY(rs.value(0).isNull());
    rs.moveNext();
    QCOMPARE(rs.value(0), Variant(2.5));

    // Back to Int32 fails as a whole when one value does not fit.
    rs.appendRow({Variant(QStringLiteral("big 1"))});
    // The text is no number, so the change is refused and the column keeps its type and its
    // values.
    QCOMPARE(failureNumber([&] { rs.setColumnType(0, CT::Int32); }), fail::TypeMismatch);
    QCOMPARE(rs.columnType(0), CT::Variant);
    // The current row is still the third: neither the append nor the refused change moved it.
    QCOMPARE(rs.value(0), Variant(2.5));
}

void TestRecordSet::closeEndsUse() {
    auto rs = std::make_shared<MemoryRecordSet>();
    rs->addColumn(QStringLiteral("a"), CT::Int32);
    rs->appendIntRow({1});
    const ObjectRef o = rs;
    call(o, QStringLiteral("Close"));
    // After Close even asking for EOF fails, with 3704 and not the 3021 of a set that merely has
    // no current row.
    QCOMPARE(failureNumber([&] { get(o, QStringLiteral("EOF")); }), 3704);
    QCOMPARE(failureNumber([&] { rs->value(0); }), 3704);
    call(o, QStringLiteral("close"));  // closing again is harmless
}

QTEST_GUILESS_MAIN(TestRecordSet)
#include "tst_recordset.moc"
