/*
 * Runs one de-posting on a company database and compares its result rows, the vouchers and the log
 * with what was worked out from the tables beforehand. demoCompany hands out an open connection
 * for either backend, and the query helpers and the vouchers() snapshot read through it.
 * runAndCheck takes one snapshot before the run and one after it, and derives the expected rows
 * from the first. Broken queries end the program through qFatal, while wrong results are recorded
 * as Qt Test failures, so runAndCheck belongs inside a running test.
 */
#pragma once
// Shared checks of the ledger data tests: table dumps, voucher states and the
// full check of one de-posting run against what the ledger held before.

#include "host/database.h"
#include "host/failure.h"
#include "host/recordset.h"
#include "ledger/demo.h"
#include "ledger/gldata.h"
#include "ledger/schema.h"
#include "ledger/voucherupdate.h"
#include "tests/support/backends.h"
#include "tests/support/failures.h"
#include "tests/support/pgtest.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>
#include <QtTest>

#include <algorithm>
#include <map>
#include <tuple>
#include <vector>

namespace ledgercheck {

using testsupport::failureNumber;

// The order of the names is the order of the sections in a full dump, so two dumps can be compared
// as plain text.
inline const QStringList kTables = {
    QStringLiteral("t_SystemProfile"), QStringLiteral("t_ObjectAccessType"), QStringLiteral("t_log"),
    QStringLiteral("t_User"),          QStringLiteral("t_VoucherGroup"),     QStringLiteral("t_Account"),
    QStringLiteral("t_Voucher"),       QStringLiteral("t_VoucherEntry"),     QStringLiteral("t_Balance")};

// A demo company made by `o` on `backend`: a fresh server database, or a new
// SQLite file at `sqlitePath`; its connection string and an open connection.
struct Company {
    QString connection;
    host::ConnectionRef c;
};
// Any backend other than kPostgresql is taken as SQLite. The steps run in opposite order: the
// server database is opened first and filled through that connection, whereas the SQLite file is
// created by path and opened afterwards.
inline Company demoCompany(const QString& backend, const ledger::DemoOptions& o, const QString& sqlitePath) {
    Company out;
    if (backend == testbackends::kPostgresql) {
        out.connection = pgtest::freshDatabase();
        out.c = host::Connection::open(out.connection);
        ledger::fillDemoCompany(*out.c, o);
    } else {
        ledger::createDemoCompany(sqlitePath, o);
        out.connection = ledger::sqliteConnectionString(sqlitePath);
        out.c = host::Connection::open(out.connection);
    }
    return out;
}

// The rows of `sql`, each as its cells joined by '|' (a null as <null>).
inline QStringList queryRows(host::Connection& c, const QString& sql) {
    QSqlQuery q(c.database());
    q.setForwardOnly(true);
    if (!q.exec(sql)) qFatal("query: %s", qPrintable(q.lastError().text()));
    const int n = q.record().count();
    QStringList out;
    while (q.next()) {
        QStringList cells;
        // A null is written differently from an empty text, so a change from one to the other
        // shows up in a dump.
        for (int i = 0; i < n; ++i) cells << (q.value(i).isNull() ? QStringLiteral("<null>") : q.value(i).toString());
        out << cells.join(QLatin1Char('|'));
    }
    return out;
}

// Every row of the company tables `tables` (all of them unless given), in a
// fixed order, as text.
inline QString dumpTables(host::Connection& c, const QStringList& tables = kTables) {
    QString out;
    for (const QString& t : tables) {
        QSqlQuery probe(c.database());
        // The condition is never true, so this fetches no rows but still tells the number of
        // columns.
        if (!probe.exec(QStringLiteral("SELECT * FROM %1 WHERE 1 = 0").arg(t))) qFatal("dump: %s", qPrintable(t));
        const int n = probe.record().count();
        probe.finish();
        QStringList order;
        // Sorts by every column position, "1,2,3" for a table of three, because SQL promises no
        // row order without it and no column name need be known.
        for (int i = 1; i <= n; ++i) order << QString::number(i);
        out += t + QLatin1Char('\n');
        for (const QString& row :
             queryRows(c, QStringLiteral("SELECT * FROM %1 ORDER BY %2").arg(t, order.join(QLatin1Char(',')))))
            out += row + QLatin1Char('\n');
    }
    return out;
}

// Reads the first column of the first row. A query without any row is as fatal as one that fails,
// and a null counts as 0.
inline qlonglong scalar(host::Connection& c, const QString& sql) {
    QSqlQuery q(c.database());
    if (!q.exec(sql) || !q.next()) qFatal("scalar: %s", qPrintable(q.lastError().text()));
    return q.value(0).toLongLong();
}

// The state of one voucher as runAndCheck compares it; writtenOff is true as soon as one of its
// entries is written off.
struct Voucher {
    int year = 0, period = 0, adjust = 0, group = 0, number = 0, posted = 0, poster = 0;
    bool writtenOff = false;
};

// Keyed by voucher id, so the snapshots before and after a run can be matched voucher by voucher.
// The subquery counts written-off entries and gives 0 for a voucher that has no entries.
inline std::map<int, Voucher> vouchers(host::Connection& c) {
    std::map<int, Voucher> out;
    QSqlQuery q(c.database());
    q.setForwardOnly(true);
    if (!q.exec(QStringLiteral(
            "SELECT v.FVoucherID, v.FYear, v.FPeriod, v.FAdjust, v.FGroupID, v.FNumber, v.FPosted, v.FPosterID, "
            "(SELECT COUNT(*) FROM t_VoucherEntry e WHERE e.FVoucherID = v.FVoucherID AND e.FWrittenOff = 1) "
            "FROM t_Voucher v")))
        qFatal("vouchers: %s", qPrintable(q.lastError().text()));
    while (q.next()) {
        Voucher v;
        v.year = q.value(1).toInt();
        v.period = q.value(2).toInt();
        v.adjust = q.value(3).toInt();
        v.group = q.value(4).toInt();
        v.number = q.value(5).toInt();
        v.posted = q.value(6).toInt();
        v.poster = q.value(7).toInt();
        v.writtenOff = q.value(8).toInt() > 0;
        out.emplace(q.value(0).toInt(), v);
    }
    return out;
}

struct Row {
    int id, code, group, year, period, number;
    // The order expected of a result: by error code first, so de-posted vouchers precede the kept
    // ones, then by group, number and id. The id settles ties between equal numbers.
    auto key() const { return std::make_tuple(code, group, number, id); }
    bool operator==(const Row& o) const = default;
};

inline std::vector<Row> rows(host::RecordSet& rs) {
    std::vector<Row> out;
    // An empty result is not moved to its first row; the loop then ends at once and the list stays
    // empty.
    if (rs.recordCount() != 0) rs.moveFirst();
    while (!rs.eof()) {
        out.push_back({rs.value(QStringLiteral("FVoucherID")).toInt32(), rs.value(QStringLiteral("FErrCode")).toInt32(),
                       rs.value(QStringLiteral("FGroupID")).toInt32(), rs.value(QStringLiteral("FYear")).toInt32(),
                       rs.value(QStringLiteral("FPeriod")).toInt32(), rs.value(QStringLiteral("FNumber")).toInt32()});
        rs.moveNext();
    }
    return out;
}

// Runs one de-posting and checks everything it must and must not have done.
// Returns the number of vouchers it de-posted (-1 after a failed check).
inline int runAndCheck(host::Connection& c, bool adjust) {
    // Year, period, vouchers and log count are all read before the run, since the run changes the
    // tables they come from.
    const int year = ledger::currentYear(c);
    const int period = ledger::currentPeriod(c);
    const auto before = vouchers(c);
    const qlonglong logsBefore = scalar(c, QStringLiteral("SELECT COUNT(*) FROM t_log"));

    std::vector<Row> expected;
    for (const auto& [id, v] : before) {
        // An adjusting run takes the posted adjusting vouchers of the current year whatever their
        // period. An ordinary run takes only non-adjusting ones of the current period: in period
        // 12, a posted voucher of period 11 is left alone.
        const bool selected =
            v.posted == 1 && v.year == year && (adjust ? v.adjust == 1 : (v.adjust == 0 && v.period == period));
        // Written-off vouchers are part of the result too, with code 1, although they stay posted.
        if (selected) expected.push_back({id, v.writtenOff ? 1 : 0, v.group, v.year, v.period, v.number});
    }
    std::sort(expected.begin(), expected.end(), [](const Row& a, const Row& b) { return a.key() < b.key(); });

    // The text of the run's log row: the vouchers de-posted and kept.
    const auto done = std::count_if(expected.begin(), expected.end(), [](const Row& e) { return e.code == 0; });
    const auto kept = qsizetype(expected.size()) - done;
    // With five vouchers selected and one of them written off, the text is "): 反过账 4 张,
    // 已进行核销处理未反过账 1 张". The second part is left out when nothing was kept.
    QString said = QStringLiteral("): 反过账 %1 张").arg(done);
    if (kept > 0) said += QStringLiteral(", 已进行核销处理未反过账 %1 张").arg(kept);
    // Only "%1" is replaced; the outer percent signs remain as LIKE wildcards. The leading "): "
    // keeps 1 from matching 11, and the closing ';' keeps a text without the second part from
    // matching a row that has it.
    const QString saidSql =
        QStringLiteral("SELECT COUNT(*) FROM t_log WHERE FFunctionID = 'Gl0407' AND FDescription LIKE '%%1;%'")
            .arg(said);
    // Earlier runs may have logged the same text, so the check afterwards is for one row more, not
    // for exactly one.
    const qlonglong saidBefore = scalar(c, saidSql);

    ledger::UnpostRequest r;
    r.adjust = adjust;
    r.userId = 1;
    r.userName = QStringLiteral("administrator");
    r.machine = QStringLiteral("TESTBOX");
    // The Qt Test macros leave the enclosing function with a plain return, which does not compile
    // in a function returning int. Inside this lambda a failed check ends only the lambda.
    [&] {
        // A run that raises fails this check alone: the program's later tests still run.
        std::shared_ptr<host::RecordSet> rs;
        try {
            rs = ledger::unpostByFilter(c, r);
        } catch (const host::Error& e) {
            QFAIL(qPrintable(QStringLiteral("the run failed: error %1: %2").arg(e.number()).arg(e.description())));
        }
        QVERIFY(rs);
        QCOMPARE(rs->fieldCount(), 6);
        const auto got = rows(*rs);
        // Compared before the loop, which uses the same index for both lists.
        QCOMPARE(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            // All six fields are compared, though the message names only the ids and codes.
            if (!(got[i] == expected[i]))
                QFAIL(qPrintable(QStringLiteral("row %1: voucher %2 code %3, expected voucher %4 code %5")
                                     .arg(i)
                                     .arg(got[i].id)
                                     .arg(got[i].code)
                                     .arg(expected[i].id)
                                     .arg(expected[i].code)));
        }
        const auto after = vouchers(c);
        QCOMPARE(after.size(), before.size());
        std::map<int, int> code;
        for (const Row& e : expected) code[e.id] = e.code;
        for (const auto& [id, v] : before) {
            const Voucher& a = after.at(id);
            const auto it = code.find(id);
            // True only for a voucher that was selected and has code 0. One that was not selected,
            // or was kept as written off, must still have its old posted state and poster.
            const bool deposted = it != code.end() && it->second == 0;
            if (a.posted != (deposted ? 0 : v.posted) || (!deposted && a.poster != v.poster))
                QFAIL(qPrintable(QStringLiteral("voucher %1: posted %2 -> %3").arg(id).arg(v.posted).arg(a.posted)));
        }
        // Each entry describes one breach; the first five are enough for the failure message.
        const QStringList broken = ledger::checkInvariant(c);
        QVERIFY2(broken.isEmpty(), qPrintable(broken.mid(0, 5).join(QLatin1Char('\n'))));
        QCOMPARE(scalar(c, QStringLiteral("SELECT COUNT(*) FROM t_log")), logsBefore + 1);
        // The run's log row counts the vouchers as its result does.
        QCOMPARE(scalar(c, saidSql), saidBefore + 1);
        // Equal counts mean that every log row of this function carries the test's machine and
        // user, rows from before the run included.
        QCOMPARE(scalar(c, QStringLiteral("SELECT COUNT(*) FROM t_log WHERE FFunctionID = 'Gl0407' AND "
                                          "FMachineName = 'TESTBOX' AND FUserID = 1")),
                 scalar(c, QStringLiteral("SELECT COUNT(*) FROM t_log WHERE FFunctionID = 'Gl0407'")));
    }();
    // Also true when an earlier check of the same test function has failed, so -1 need not come
    // from this run.
    if (QTest::currentTestFailed()) return -1;
    return int(done);
}

}  // namespace ledgercheck
