/*
 * Holds the parts of a de-posting run that do not depend on the kind of database: its failures,
 * the checks of stored values, the SQL that clears emptied balance rows, and the texts for the
 * journal and the log. The passes call these with their RunContext, whose connection carries the
 * run's transaction, so a failure raised here must come before the commit for its "nothing was
 * de-posted" to hold. Request and selection are turned into a RunRecord, which recordRun() hands
 * to the journal; the counts that come back are compared with the gathered rows, and writeLogRow()
 * later puts the same narrowing into words.
 */
#include "ledger/unpostpass.h"

#include "host/failure.h"
#include "host/statement.h"
#include "host/textfit.h"
#include "ledger/schema.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <cmath>
#include <cstdint>

namespace ledger::unpost {

// Shares its error code with raiseChangedMeanwhile(), so a caller can tell the two apart by the
// text alone.
void raiseBalancesMismatch() {
    host::raise(kBalanceMissing, kSource,
                QStringLiteral("The ledger's balances do not match its posted vouchers; nothing was de-posted."));
}

void raiseChangedMeanwhile() {
    host::raise(kBalanceMissing, kSource,
                QStringLiteral("Another session changed the vouchers during the de-posting; nothing was de-posted."));
}

// Carries the general database code instead of kBalanceMissing: rows read back disagree with their
// counts, or a second reading finds nothing unsound to name.
void raiseMisread() {
    host::raise(host::fail::Database, kSource, QStringLiteral("The selected vouchers were misread."));
}

// A balance row matches only on account, year, period and adjustment flag together; one entry
// without such a row is enough to fail. The query changes nothing, so it can run ahead of the real
// work.
void checkBalancesFound(host::Connection& c, const UnpostSelection& selection, const QString& writtenOff) {
    host::Statement q(c, kSource);
    // The CASE around EXISTS yields exactly one row holding 1 or 0, so a missing row at next() is
    // a failed query and not an answer.
    q.execute(QStringLiteral("SELECT CASE WHEN EXISTS (SELECT 1 FROM t_Voucher v JOIN t_VoucherEntry e ON "
                             "e.FVoucherID = v.FVoucherID WHERE %1 AND NOT %2 AND NOT EXISTS (SELECT 1 FROM "
                             "t_Balance b WHERE b.FAccountID = e.FAccountID AND b.FYear = v.FYear AND b.FPeriod = "
                             "v.FPeriod AND b.FAdjust = v.FAdjust)) THEN 1 ELSE 0 END")
                  .arg(selection.where(), writtenOff));
    if (!q.next()) q.fail();
    const bool missing = q.value(0).toInt() != 0;
    q.finish();
    if (missing) raiseBalancesMismatch();
}

namespace {
// A stored value as a failure shows it.
QString shownValue(const QVariant& value) {
    return value.isNull() ? QStringLiteral("NULL") : QStringLiteral("'%1'").arg(value.toString());
}
}  // namespace

int32_t storedInt(const QVariant& value, const QVariant& voucher, const char* field) {
    // The usual case leaves at once; the other types go through two answers, `whole` (is it an
    // integer at all) and `inRange` (does it fit 32 bits), which later choose the kind of failure.
    if (value.typeId() == QMetaType::Int) return value.toInt();
    bool whole = false;
    bool inRange = false;
    qlonglong n = 0;
    switch (value.typeId()) {
    case QMetaType::LongLong:
    case QMetaType::Long:
    case QMetaType::UInt:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::SChar:
    case QMetaType::UChar:
        n = value.toLongLong(&whole);
        inRange = whole && n >= INT32_MIN && n <= INT32_MAX;
        break;
    case QMetaType::ULongLong:
    case QMetaType::ULong:
        whole = true;
        // Compared while still unsigned: a value above the signed 64-bit range would turn negative
        // in the cast below and could look small.
        inRange = value.toULongLong() <= qulonglong(INT32_MAX);
        n = qlonglong(value.toULongLong());
        break;
    case QMetaType::Double: {
        const double d = value.toDouble();
        // The finite test comes first because an infinity equals its own trunc().
        whole = std::isfinite(d) && d == std::trunc(d);
        inRange = whole && d >= double(INT32_MIN) && d <= double(INT32_MAX);
        // Converted only once known to be in range, since casting a double too large for the
        // target type is undefined. 2.5 is not whole, 3e9 is whole but out of range, 42.0 gives
        // 42.
        n = inRange ? qlonglong(d) : 0;
        break;
    }
    case QMetaType::QString:
    case QMetaType::QByteArray: {
        // Only the plain decimal text of a whole number.
        const QString text = value.toString();
        n = text.toLongLong(&whole);
        // Writing the number back must give the same text: "7" passes, "007" and "+7" do not,
        // though both parse as 7.
        whole = whole && QString::number(n) == text;
        inRange = whole && n >= INT32_MIN && n <= INT32_MAX;
        break;
    }
    default: break;
    }
    // Overrides what the switch found, so a NULL that reaches this point is a type mismatch and
    // not 0.
    if (value.isNull()) whole = inRange = false;
    if (inRange) return int32_t(n);
    const QString shown = shownValue(value);
    // "3000000000" is whole but too large and fails as Overflow; "abc" or 2.5 fails as
    // TypeMismatch.
    host::raise(whole ? host::fail::Overflow : host::fail::TypeMismatch, kSource,
                QStringLiteral("Voucher %1 holds %2 %3, which is not a whole number from %4 to %5; nothing was "
                               "de-posted.")
                    .arg(voucher.toString(), QLatin1String(field), shown)
                    .arg(INT32_MIN)
                    .arg(INT32_MAX));
}

void raiseUnsoundVoucher(host::Connection& c, int64_t id) {
    host::Statement q(c, kSource);
    q.prepare(QStringLiteral("SELECT FVoucherID, FGroupID, FPeriod, FNumber FROM t_Voucher WHERE FVoucherID = ?"));
    q.bind(qlonglong(id));
    q.execute();
    // Each storedInt() is called for its failure alone and its result dropped; the first unsound
    // field ends the function. With all four sound, or the row gone, control falls through to
    // raiseMisread(), which keeps the [[noreturn]] promise.
    if (q.next()) {
        const QVariant voucher = q.value(0);
        storedInt(voucher, voucher, "FVoucherID");
        storedInt(q.value(1), voucher, "FGroupID");
        storedInt(q.value(2), voucher, "FPeriod");
        storedInt(q.value(3), voucher, "FNumber");
    }
    raiseMisread();
}

void raiseUnsoundEntry(host::Connection& c, int64_t id) {
    host::Statement q(c, kSource);
    q.prepare(QStringLiteral(
        "SELECT FAccountID, FDC, FAmount, FWrittenOff FROM t_VoucherEntry WHERE FVoucherID = ? ORDER BY FEntryID"));
    q.bind(qlonglong(id));
    q.execute();
    const QVariant voucher{qlonglong(id)};
    // Ordered by FEntryID, so with several unsound entries the lowest one is reported every time.
    while (q.next()) {
        storedInt(q.value(0), voucher, "FAccountID");
        storedInt(q.value(1), voucher, "FDC");
        storedInt(q.value(3), voucher, "FWrittenOff");
        const QVariant amount = q.value(2);
        // Amounts may exceed 32 bits, so storedInt() would refuse good ones; here only the stored
        // type is checked.
        if (amount.typeId() != QMetaType::LongLong && amount.typeId() != QMetaType::Int) {
            host::raise(host::fail::TypeMismatch, kSource,
                        QStringLiteral("Voucher %1 holds FAmount %2, which is not a whole number; nothing was "
                                       "de-posted.")
                            .arg(id)
                            .arg(shownValue(amount)));
        }
    }
    raiseMisread();
}

// Must run after the posting flags are off: it looks for entries with FPosted = 1, and vouchers
// still flagged would keep their rows alive. A row whose sums are zero stays while any posted
// voucher has an entry in it.
QString emptiedBalancesSql(const QString& rows) {
    return QStringLiteral(
               "DELETE FROM t_Balance WHERE %1 AND NOT EXISTS (SELECT 1 FROM t_Voucher v JOIN t_VoucherEntry e ON "
               "e.FVoucherID = v.FVoucherID WHERE v.FPosted = 1 AND v.FYear = t_Balance.FYear AND v.FPeriod = "
               "t_Balance.FPeriod AND v.FAdjust = t_Balance.FAdjust AND e.FAccountID = t_Balance.FAccountID)")
        .arg(rows);
}

namespace {

// The names of the voucher groups a narrowed selection took, in its order
// (a group without a row by its number).
QStringList groupNames(const RunContext& run) {
    // Needs at least one group, as an empty IN () is no valid SQL; both callers test for that
    // first.
    const UnpostNarrowing& n = run.selection.narrowing();
    QStringList ids;
    for (const int32_t g : n.groups) ids << QString::number(g);
    QHash<int32_t, QString> names;
    host::Statement q(run.c, kSource);
    q.execute(QStringLiteral("SELECT FGroupID, FName FROM t_VoucherGroup WHERE FGroupID IN (%1)")
                  .arg(ids.join(QStringLiteral(", "))));
    while (q.next()) names.insert(q.value(0).toInt(), q.value(1).toString());
    q.finish();
    QStringList shown;
    // Walks the selection's own order, because the query returns its rows in no fixed one.
    for (const int32_t g : n.groups) shown << names.value(g, QString::number(g));
    return shown;
}

// What a narrowed selection took, for the log row: the groups by name, the
// number range, the dates. The names are read only for a run narrowed by group.
QString narrowingText(const RunContext& run) {
    const UnpostNarrowing& n = run.selection.narrowing();
    QStringList parts;
    if (!n.groups.empty()) parts << QStringLiteral("凭证字 %1").arg(groupNames(run).join(QStringLiteral("、")));
    if (n.numbers) parts << QStringLiteral("凭证号 %1-%2").arg(n.numbers->first).arg(n.numbers->second);
    if (n.from.isValid())
        parts << QStringLiteral("日期 %1 至 %2").arg(n.from.toString(Qt::ISODate), n.to.toString(Qt::ISODate));
    QString text = parts.join(QStringLiteral(", "));
    // Room is kept for the counts, the user and the reason.
    constexpr qsizetype room = 500;
    // The ellipsis counts toward the limit: 620 characters become 499 plus the ellipsis, 500 in
    // all.
    if (text.size() > room) text = text.left(room - 1) + QChar(0x2026);
    return text;
}

// The selection as the journal keeps it, in the form of the command line's
// JSON: the voucher groups by name, the number range and the date range it
// was narrowed to (none of them: the whole period).
QString selectionText(const RunContext& run) {
    const UnpostNarrowing& n = run.selection.narrowing();
    // An open end is written as null, so it cannot be taken for an empty date text.
    const auto dayOrNull = [](const QDate& d) {
        return d.isValid() ? QJsonValue(d.toString(Qt::ISODate)) : QJsonValue(QJsonValue::Null);
    };
    // Numbers 5 to 20 alone give {"from":null,"groups":[],"numbers":[5,20],"to":null}; QJsonObject
    // keeps its keys sorted.
    const QJsonObject o{
        {QStringLiteral("groups"), QJsonArray::fromStringList(n.groups.empty() ? QStringList() : groupNames(run))},
        {QStringLiteral("numbers"),
         n.numbers ? QJsonValue(QJsonArray{n.numbers->first, n.numbers->second}) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("from"), dayOrNull(n.from)},
        {QStringLiteral("to"), dayOrNull(n.to)}};
    QString text = QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
    // Names of groups beyond what the journal keeps: the numbers and dates stay.
    if (text.size() > kRunSelectionLength) {
        QJsonObject shorter = o;
        // Groups stays an array, now with a single text such as "120 groups", so a reader of the
        // JSON meets the same shape.
        shorter[QStringLiteral("groups")] = QJsonArray{QStringLiteral("%1 groups").arg(n.groups.size())};
        text = QString::fromUtf8(QJsonDocument(shorter).toJson(QJsonDocument::Compact));
    }
    return text;
}

}  // namespace

RunRecord runRecord(const RunContext& run) {
    const UnpostRequest& r = run.request;
    RunRecord out;
    out.year = run.selection.year();
    out.period = run.selection.period();
    out.adjust = r.adjust;
    out.userId = r.userId;
    out.userName = r.userName;
    out.machine = r.machine;
    // Reads the group names through the run's connection when the run is narrowed by group, so
    // building the record can itself fail on the database.
    out.selection = selectionText(run);
    out.reason = r.reason;
    return out;
}

RecordedRun recordRun(const RunContext& run, const QString& selection, bool locked) {
    RunRecord record = runRecord(run);
    record.selectionLocked = locked;
    // Qualified to reach the journal's function rather than this namespace's own of the same name.
    return ledger::recordRun(run.c, record, selection);
}

bool Pass::sameCounts(const RecordedRun& recorded, const UnpostRows& found) {
    const std::size_t done = found.count(kUnpostDone);
    // Whatever is not kUnpostDone counts as kept: with 10 rows found and 7 done, the journal must
    // say 7 and 3. Only numbers are compared, not which vouchers they were.
    return std::size_t(recorded.deposted) == done && std::size_t(recorded.kept) == found.size() - done;
}

void writeLogRow(const RunContext& run, std::size_t done, std::size_t kept) {
    const UnpostRequest& r = run.request;
    // An adjustment run is named by its year alone, since its vouchers may lie in several periods.
    QString what = r.adjust ? QStringLiteral("%1年调整期").arg(run.selection.year())
                            : QStringLiteral("%1年第%2期").arg(run.selection.year()).arg(run.selection.period());
    if (run.selection.narrowing().narrows()) what += QStringLiteral("; ") + narrowingText(run);
    QString text = QStringLiteral("凭证反过账(%1): 反过账 %2 张").arg(what).arg(done);
    // Kept vouchers, user and reason appear only when there is something to say, so a plain run
    // leaves a short row.
    if (kept > 0) text += QStringLiteral(", 已进行核销处理未反过账 %1 张").arg(kept);
    if (!r.userName.isEmpty()) text += QStringLiteral("; 用户 %1").arg(r.userName);
    if (!r.reason.isEmpty()) text += QStringLiteral("; 原因: %1").arg(r.reason);
    ledger::writeLogRow(run.c, r.userId, QStringLiteral("Gl0407"), text, r.machine, kSource);
}

}  // namespace ledger::unpost
