// Variants, failures and late-bound calls.

#include "host/failure.h"
#include "host/object.h"
#include "host/variant.h"
#include "tests/support/failures.h"

#include <QtTest>
#include <cmath>
#include <limits>

using namespace host;

// Test tables keep their cells as QVariant, so addColumn and QFETCH need Variant known to Qt's
// meta-type system. The macro specialises a Qt template and has to stand outside any namespace,
// hence the qualified name.
Q_DECLARE_METATYPE(host::Variant)

namespace {

// Target type of a conversion row. The enum is not declared as a meta-type, so it goes through the
// table as an int and conversions() casts it back.
enum class To { Bool, Int16, Int32, Text, Double };

// Wraps the result in a Variant again, so a single "expected" column serves targets of different
// C++ types. A conversion that fails leaves by an exception, before anything is returned.
Variant convert(const Variant& v, To to) {
    switch (to) {
    case To::Bool: return Variant(v.toBool());
    case To::Int16: return Variant(v.toInt16());
    case To::Int32: return Variant(v.toInt32());
    case To::Text: return Variant(v.toText());
    case To::Double: return Variant(v.toDouble());
    }
    // Reached only with a value outside the enum, since every enumerator returns above.
    return Variant();
}

// An object with a method that writes its argument, a settable field and a
// read-only property.
class Probe : public Dispatch {
public:
    // Members are registered while the object is built, so an instance answers to their names as
    // soon as it exists.
    Probe() {
        addMethod(QStringLiteral("Bump"), [](Args& a) {
            // Has to come before a[0] is touched: membersByName() calls Bump with no argument and
            // expects the ArgumentCount failure.
            checkArgCount(a, 1, 1);
            // Replaces the argument itself. A 41 becomes 42 here in both passing modes; whether
            // the caller's variable changes too depends on how its Arg was made.
            a[0].value() = Variant(a[0].value().toInt32() + 1);
            return Variant(QStringLiteral("bumped"));
        });
        // Registers the address of the member, so a put by name writes into this very instance and
        // a later get reads the value back.
        addField(QStringLiteral("Caption"), &caption_);
        // Only a getter is supplied, which makes Kind read-only; putting it raises
        // ReadOnlyProperty.
        addProperty(QStringLiteral("Kind"), [](Args&) { return Variant(QStringLiteral("probe")); });
    }
    // Differs from the name registry() registers the class under, so the check there shows that
    // the text comes from the object and not from the registration.
    QString className() const override { return QStringLiteral("Test.Probe"); }

private:
    Variant caption_;
};

using testsupport::failureNumber;

}  // namespace

// Checks how Variants convert, how members of an object are reached by name, and how failures are
// raised and remembered. The table-driven slots take their rows from the _data slot of the same
// name. Most failing calls run inside failureNumber(), which turns a raised failure into a number
// to compare, 0 meaning that none was raised. The current failure is shared by the whole process,
// so slots that inspect it clear it first.
class TestLate : public QObject {
    Q_OBJECT

private slots:
    void conversions_data();
    void conversions();
    void argumentPassing_data();
    void argumentPassing();
    void membersByName();
    void missingMember_data();
    void missingMember();
    void registry();
    void currentFailure();
};

void TestLate::conversions_data() {
    QTest::addColumn<Variant>("input");
    QTest::addColumn<int>("to");
    QTest::addColumn<Variant>("expected");
    QTest::addColumn<int>("failure");  // 0: converts to `expected`

    const auto B = static_cast<int>(To::Bool);
    const auto I16 = static_cast<int>(To::Int16);
    const auto I = static_cast<int>(To::Int32);
    const auto T = static_cast<int>(To::Text);
    const auto D = static_cast<int>(To::Double);
    // Stands in the "expected" column of rows that must fail; conversions() does not look at that
    // column when a failure number is given.
    const Variant none;
    // The last parameter defaults to 0, so a row that names no failure is one that must convert.
    auto row = [](const char* name, const Variant& in, int to, const Variant& out, int f = 0) {
        QTest::newRow(name) << in << to << out << f;
    };

    // To Boolean: null is false; a number is true when not 0; numeric text or True/False.
    row("bool null", Variant::null(), B, Variant(false));
    row("bool empty", Variant(), B, Variant(false));
    row("bool int 0", Variant(int32_t(0)), B, Variant(false));
    row("bool int -7", Variant(int32_t(-7)), B, Variant(true));
    row("bool int16 1", Variant(int16_t(1)), B, Variant(true));
    row("bool double 0.25", Variant(0.25), B, Variant(true));
    row("bool double 0", Variant(0.0), B, Variant(false));
    // True and False are recognised in any mix of letter case.
    row("bool text TRUE", Variant(QStringLiteral("TRUE")), B, Variant(true));
    row("bool text fAlSe", Variant(QStringLiteral("fAlSe")), B, Variant(false));
    // Blanks around the text are dropped before it is read as a number.
    row("bool text ' 1 '", Variant(QStringLiteral(" 1 ")), B, Variant(true));
    // The text is judged by the number it spells, so "0.0" is false although it is not empty.
    row("bool text 0.0", Variant(QStringLiteral("0.0")), B, Variant(false));
    row("bool text yes", Variant(QStringLiteral("yes")), B, none, fail::TypeMismatch);
    row("bool text empty", Variant(QString()), B, none, fail::TypeMismatch);
    row("bool object", Variant(std::make_shared<Probe>()), B, none, fail::TypeMismatch);

    // To 32-bit integer: rounding half to even, range, text, null.
    row("int from int16", Variant(int16_t(-300)), I, Variant(int32_t(-300)));
    // True counts as -1, not as the 1 that C++ would give.
    row("int from true", Variant(true), I, Variant(int32_t(-1)));
    row("int from empty", Variant(), I, Variant(int32_t(0)));
    // 2.5 lies midway between 2 and 3 and goes to the even one. Rounding halves up would give 3.
    row("int 2.5 to even", Variant(2.5), I, Variant(int32_t(2)));
    // Together with the row above this rules out plain truncation as well, which would turn 3.5
    // into 3.
    row("int 3.5 to even", Variant(3.5), I, Variant(int32_t(4)));
    row("int -2.5 to even", Variant(-2.5), I, Variant(int32_t(-2)));
    row("int max", Variant(2147483647.0), I, Variant(int32_t(2147483647)));
    row("int min", Variant(-2147483648.0), I, Variant(std::numeric_limits<int32_t>::min()));
    // One above the largest 32-bit value. A double holds it exactly, so the limit itself is tested
    // and not a rounded neighbour.
    row("int past max", Variant(2147483648.0), I, none, fail::Overflow);
    row("int past min", Variant(-2147483649.0), I, none, fail::Overflow);
    // NaN compares false with both limits, so a check that only asks "too small or too large?"
    // would let it through.
    row("int nan", Variant(std::nan("")), I, none, fail::Overflow);
    row("int text", Variant(QStringLiteral(" 42 ")), I, Variant(int32_t(42)));
    row("int text exponent", Variant(QStringLiteral("1e3")), I, Variant(int32_t(1000)));
    // The text is a proper number that is merely too large, so the failure is Overflow. The next
    // row is no number at all and gives TypeMismatch.
    row("int text too big", Variant(QStringLiteral("3000000000")), I, none, fail::Overflow);
    row("int text word", Variant(QStringLiteral("4a")), I, none, fail::TypeMismatch);
    // Null is refused here, while the conversion to Boolean takes it as false.
    row("int null", Variant::null(), I, none, fail::InvalidUseOfNull);
    row("int object", Variant(std::make_shared<Probe>()), I, none, fail::TypeMismatch);

    // To 16-bit integer: its own range.
    row("int16 max", Variant(int32_t(32767)), I16, Variant(int16_t(32767)));
    row("int16 past max", Variant(int32_t(32768)), I16, none, fail::Overflow);
    // Rounds to -32769, one below the 16-bit minimum. Truncation would give -32768 and wrongly
    // fit.
    row("int16 past min", Variant(-32768.6), I16, none, fail::Overflow);
    row("int16 null", Variant::null(), I16, none, fail::InvalidUseOfNull);

    // To text.
    row("text empty", Variant(), T, Variant(QString()));
    row("text int", Variant(int32_t(-12)), T, Variant(QStringLiteral("-12")));
    row("text double", Variant(2.5), T, Variant(QStringLiteral("2.5")));
    // Text uses the word, although the same value converts to the integer -1.
    row("text bool", Variant(true), T, Variant(QStringLiteral("True")));
    row("text chinese", Variant(u"已进行核销处理"), T, Variant(u"已进行核销处理"));
    // The time is midnight, and the text then holds the date alone, as year-month-day.
    row("text date", Variant(QDateTime(QDate(2024, 2, 29), QTime(0, 0))), T, Variant(QStringLiteral("2024-02-29")));
    row("text null", Variant::null(), T, none, fail::InvalidUseOfNull);
    row("text object", Variant(std::make_shared<Probe>()), T, none, fail::TypeMismatch);

    // To double.
    row("double text", Variant(QStringLiteral("-0.5")), D, Variant(-0.5));
    row("double null", Variant::null(), D, none, fail::InvalidUseOfNull);
    row("double text word", Variant(QStringLiteral("abc")), D, none, fail::TypeMismatch);
}

void TestLate::conversions() {
    QFETCH(Variant, input);
    QFETCH(int, to);
    QFETCH(Variant, expected);
    QFETCH(int, failure);

    // Without this, a failure left by an earlier row could satisfy the check of the current
    // failure below.
    clearFailure();
    Variant got;
    // When the conversion raises, the assignment never happens and got stays empty.
    const int number = failureNumber([&] { got = convert(input, static_cast<To>(to)); });
    // A mismatch returns from the slot here, so the branches below run only when the outcome was
    // of the expected kind.
    QCOMPARE(number, failure);
    if (failure != 0) {
        // Raising makes it the current failure of the process.
        QCOMPARE(host::currentFailure().number, failure);
        QVERIFY(!host::currentFailure().description.isEmpty());
    } else {
        // The message shows both values in debug form, since a bare comparison would not say what
        // they were.
        QVERIFY2(got == expected, qPrintable(got.debugText() + QStringLiteral(" != ") + expected.debugText()));
    }
}

void TestLate::argumentPassing_data() {
    QTest::addColumn<bool>("byRef");
    QTest::addColumn<int>("after");
    QTest::newRow("by value: the callee's write stays with the callee") << false << 41;
    QTest::newRow("by reference: the write reaches the caller") << true << 42;
}

void TestLate::argumentPassing() {
    QFETCH(bool, byRef);
    QFETCH(int, after);
    const ObjectRef probe = std::make_shared<Probe>();
    Variant v(int32_t(41));
    // The method was registered as "Bump", so this call also relies on names being matched without
    // regard to case. byRef ties the argument to v; byVal leaves v out of the callee's reach.
    const Variant r = call(probe, QStringLiteral("bump"), {byRef ? Arg::byRef(v) : Arg::byVal(v)});
    // The return value is the same in both modes; only the fate of v differs.
    QCOMPARE(r.toText(), QStringLiteral("bumped"));
    QCOMPARE(v.toInt32(), after);
}

void TestLate::membersByName() {
    const ObjectRef probe = std::make_shared<Probe>();
    // Written under one spelling and read back under another: both must find the field registered
    // as "Caption".
    put(probe, QStringLiteral("CAPTION"), Variant(u"总账"));
    QCOMPARE(get(probe, QStringLiteral("caption")).toText(), QStringLiteral("总账"));
    // get() also takes a Variant that holds an object, not just an ObjectRef.
    QCOMPARE(get(Variant(probe), QStringLiteral("KiNd")).toText(), QStringLiteral("probe"));
    QCOMPARE(failureNumber([&] { put(probe, QStringLiteral("Kind"), Variant(int32_t(1))); }), fail::ReadOnlyProperty);
    QCOMPARE(failureNumber([&] { call(probe, QStringLiteral("Bump")); }), fail::ArgumentCount);
    // A null reference and a value that is no object are different failures: ObjectNotSet here,
    // ObjectRequired for the number 3 below.
    QCOMPARE(failureNumber([&] { call(ObjectRef(), QStringLiteral("Bump")); }), fail::ObjectNotSet);
    QCOMPARE(failureNumber([&] { get(Variant(int32_t(3)), QStringLiteral("Kind")); }), fail::ObjectRequired);
}

// Each way of reaching a member is a row of its own, because all three must report an unknown name
// alike.
void TestLate::missingMember_data() {
    QTest::addColumn<int>("kind");
    QTest::newRow("method") << static_cast<int>(CallKind::Method);
    QTest::newRow("get") << static_cast<int>(CallKind::Get);
    QTest::newRow("put") << static_cast<int>(CallKind::Put);
}

void TestLate::missingMember() {
    QFETCH(int, kind);
    const ObjectRef probe = std::make_shared<Probe>();
    QString description;
    // The second argument receives the failure's description, so number and text come from the
    // same raise.
    const int number = failureNumber(
        [&] {
            switch (static_cast<CallKind>(kind)) {
            case CallKind::Method: call(probe, QStringLiteral("UnPostByFilter")); break;
            case CallKind::Get: get(probe, QStringLiteral("UnPostByFilter")); break;
            case CallKind::Put: put(probe, QStringLiteral("UnPostByFilter"), Variant(true)); break;
            }
        },
        &description);
    QCOMPARE(number, fail::NoSuchMember);
    // The message has to name the missing member, or the caller could not tell which late-bound
    // call went wrong.
    QVERIFY2(description.contains(QStringLiteral("UnPostByFilter")), qPrintable(description));
}

void TestLate::registry() {
    const QString progId = QStringLiteral("Test.RegistryProbe");
    QString description;
    // Runs before the registration below, to show that creation depends on it.
    QCOMPARE(failureNumber([&] { createObject(progId); }, &description), fail::CannotCreate);
    QVERIFY2(description.contains(progId), qPrintable(description));

    registerClass(progId, [] { return std::make_shared<Probe>(); });
    // Registered in mixed case, asked for in lower case and created in upper case: the registry
    // ignores letter case.
    QVERIFY(isRegistered(QStringLiteral("test.registryprobe")));
    const ObjectRef a = createObject(QStringLiteral("TEST.REGISTRYPROBE"));
    const ObjectRef b = createObject(progId);
    QVERIFY(a && b);
    QVERIFY(a != b);  // a new instance each time
    QCOMPARE(a->className(), QStringLiteral("Test.Probe"));

    // Removing the name must bring back the failure seen before it was registered.
    unregisterClass(progId);
    QCOMPARE(failureNumber([&] { createObject(progId); }), fail::CannotCreate);
}

void TestLate::currentFailure() {
    clearFailure();
    QVERIFY(!host::currentFailure().isSet());
    try {
        // raise() records the failure and then throws. Catching the exception does not clear the
        // record, so 1234 stays current for the guard to preserve.
        raise(1234, QStringLiteral("Test.Source"), QStringLiteral("first"));
    } catch (const Error&) {}
    {
        // Keeps the failure current at this point and restores it when the block ends, whatever is
        // raised in between.
        FailureGuard guard;
        try {
            // No description is passed, so the text checked below is the standard one for this
            // number.
            raise(fail::TypeMismatch, QString(), QString());
        } catch (const Error& e) {
            QCOMPARE(e.description(), QStringLiteral("Type mismatch"));
        }
        // Still inside the guard's scope, so the newer failure is the current one.
        QCOMPARE(host::currentFailure().number, fail::TypeMismatch);
    }
    // The guard put the earlier failure back.
    QCOMPARE(host::currentFailure().number, 1234);
    QCOMPARE(host::currentFailure().source, QStringLiteral("Test.Source"));
    QCOMPARE(host::currentFailure().description, QStringLiteral("first"));

    try {
        try {
            raise(77, QStringLiteral("inner"), QStringLiteral("kept"));
        } catch (const Error& e) {
            // Throws again with the number and description of the caught error; only the source
            // changes, from "inner" to "outer".
            reraiseWithSource(e, QStringLiteral("outer"));
        }
    } catch (const Error& e) {
        QCOMPARE(e.number(), 77);
        QCOMPARE(e.description(), QStringLiteral("kept"));
        QCOMPARE(e.failure().source, QStringLiteral("outer"));
    }

    // A description quoting a connection string never shows its password,
    // neither in the raised failure nor in the current one.
    try {
        raise(3706, QStringLiteral("db"), QStringLiteral("Provider cannot be found: 'X;Data Source=h;PWD=topsecret"));
    } catch (const Error& e) {
        QVERIFY2(!e.description().contains(QStringLiteral("topsecret")), qPrintable(e.description()));
        // The key stays readable and only its value is replaced, even though the quoted text ends
        // without a semicolon.
        QVERIFY(e.description().contains(QStringLiteral("PWD=***")));
    }
    QVERIFY(!host::currentFailure().description.contains(QStringLiteral("topsecret")));

    clearFailure();
    // Clearing resets the whole record to a default Failure, not just its number.
    QCOMPARE(host::currentFailure(), Failure{});
}

QTEST_GUILESS_MAIN(TestLate)
#include "tst_late.moc"
