// gltool-cli runs and repost end to end, through the built program, on SQLite
// companies and on PostgreSQL (the backend a data row): a run is listed and
// its report printed again; its undo puts the ledger's tables back byte for
// byte when nothing changed, and after a change in between puts back the
// others and lists the changed one with its reason; a run is re-posted once;
// the question, the function lock, a bounded wait and an interrupt leave
// everything as it was.

#include "host/database.h"
#include "ledger/demo.h"
#include "ledger/journal.h"
#include "ledger/schema.h"
#include "ledger/tasklock.h"
#include "tests/cli/clirun.h"
#include "tests/cli/datacheck.h"
#include "tests/support/backends.h"
#include "tests/support/pgtest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <tuple>

using clitest::Result;
using clitest::runCli;

namespace {

// Appended to a command's arguments when a test wants to read fields; without it the same command
// prints its text report.
const QStringList kJson{QStringLiteral("--format"), QStringLiteral("json")};

// Reads the first column of the first row as a whole number. A failed query and an empty result
// both end the whole test program through qFatal, as a helper that returns a value cannot use
// QVERIFY. An aggregate such as MIN over no rows still gives one row, with NULL, and comes back as
// 0.
qint64 number(host::Connection& c, const QString& sql) {
    QSqlQuery q(c.database());
    if (!q.exec(sql) || !q.next()) qFatal("query failed: %s", qPrintable(sql));
    return q.value(0).toLongLong();
}

// The ledger's voucher, entry and balance rows, every value with its kind, in
// the order of all columns: equal dumps are equal tables, byte for byte.
QString ledgerTables(host::Connection& c) {
    // Two passes for each table: an empty select that only tells how many columns there are, then
    // the real one ordered by each of them. Two dumps can then be compared as plain strings,
    // whatever order the database stores the rows in.
    QString out;
    for (const char* table : {"t_Voucher", "t_VoucherEntry", "t_Balance"}) {
        QSqlQuery q(c.database());
        // The rows are read once from first to last, so the driver need not keep them for going
        // back.
        q.setForwardOnly(true);
        if (!q.exec(QStringLiteral("SELECT * FROM %1 WHERE 1 = 0").arg(QLatin1String(table))))
            qFatal("cannot read %s", table);
        // Column positions serve as sort keys, so no column names are needed here: a table of
        // three columns is read with ORDER BY 1,2,3. Without an order a database may return the
        // same rows in another sequence after an update, and equal tables would seem to differ.
        QStringList order;
        for (int i = 1; i <= q.record().count(); ++i) order << QString::number(i);
        if (!q.exec(QStringLiteral("SELECT * FROM %1 ORDER BY %2").arg(QLatin1String(table), order.join(u','))))
            qFatal("cannot read %s", table);
        // The table's name heads its rows, so a row cannot pass for one of the next table.
        out += QLatin1String(table) + u'\n';
        while (q.next()) {
            QStringList cells;
            for (int i = 0; i < q.record().count(); ++i) {
                const QVariant v = q.value(i);
                // The type's name stands before the value, so the number 1 and the text "1" give
                // different cells, and a NULL differs from an empty text, which still carries its
                // type.
                cells << (v.isNull() ? QStringLiteral("NULL")
                                     : QString::fromLatin1(v.typeName()) + u':' + v.toString());
            }
            // A control character parts the cells, so commas or blanks in an explanation do not
            // blur where one cell ends.
            out += cells.join(QChar(0x1f)) + u'\n';
        }
    }
    return out;
}

// For the failure message only: a whole dump would be too long to read. The number counts from 0
// and includes the lines that hold table names. Past the end of the shorter list value(i) gives an
// empty string, so dumps of different length can be compared without a range check. Both rows go
// into one arg() call, so a "%2" inside the first is not taken for a placeholder.
QString firstDifference(const QString& a, const QString& b) {
    const QStringList la = a.split(u'\n'), lb = b.split(u'\n');
    for (qsizetype i = 0; i < std::max(la.size(), lb.size()); ++i)
        if (la.value(i) != lb.value(i)) return QStringLiteral("line %1: %2 | %3").arg(i).arg(la.value(i), lb.value(i));
    return QString();
}

// A document the program wrote; it must be byte for byte what Qt's JSON
// writer makes of it, compact, with one final line end (the program writes
// its long documents as it reads their rows).
QJsonValue parse(const Result& r, QString& error) {
    // The checks run in order and the first that fails names the error: the final line end, then
    // the syntax, then the exact form. Qt writes an object's keys sorted and without blanks, so a
    // document with its keys in another order is refused even though it parses. The value is
    // returned in any case; the caller must look at the error first.
    QJsonParseError e;
    const QJsonDocument d = QJsonDocument::fromJson(r.out, &e);
    error = !r.out.endsWith('\n')                              ? QStringLiteral("no final line end")
            : e.error != QJsonParseError::NoError              ? e.errorString()
            : d.toJson(QJsonDocument::Compact) + '\n' != r.out ? QStringLiteral("not the JSON writer's form")
                                                               : QString();
    return d.isArray() ? QJsonValue(d.array()) : QJsonValue(d.object());
}

// A macro because QVERIFY2 returns from the function it stands in: this way a bad document ends
// the test itself. It declares two variables, for example list and listError, so a name can be
// used once in a scope.
#define PARSE_JSON(var, result)                         \
    QString var##Error;                                 \
    const QJsonValue var = parse((result), var##Error); \
    QVERIFY2(var##Error.isEmpty(), qPrintable(var##Error + QStringLiteral(": ") + (result).outText()))

// The ids of a document's list.
QList<int> ids(const QJsonArray& list) {
    // Sorted, so two lists compare by their members and not by the order the program printed them
    // in. An element without an id counts as 0, which shows up in the comparison.
    QList<int> out;
    for (const auto& v : list) out << v[QLatin1String("id")].toInt();
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// The program runs as a process of its own, while the checks read the ledger through a separate
// connection, so they see what it has committed. Tests that need a ledger make a new company for
// each data row; that is why they can count on the first run having number 1.
class TestCliRuns : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    // Goes into the file names, as the data rows share one directory and must not meet each
    // other's company.
    int made_ = 0;

    // `cs` opens further connections and the task lock, `c` is the connection the checks read
    // through, and `session` holds the options that lead the program to the same ledger. The year
    // and period are read once when the company is made and are not refreshed.
    struct Company {
        QString cs;
        host::ConnectionRef c;
        QStringList session;
        int year = 0, period = 0;
    };

    // A demo company of `vouchers` on `backend`, made by gltool-cli.
    Company company(const QString& backend, int vouchers, int seed) {
        Company out;
        // The number rises with each call, giving company1, company2 and so on; on SQLite
        // questionOnTerminal later finds this name in the question.
        const QString name = QStringLiteral("company%1").arg(++made_);
        if (backend == testbackends::kPostgresql) {
            out.cs = pgtest::demoDatabase(vouchers, seed);
            // The program gets a PostgreSQL company through a properties file, so the connection
            // string is not among its arguments.
            out.session = pgtest::propsFileSession(dir_.filePath(name + QStringLiteral(".props")), out.cs);
        } else {
            const QString path = dir_.filePath(name + QStringLiteral(".db"));
            const Result r = runCli({QStringLiteral("demo"), path, QStringLiteral("--vouchers"),
                                     QString::number(vouchers), QStringLiteral("--seed"), QString::number(seed)});
            if (r.status != 0) qFatal("demo failed: %s", r.err.constData());
            out.cs = ledger::sqliteConnectionString(path);
            out.session = {QStringLiteral("--company"), path};
        }
        // Opened after the demo data is complete, so the profile rows read next are there.
        out.c = host::Connection::open(out.cs);
        out.year = int(number(*out.c, QStringLiteral("SELECT FValue FROM t_SystemProfile WHERE FKey='CurrentYear'")));
        out.period =
            int(number(*out.c, QStringLiteral("SELECT FValue FROM t_SystemProfile WHERE FKey='CurrentPeriod'")));
        return out;
    }

    // What the run's JSON document said of itself; the tests hold it against the journal and
    // against the later undo.
    struct Run {
        int run = 0;
        QList<int> deposted;  // the ids, ascending
        int kept = 0;
    };
    // A de-posting run through the program (it writes its journal), and what it did.
    static Run journaledRun(const Company& co, bool adjust, const QString& reason = QString()) {
        // Passes --yes because the program has no terminal here and would otherwise stop with
        // status 3. A failure ends the test program, since what follows in a test needs the run.
        QStringList args = co.session + QStringList{QStringLiteral("unpost"), QStringLiteral("--yes")} + kJson;
        if (adjust) args << QStringLiteral("--adjust");
        if (!reason.isEmpty()) args << QStringLiteral("--reason") << reason;
        const Result r = runCli(args);
        if (r.status != 0) qFatal("the run failed: %s", r.err.constData());
        // Parsed directly and not with PARSE_JSON, whose QVERIFY2 cannot return from a function
        // with a result. A document without these fields gives run 0 and empty lists, which the
        // callers' own checks on the number or the size catch.
        const QJsonObject d = QJsonDocument::fromJson(r.out).object();
        Run out;
        out.run = d[QLatin1String("run")].toInt();
        out.deposted = ids(d[QLatin1String("dePosted")].toArray());
        out.kept = int(d[QLatin1String("kept")].toArray().size());
        return out;
    }

    // The options that name the company go before the command. `env` holds variables for this one
    // call, such as the lock timeout in lockAndWaits.
    static Result cli(const Company& co, const QStringList& args, const QHash<QString, QString>& env = {}) {
        return runCli(co.session + args, env);
    }

    // Shows at most five breaches, to keep the message short. A failed QVERIFY2 in here marks the
    // test as failed but returns only from this helper; the calling test goes on to its next line.
    static void verifyInvariant(host::Connection& c) {
        const QStringList broken = ledger::checkInvariant(c);
        QVERIFY2(broken.isEmpty(), qPrintable(broken.mid(0, 5).join(u'\n')));
    }

private slots:
    // When this fails, Qt Test runs none of the test functions, so a program that was not built
    // gives one clear message instead of a failure in each row.
    void initTestCase() {
        QVERIFY(dir_.isValid());
        QVERIFY2(QFileInfo(clitest::program()).isExecutable(), qPrintable(clitest::program()));
    }

    // unpost, runs, runs --show, repost and a second repost: the ledger's
    // tables are back byte for byte, and the journal says what happened.
    void runAndItsUndo_data() {
        testbackends::addColumn();
        // An empty reason means the run is made without --reason, and the journal must then show
        // null. The other one has Chinese text, a comma and quotation marks, so it must survive
        // the command line, the database and the escaping in JSON.
        QTest::addColumn<bool>("adjust");
        QTest::addColumn<QString>("reason");
        for (const QString& b : testbackends::here()) {
            testbackends::newRow(b, QStringLiteral("current period")) << false << QString();
            testbackends::newRow(b, QStringLiteral("adjusting period, a reason"))
                << true << QStringLiteral(u"月末更正, wrong \"rate\"");
        }
    }
    void runAndItsUndo() {
        GL_FETCH_BACKEND(backend);
        QFETCH(bool, adjust);
        QFETCH(QString, reason);
        Company co = company(backend, 400, 5);
        host::Connection& c = *co.c;
        // Taken before anything else runs: the undo is measured against this dump at the end.
        const QString before = ledgerTables(c);

        // No run yet.
        Result r = cli(co, {QStringLiteral("runs")});
        CHECK_STATUS(r, 0);
        // A ledger without runs is not an error: the status is 0, with a sentence in text and an
        // empty array in JSON.
        QCOMPARE(r.out, QByteArray("no de-posting run is recorded\n"));
        r = cli(co, QStringList{QStringLiteral("runs")} + kJson);
        CHECK_STATUS(r, 0);
        QCOMPARE(r.out, QByteArray("[]\n"));

        // What the run prints, as its dry run shows it beforehand.
        QStringList dryArgs{QStringLiteral("unpost"), QStringLiteral("--dry-run")};
        // The dry runs must come before the real one. Once the run has de-posted these vouchers
        // they are no longer in its selection, and there would be nothing left to compare the
        // journal's report with.
        if (adjust) dryArgs << QStringLiteral("--adjust");
        const Result dryText = cli(co, dryArgs);
        CHECK_STATUS(dryText, 0);
        const Result dryJson = cli(co, dryArgs + kJson);
        CHECK_STATUS(dryJson, 0);
        PARSE_JSON(done, dryJson);

        const Run run = journaledRun(co, adjust, reason);
        const int deposted = int(run.deposted.size());
        const int kept = run.kept;
        // Without a de-posted voucher the undo would have nothing to prove. In the current period
        // some must be kept as well; for the adjusting period none is required.
        QVERIFY(deposted > 0 && (adjust || kept > 0));
        QCOMPARE(run.run, 1);
        QCOMPARE(done[QLatin1String("counts")][QLatin1String("dePosted")].toInt(), deposted);
        const QString afterRun = ledgerTables(c);
        // Shows that the run did change the tables; otherwise the equality after the undo would
        // hold without any undo.
        QVERIFY(afterRun != before);

        // runs: the one run, in text and as JSON.
        r = cli(co, QStringList{QStringLiteral("runs")} + kJson);
        CHECK_STATUS(r, 0);
        PARSE_JSON(list, r);
        QCOMPARE(list.toArray().size(), 1);
        const QJsonObject one = list.toArray().first().toObject();
        // keys() comes sorted, so the expected names stand in alphabetical order. A field added to
        // or dropped from the document fails here.
        QCOMPARE(one.keys(), (QStringList{"adjust", "date", "dePosted", "kept", "period", "reason", "reposted", "run",
                                          "user", "year"}));
        QCOMPARE(one[QLatin1String("run")].toInt(), 1);
        // The default is the opposite of what is expected, so a missing or non-boolean field
        // fails: with adjust true it would read as false.
        QCOMPARE(one[QLatin1String("adjust")].toBool(!adjust), adjust);
        QCOMPARE(one[QLatin1String("year")].toInt(), co.year);
        QCOMPARE(one[QLatin1String("period")].toInt(), co.period);
        QCOMPARE(one[QLatin1String("dePosted")].toInt(), deposted);
        QCOMPARE(one[QLatin1String("kept")].toInt(), kept);
        QCOMPARE(one[QLatin1String("user")].toString(), QStringLiteral("administrator"));
        // A run without a reason must carry an explicit null; a missing field would be undefined,
        // which is not equal to null. The same holds for isNull() on "reposted" below.
        QCOMPARE(one[QLatin1String("reason")], reason.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(reason));
        QVERIFY(one[QLatin1String("reposted")].isNull());
        QVERIFY2(QDateTime::fromString(one[QLatin1String("date")].toString(), Qt::ISODate).isValid(),
                 qPrintable(one[QLatin1String("date")].toString()));
        r = cli(co, {QStringLiteral("runs")});
        CHECK_STATUS(r, 0);
        // One line end in all: one run gives one line, and its reason does not break it.
        QVERIFY2(r.outText().startsWith(QStringLiteral("run 1: ")) && r.out.count('\n') == 1, r.out);
        QVERIFY2(r.outText().contains(QStringLiteral(", de-posted %1, kept %2").arg(deposted).arg(kept)), r.out);
        if (!reason.isEmpty()) QVERIFY2(r.outText().contains(QStringLiteral("reason: ") + reason), r.out);

        // runs --show 1: the run's report and document again, exactly.
        const Result text = cli(co, {QStringLiteral("runs"), QStringLiteral("--show"), QStringLiteral("1")});
        CHECK_STATUS(text, 0);
        // The dry run's text is the report plus one closing line. With that line added, the report
        // printed from the journal must match it byte for byte.
        QCOMPARE(text.out + "dry run: nothing was changed\n", dryText.out);
        r = cli(co, QStringList{QStringLiteral("runs"), QStringLiteral("--show"), QStringLiteral("1")} + kJson);
        CHECK_STATUS(r, 0);
        PARSE_JSON(shown, r);
        QCOMPARE(shown[QLatin1String("run")].toInt(), 1);
        // The run's number and dryRun are checked on their own, as here the documents differ by
        // design; the loop compares the fields they share with the dry run made before the run.
        QCOMPARE(shown[QLatin1String("dryRun")].toBool(true), false);
        for (const char* key : {"year", "period", "adjust", "dePosted", "kept", "counts"})
            QVERIFY2(shown[QLatin1String(key)] == done[QLatin1String(key)], key);
        // One run exists, so 2 is the first unknown number. The message goes to the error output
        // and the standard output stays empty, so a reader of the output gets no half document.
        r = cli(co, {QStringLiteral("runs"), QStringLiteral("--show"), QStringLiteral("2")});
        CHECK_STATUS(r, 1);
        QVERIFY2(r.out.isEmpty() && r.errText().contains(QStringLiteral("no de-posting run 2")), r.err);
        QCOMPARE(ledgerTables(c), afterRun);

        // Not confirmed, and a dry run: nothing changes.
        r = cli(co, {QStringLiteral("repost"), QStringLiteral("--run"), QStringLiteral("1")});
        // Without --yes and without a terminal there is nobody to ask, and the program takes that
        // as a no: status 3, unlike the 1 of a failed run.
        CHECK_STATUS(r, 3);
        QVERIFY2(r.errText().startsWith(QStringLiteral("not confirmed: there is no terminal")), r.err);
        r = cli(co, QStringList{QStringLiteral("repost"), QStringLiteral("--run"), QStringLiteral("1"),
                                QStringLiteral("--dry-run")} +
                        kJson);
        CHECK_STATUS(r, 0);
        PARSE_JSON(dry, r);
        QCOMPARE(dry[QLatin1String("dryRun")].toBool(false), true);
        // The dry run needs no confirmation, and it must already foresee that all the de-posted
        // vouchers can come back.
        QCOMPARE(dry[QLatin1String("counts")][QLatin1String("reposted")].toInt(), deposted);
        QCOMPARE(ledgerTables(c), afterRun);

        // The undo.
        r = cli(co, QStringList{QStringLiteral("repost"), QStringLiteral("--run"), QStringLiteral("1"),
                                QStringLiteral("--yes")} +
                        kJson);
        CHECK_STATUS(r, 0);
        PARSE_JSON(put, r);
        QCOMPARE(put.toObject().keys(), (QStringList{"counts", "dryRun", "kept", "reposted", "run"}));
        QCOMPARE(put[QLatin1String("run")].toInt(), 1);
        QCOMPARE(put[QLatin1String("dryRun")].toBool(true), false);
        QCOMPARE(put[QLatin1String("counts")][QLatin1String("reposted")].toInt(), deposted);
        // Nothing was touched in between, so no voucher may stay behind.
        QCOMPARE(put[QLatin1String("counts")][QLatin1String("kept")].toInt(), 0);
        QCOMPARE(ids(put[QLatin1String("reposted")].toArray()), run.deposted);
        // ids() above ignores the order; this compares the two lists whole, with the order and
        // each field, so the dry run promised exactly what was done.
        QCOMPARE(put[QLatin1String("reposted")], dry[QLatin1String("reposted")]);
        const QJsonObject first = put[QLatin1String("reposted")].toArray().first().toObject();
        QCOMPARE(first.keys(), (QStringList{"group", "id", "number", "period", "year"}));
        const QString after = ledgerTables(c);
        // The heart of the test: vouchers, entries and balances equal the first dump. On failure
        // the message shows the first row that differs.
        QVERIFY2(after == before, qPrintable(firstDifference(before, after)));
        verifyInvariant(c);

        // Listed as re-posted; a second repost, and one of a run that is not there, fail and change nothing.
        r = cli(co, QStringList{QStringLiteral("runs")} + kJson);
        PARSE_JSON(again, r);
        // The field that was null after the run now holds a date; a null would read as an empty
        // string and give no valid date.
        QVERIFY2(
            QDateTime::fromString(again.toArray().first()[QLatin1String("reposted")].toString(), Qt::ISODate).isValid(),
            r.out);
        // Run 1 has been undone and run 7 was never made. Both end with status 1, each with its
        // own message, and the dump below shows that neither touched the tables.
        for (const QString& n : {QStringLiteral("1"), QStringLiteral("7")}) {
            r = cli(co, {QStringLiteral("repost"), QStringLiteral("--run"), n, QStringLiteral("--yes")});
            CHECK_STATUS(r, 1);
            QVERIFY2(r.out.isEmpty(), r.out);
            QVERIFY2(r.errText().contains(n == QLatin1String("1") ? QStringLiteral("re-posted already")
                                                                  : QStringLiteral("no de-posting run 7")),
                     r.err);
        }
        QCOMPARE(ledgerTables(c), before);
        // The report of the run reads the same after its undo.
        r = cli(co, {QStringLiteral("runs"), QStringLiteral("--show"), QStringLiteral("1")});
        CHECK_STATUS(r, 0);
        // The vouchers are posted again by now, so the report must come from what the journal
        // recorded and not from their present state.
        QCOMPARE(r.out, text.out);
    }

    // A change between the run and its undo: the changed voucher stays as it
    // is and is listed with its reason; every other one comes back.
    void undoAfterAChange_data() {
        testbackends::addColumn();
        // `change` picks the branch that alters the ledger, `reason` is the word in the JSON
        // document and `status` the text in the report. An altered entry and a moved voucher share
        // one reason: both count as changed.
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("status");  // its line's status in the report
        for (const QString& b : testbackends::here()) {
            testbackends::newRow(b, QStringLiteral("an entry changed"))
                << QStringLiteral("entry") << QStringLiteral("changed") << QStringLiteral(u"凭证已变动");
            testbackends::newRow(b, QStringLiteral("posted again"))
                << QStringLiteral("posted") << QStringLiteral("posted") << QStringLiteral(u"已重新过账");
            testbackends::newRow(b, QStringLiteral("deleted"))
                << QStringLiteral("deleted") << QStringLiteral("gone") << QStringLiteral(u"凭证已删除");
            testbackends::newRow(b, QStringLiteral("moved to another period"))
                << QStringLiteral("moved") << QStringLiteral("changed") << QStringLiteral(u"凭证已变动");
        }
    }
    void undoAfterAChange() {
        GL_FETCH_BACKEND(backend);
        QFETCH(QString, change);
        QFETCH(QString, reason);
        QFETCH(QString, status);
        Company co = company(backend, 300, 8);
        host::Connection& c = *co.c;
        // Vouchers that are not posted are missing from the map, so it tells both whether a
        // voucher is posted and by whom.
        const auto posters = [&c] {
            QMap<int, int> out;  // poster of every posted voucher
            QSqlQuery q(c.database());
            if (!q.exec(QStringLiteral("SELECT FVoucherID, FPosterID FROM t_Voucher WHERE FPosted = 1")))
                qFatal("cannot read the vouchers");
            while (q.next()) out.insert(q.value(0).toInt(), q.value(1).toInt());
            return out;
        };
        const QMap<int, int> before = posters();
        const QList<int> deposted = journaledRun(co, false).deposted;
        // One voucher is changed below, so at least two others remain to show that the rest comes
        // back.
        QVERIFY(deposted.size() > 2);

        // The change, as another client of the ledger makes it: a voucher of
        // the run with at least two entries.
        const int x = int(number(c, QStringLiteral("SELECT MIN(j.FVoucherID) FROM t_UnpostRunVoucher j WHERE "
                                                   "j.FOutcome = 0 AND (SELECT COUNT(*) FROM t_VoucherEntry e WHERE "
                                                   "e.FVoucherID = j.FVoucherID) >= 2")));
        const QString ofX = QStringLiteral("FVoucherID = %1").arg(x);
        QStringList sql;
        if (change == QLatin1String("entry")) {
            // An amount moved from one entry to another of the same side keeps the sums: the fingerprint sees it.
            sql << QStringLiteral(
                       "UPDATE t_VoucherEntry SET FAmount = FAmount + 1 WHERE %1 AND FEntryID = (SELECT "
                       "MIN(FEntryID) FROM t_VoucherEntry WHERE %1)")
                       .arg(ofX);
        } else if (change == QLatin1String("posted")) {
            // Posting is more than the flag: the amounts must also be in t_Balance, or
            // verifyInvariant below would fail before the undo is even tried. The loop therefore
            // adds the voucher's sums account by account.
            sql << QStringLiteral("UPDATE t_Voucher SET FPosted = 1, FPosterID = 7 WHERE %1").arg(ofX);
            QSqlQuery q(c.database());
            // Sums the two sides for each account: entries of 500 with FDC 1 and 200 with another
            // FDC give 500 for FDebit and 200 for FCredit. Grouping yields each account once, so
            // its balance row is raised once.
            QVERIFY(q.exec(QStringLiteral("SELECT FAccountID, SUM(CASE WHEN FDC = 1 THEN FAmount ELSE 0 END), "
                                          "SUM(CASE WHEN FDC = 1 THEN 0 ELSE FAmount END) FROM t_VoucherEntry WHERE "
                                          "%1 GROUP BY FAccountID")
                               .arg(ofX)));
            while (q.next()) {
                // FAdjust is 0 because the run was made for the current period, not the adjusting
                // one.
                const QString key = QStringLiteral("FAccountID = %1 AND FYear = %2 AND FPeriod = %3 AND FAdjust = 0")
                                        .arg(q.value(0).toInt())
                                        .arg(co.year)
                                        .arg(co.period);
                // Adds a row of zeros only where the account has none for the period; without it
                // the UPDATE that follows would match no row and the amounts would be lost. An
                // existing row is left for the UPDATE alone.
                sql << QStringLiteral(
                           "INSERT INTO t_Balance SELECT %1, %2, %3, 0, 0, 0 WHERE NOT EXISTS (SELECT 1 "
                           "FROM t_Balance WHERE %4)")
                           .arg(q.value(0).toInt())
                           .arg(co.year)
                           .arg(co.period)
                           .arg(key)
                    << QStringLiteral("UPDATE t_Balance SET FDebit = FDebit + %1, FCredit = FCredit + %2 WHERE %3")
                           .arg(q.value(1).toLongLong())
                           .arg(q.value(2).toLongLong())
                           .arg(key);
            }
        } else if (change == QLatin1String("deleted")) {
            // The entries go first, so at no point does an entry stand without its voucher.
            sql << QStringLiteral("DELETE FROM t_VoucherEntry WHERE %1").arg(ofX)
                << QStringLiteral("DELETE FROM t_Voucher WHERE %1").arg(ofX);
        } else {
            // Only the period moves, for example from 12 to 11; the entries and their amounts stay
            // as they were.
            sql << QStringLiteral("UPDATE t_Voucher SET FPeriod = %1 WHERE %2").arg(co.period - 1).arg(ofX);
        }
        for (const QString& s : sql) {
            QSqlQuery q(c.database());
            QVERIFY2(q.exec(s), qPrintable(s));
        }
        // The change itself must leave a consistent ledger, so that a breach found after the undo
        // comes from the undo.
        verifyInvariant(c);
        const QString changed = QStringLiteral("SELECT COUNT(*) FROM t_Voucher WHERE %1 AND FPosted = %2");
        // 1 when the change posted the voucher again, 0 in the other cases, where it is unposted
        // or gone. The undo must leave this number alone.
        const qint64 xPosted = number(c, changed.arg(ofX).arg(1));

        // The dry run's report names the voucher that stays, with its status.
        Result r = cli(
            co, {QStringLiteral("repost"), QStringLiteral("--run"), QStringLiteral("1"), QStringLiteral("--dry-run")});
        CHECK_STATUS(r, 0);
        const QString report = r.outText();
        QVERIFY2(report.endsWith(QStringLiteral("dry run: nothing was changed\n")), qPrintable(report));
        // Matches a voucher's line, such as "2026.12 X - 17 status", and captures the status. The
        // report's lines end in CR LF and `$` stops before the LF, so the CR has to be in the
        // pattern; the multiline option lets `^` and `$` work at each line.
        const QRegularExpression line(QStringLiteral("^%1\\.\\d+ \\S+ - \\d+ (\\S+)\\r$").arg(co.year),
                                      QRegularExpression::MultilineOption);
        QMap<QString, int> statuses;
        for (auto it = line.globalMatch(report); it.hasNext();) ++statuses[it.next().captured(1)];
        // Each voucher of the run has one line: all but the changed one are announced as coming
        // back, and the changed one has the status of its row.
        QCOMPARE(statuses.value(QStringLiteral(u"成功恢复过账")), int(deposted.size()) - 1);
        QCOMPARE(statuses.value(status), 1);
        QVERIFY2(report.contains(status + QStringLiteral(u"的凭证共 1 张,不能恢复过账\r\n")), qPrintable(report));

        r = cli(co, QStringList{QStringLiteral("repost"), QStringLiteral("--run"), QStringLiteral("1"),
                                QStringLiteral("--yes")} +
                        kJson);
        CHECK_STATUS(r, 0);
        PARSE_JSON(put, r);
        const QJsonArray left = put[QLatin1String("kept")].toArray();
        QCOMPARE(left.size(), 1);
        QCOMPARE(left.first()[QLatin1String("id")].toInt(), x);
        QCOMPARE(left.first()[QLatin1String("reason")].toString(), reason);
        QCOMPARE(left.first().toObject().keys(), (QStringList{"group", "id", "number", "reason"}));
        // Both lists are ascending, so after taking out the changed voucher they can be compared
        // directly.
        QList<int> back = deposted;
        back.removeOne(x);
        QCOMPARE(ids(put[QLatin1String("reposted")].toArray()), back);
        QCOMPARE(put[QLatin1String("counts")][QLatin1String("reposted")].toInt(), int(back.size()));
        QCOMPARE(put[QLatin1String("counts")][QLatin1String("kept")].toInt(), 1);

        // Every other voucher has its posting and poster back; the changed one is as the change left it.
        const QMap<int, int> after = posters();
        // The two defaults differ on purpose: a voucher that is not posted now reads as -1, which
        // no lookup in `before` gives by default, so it cannot pass as equal.
        for (const int id : back) QCOMPARE(after.value(id, -1), before.value(id));
        QCOMPARE(number(c, changed.arg(ofX).arg(1)), xPosted);
        verifyInvariant(c);
        // The run counts as re-posted although one voucher stayed behind; there is no second
        // attempt for the rest.
        r = cli(co, {QStringLiteral("repost"), QStringLiteral("--run"), QStringLiteral("1"), QStringLiteral("--yes")});
        CHECK_STATUS(r, 1);
    }

    // The function lock held by another run: exit 3, nothing changed. On the
    // server, a voucher another session holds: the wait ends at the bound
    // (exit 1), and an interrupt during it rolls back (exit 143); the run can
    // be re-posted after both.
    void lockAndWaits_data() { testbackends::addRows(); }
    void lockAndWaits() {
        GL_FETCH_BACKEND(backend);
        Company co = company(backend, 200, 4);
        host::Connection& c = *co.c;
        QCOMPARE(journaledRun(co, false).run, 1);
        const QString afterRun = ledgerTables(c);
        const QStringList repost{QStringLiteral("repost"), QStringLiteral("--run"), QStringLiteral("1"),
                                 QStringLiteral("--yes")};
        {
            // The block ends the lock object's life before the waits below, and the lock is held
            // by this process, so the program meets it as another run's.
            ledger::TaskLock lock(co.cs);
            const int32_t handle =
                lock.acquire(QStringLiteral("Gl0407"), QStringLiteral("elsewhere"), co.year, co.period);
            QVERIFY(handle > 0);
            const Result r = cli(co, repost);
            // Released before the result is checked: a failed check leaves the function at once
            // and would otherwise skip the release.
            QVERIFY(lock.release(handle));
            CHECK_STATUS(r, 3);
            QVERIFY2(r.errText().contains(QStringLiteral("nothing was re-posted")), r.err);
        }
        QCOMPARE(ledgerTables(c), afterRun);

        // Needs a lock on a single row, which PostgreSQL has; SQLite locks the whole database
        // file.
        if (backend == testbackends::kPostgresql) {
            const int held = int(number(c, QStringLiteral("SELECT MAX(FVoucherID) FROM t_UnpostRunVoucher WHERE "
                                                          "FOutcome = 0")));
            // A session of its own, as a transaction does not wait for its own locks, and `c` must
            // stay free to read the tables meanwhile.
            const host::ConnectionRef other = host::Connection::open(co.cs);
            other->beginTransaction();
            // Setting the column to itself takes the row's lock without altering a value. The lock
            // lasts until the rollback below, through both waits.
            other->execute(
                QStringLiteral("UPDATE t_Voucher SET FExplanation = FExplanation WHERE FVoucherID = %1").arg(held));
            // The wait ends at the bound.
            Result r = cli(co, repost, {{QStringLiteral("GLTOOL_LOCK_TIMEOUT"), QStringLiteral("1")}});
            // Status 1, a run that failed, and not the 3 of the function lock: the repost had
            // begun and gave up when the wait of 1 ran out.
            CHECK_STATUS(r, 1);
            QCOMPARE(ledgerTables(c), afterRun);

            // SIGTERM while it waits: rolled back.
            QProcess p;
            testproc::prepare(p);
            // Started by hand, as cli() returns only when the program has ended and the signal
            // must reach it while it waits.
            p.start(clitest::program(), co.session + repost);
            QVERIFY(p.waitForStarted());
            p.closeWriteChannel();
            // A session of this test's own database that waits for a lock (other
            // tests share the server and may wait too).
            const QString waiting = QStringLiteral(
                "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = "
                "'Lock'");
            // The signal may go out only once the repost is blocked on the row; sent earlier it
            // would test an interrupt before the wait. After 20 seconds without a waiting session
            // the test fails.
            QTRY_VERIFY_WITH_TIMEOUT(number(c, waiting) > 0, 20000);
            ::kill(pid_t(p.processId()), SIGTERM);
            r = testproc::finish(p);
            // 143 is 128 + 15, the usual status for an end by SIGTERM, whose number is 15.
            CHECK_STATUS(r, 143);
            QVERIFY2(r.errText().contains(QStringLiteral("nothing was changed")), r.err);
            // Only now, with the program gone: letting the voucher go earlier could allow the
            // repost to finish.
            other->rollback();
            QCOMPARE(ledgerTables(c), afterRun);
            // The journal must still show the run as open, or the repost below would be refused as
            // done already.
            QCOMPARE(number(c, QStringLiteral("SELECT COUNT(*) FROM t_UnpostRun WHERE FReposted IS NULL")), 1);
        }
        // The same command that was refused, timed out and interrupted now succeeds, so none of
        // these left a lock or a half-done state behind.
        CHECK_STATUS(cli(co, repost), 0);
        verifyInvariant(c);
    }

    // On a terminal the question names the run, the company, the run's
    // period and what comes back and what stays, in the user's language; no
    // changes nothing, yes puts the run back.
    void questionOnTerminal_data() {
        // No backend column: the rows differ in language only, and the test runs on SQLite.
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("question");
        QTest::addColumn<QString>("scope");  // %1 the company, %2 the year, %3 the period, %4 back, %5 kept
        QTest::newRow("chs") << "chs" << QStringLiteral(u"确定要将第1次反过账的凭证恢复过账吗？")
                             << QStringLiteral(u"账套：%1；%2年第%3期；恢复过账 %4 张，保留 %5 张（已变动）");
        QTest::newRow("cht") << "cht" << QStringLiteral(u"確定要將第1次取消過帳的傳票恢復過帳嗎？")
                             << QStringLiteral(u"帳套：%1；%2年第%3期；恢復過帳 %4 張，保留 %5 張（已變動）");
        QTest::newRow("en") << "en"
                            << QStringLiteral("Are you sure you want to repost the vouchers of unposting run 1?")
                            << QStringLiteral(
                                   "Company: %1; %2, period %3; %4 vouchers to repost, %5 kept (changed "
                                   "since the run)");
    }
    void questionOnTerminal() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        QFETCH(QString, language);
        QFETCH(QString, question);
        QFETCH(QString, scope);
        const QString script = QStandardPaths::findExecutable(QStringLiteral("script"));
        if (script.isEmpty()) QSKIP("script (util-linux) is not installed");
        Company co = company(testbackends::kSqlite, 120, 6);
        host::Connection& c = *co.c;
        const Run run = journaledRun(co, false);
        // One voucher changed since the run: it stays.
        QSqlQuery q(c.database());
        // Moving one voucher to the period before makes it count as changed, so both numbers in
        // the question are put to the test: of 40 de-posted vouchers it must name 39 to repost and
        // 1 kept.
        QVERIFY(q.exec(QStringLiteral("UPDATE t_Voucher SET FPeriod = FPeriod - 1 WHERE FVoucherID = %1")
                           .arg(run.deposted.first())));
        const QString afterRun = ledgerTables(c);
        // Each arg() fills the lowest placeholder left, so the calls follow the order company,
        // year, period, back, kept. The company's name is its file's name without the suffix:
        // company3.db gives company3.
        const QString expected = question + u'\n' +
                                 scope.arg(QFileInfo(co.session.last()).completeBaseName())
                                     .arg(co.year)
                                     .arg(co.period)
                                     .arg(run.deposted.size() - 1)
                                     .arg(1);
        // Leaves out --yes, so the program has to ask. Returns the exit status and all that the
        // terminal showed.
        const auto ask = [&](const QByteArray& answer) {
            const clitest::Dialogue d = clitest::askOnTerminal(
                script,
                co.session + QStringList{QStringLiteral("repost"), QStringLiteral("--run"), QStringLiteral("1")},
                language, answer);
            return std::pair{d.status, d.all};
        };
        // The no comes first, as a yes uses up the run and there would be nothing left to ask
        // about.
        auto [status, said] = ask("n\n");
        QVERIFY2(status == 3, qPrintable(said));
        QVERIFY2(said.startsWith(expected + QStringLiteral(" [y/N] ")), qPrintable(said));
        QVERIFY2(said.contains(QStringLiteral("not confirmed: nothing was re-posted")), qPrintable(said));
        QCOMPARE(ledgerTables(c), afterRun);
        // Assigns to the two variables bound above instead of declaring new ones.
        std::tie(status, said) = ask("y\n");
        QVERIFY2(status == 0, qPrintable(said));
        QCOMPARE(number(c, QStringLiteral("SELECT COUNT(*) FROM t_UnpostRun WHERE FReposted IS NOT NULL")), 1);
        verifyInvariant(c);
    }

    // What the command line refuses before it opens anything.
    void usage_data() {
        // `error` is only the beginning of the message after the program's name, so "give either"
        // is enough to tell which rule refused the line.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error");
        QTest::newRow("repost without --run") << QStringList{"repost", "--yes"} << "repost needs --run N";
        // Runs are numbered from 1, so 0, a word and a negative number get the same answer as an
        // option without a usable number.
        QTest::newRow("run 0") << QStringList{"repost", "--run", "0"} << "--run needs a run's number";
        QTest::newRow("run not a number") << QStringList{"repost", "--run", "x"} << "--run needs a run's number";
        QTest::newRow("run twice") << QStringList{"repost", "--run", "1", "--run", "2"} << "--run given twice";
        QTest::newRow("yes and dry run") << QStringList{"repost", "--run", "1", "--yes", "--dry-run"} << "give either";
        QTest::newRow("show of another command") << QStringList{"repost", "--show", "1"} << "--show belongs to";
        QTest::newRow("show without a number") << QStringList{"runs", "--show", "-1"} << "--show needs a run's number";
        QTest::newRow("runs --yes") << QStringList{"runs", "--yes"} << "--yes belongs to";
        QTest::newRow("runs with a word") << QStringList{"runs", "all"} << "unexpected \"all\"";
    }
    void usage() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);
        QFETCH(QStringList, args);
        QFETCH(QString, error);
        // The company named here does not exist. Status 2 with the usage message shows that the
        // arguments are checked first; otherwise the missing company would be the complaint.
        const Result r =
            runCli(QStringList{QStringLiteral("--company"), dir_.filePath(QStringLiteral("none.db"))} + args);
        CHECK_STATUS(r, 2);
        QVERIFY(r.out.isEmpty());
        QVERIFY2(r.errText().startsWith(QStringLiteral("gltool-cli: ") + error), r.err);
        // Opening an SQLite database can create its file, so its absence shows that the program
        // did not get that far.
        QVERIFY(!QFileInfo::exists(dir_.filePath(QStringLiteral("none.db"))));
    }
};

// Runs with a core application and no window system, so the tests work on a machine without a
// display.
QTEST_GUILESS_MAIN(TestCliRuns)
#include "tst_cli_runs.moc"
