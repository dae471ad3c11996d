#include "ledger/voucherupdate.h"

#include "host/components.h"
#include "host/connectionpool.h"
#include "host/failure.h"
#include "host/process.h"
#include "ledger/preview.h"
#include "ledger/schema.h"
#include "ledger/selection.h"
#include "ledger/session.h"
#include "ledger/unpostpass.h"
#include "ledger/unpostrows.h"

#include <QDateTime>

#include <algorithm>

namespace ledger {

namespace {

using unpost::kSource;

// The one place that decides how the steps are done on a connection. `first`:
// the pass a run tries first; else the one it falls back on, which locks its
// selection before it decides anything.
std::unique_ptr<unpost::Pass> passFor(const unpost::RunContext& run, bool first) {
    if (run.c.sqliteHandle()) return unpost::sqlitePass(run);
    if (run.c.backend() == host::Backend::PostgreSQL)
        return first ? unpost::pgUpdatingPass(run) : unpost::pgLockingPass(run);
    return unpost::lockingPass(run);
}

// One run in one transaction, as its steps, with its journal; null when the
// pass found a voucher that changed its outcome while the run waited for it
// (nothing is changed then). `run` gets the run's number in the journal.
std::shared_ptr<host::MemoryRecordSet> runOnce(host::Connection& c, const UnpostRequest& r, bool first, int32_t& run) {
    host::Transaction tx(c);
    const unpost::RunContext context{c, r, requestSelection(c, r), writtenOffCondition(c)};
    const std::unique_ptr<unpost::Pass> pass = passFor(context, first);

    // The journal of the run is written by the selection's step, before any
    // voucher loses its posting, in the run's transaction: it exists exactly
    // when the run does. The check holds the run to what the journal took.
    UnpostRows found;
    pass->select(found);
    if (!pass->check(found)) return nullptr;
    const std::size_t done = found.count(kUnpostDone);
    const std::size_t kept = found.size() - done;
    pass->updateFlags(done);
    pass->updateBalances();
    unpost::writeLogRow(context, done, kept);
    pass->finish();

    // The result rows, sorted here: cheaper than a sort by the database.
    const std::shared_ptr<host::MemoryRecordSet> rows = found.takeRecordSet();
    tx.commit();
    run = pass->recorded().run;
    rows->moveFirst();
    return rows;
}

// A filter's value by key: through the dictionary, or its late-bound GetValue.
host::Variant filterValue(const host::ObjectRef& f, const QString& key) {
    if (auto dict = std::dynamic_pointer_cast<host::ValueDictionary>(f)) return dict->GetValue(key, host::Variant());
    return host::call(f, QStringLiteral("GetValue"), {host::Arg::byVal(key), host::Arg::byVal(host::Variant())});
}

bool given(const host::Variant& v) { return !v.isEmpty() && !v.isNull(); }

[[noreturn]] void refuseFilter(const QString& why) {
    host::raise(host::fail::InvalidCall, kSource, QStringLiteral("The filter cannot be used: %1.").arg(why));
}

// The voucher groups' ids of the filter's text: decimal whole numbers separated by ','.
std::vector<int32_t> groupIds(const host::Variant& v) {
    std::vector<int32_t> ids;
    if (!v.isText()) refuseFilter(QStringLiteral("%1 is no text").arg(filterkey::kGroups));
    for (const QString& part : v.toText().split(QLatin1Char(','))) {
        bool ok = false;
        const QString item = part.trimmed();
        const int32_t id = item.toInt(&ok);
        if (!ok || QString::number(id) != item)
            refuseFilter(QStringLiteral("%1 holds \"%2\", which is no group id").arg(filterkey::kGroups, item));
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    return ids;
}

int32_t wholeNumber(const host::Variant& v, const QString& key) {
    if (v.as<int32_t>()) return *v.as<int32_t>();
    if (v.as<int16_t>()) return *v.as<int16_t>();
    refuseFilter(QStringLiteral("%1 is no whole number").arg(key));
}

QDate day(const host::Variant& v, const QString& key) {
    const QDateTime* d = v.as<QDateTime>();
    if (!d || !d->date().isValid()) refuseFilter(QStringLiteral("%1 is no date").arg(key));
    return d->date();
}

// The request a filter asks for (who runs it comes from the caller).
void readFilter(const host::ObjectRef& f, UnpostRequest& r) {
    r.adjust = filterValue(f, filterkey::kAdjust).toBool();
    if (const host::Variant g = filterValue(f, filterkey::kGroups); given(g)) r.narrowing.groups = groupIds(g);
    const host::Variant first = filterValue(f, filterkey::kFirstNumber);
    const host::Variant last = filterValue(f, filterkey::kLastNumber);
    if (given(first) || given(last))
        r.narrowing.numbers =
            std::pair{wholeNumber(first, filterkey::kFirstNumber), wholeNumber(last, filterkey::kLastNumber)};
    const host::Variant from = filterValue(f, filterkey::kFromDate);
    const host::Variant to = filterValue(f, filterkey::kToDate);
    if (given(from)) r.narrowing.from = day(from, filterkey::kFromDate);
    if (given(to)) r.narrowing.to = day(to, filterkey::kToDate);
    if (const auto why = r.narrowing.problem()) refuseFilter(*why);
    if (const host::Variant reason = filterValue(f, filterkey::kReason); given(reason)) {
        if (!reason.isText()) refuseFilter(QStringLiteral("%1 is no text").arg(filterkey::kReason));
        r.reason = reason.toText();
        if (const auto why = reasonProblem(r.reason)) refuseFilter(*why);
    }
}

// The request that a call's property string and filter make, with the
// session it runs in: the same for UnPostByFilter and CountByFilter, so what
// is counted is what is de-posted.
struct FilterCall {
    Session session;
    UnpostRequest request;
};

FilterCall filterCall(host::Args& a) {
    host::checkArgCount(a, 2, 3);
    FilterCall call;
    call.session = parsePropsString(a[0].value().toText());
    const host::Variant& filter = a[1].value();
    if (!filter.isEmpty() && !filter.isNull()) {
        const host::ObjectRef f = filter.toObject();
        if (!f) host::raise(host::fail::ObjectRequired, kSource, QString());
        readFilter(f, call.request);
    }
    call.request.userId = call.session.userId;
    call.request.userName = call.session.userName;
    call.request.machine = host::process::computerName();
    return call;
}

}  // namespace

UnpostSelection requestSelection(host::Connection& c, const UnpostRequest& r) {
    return UnpostSelection::current(c, r.adjust, r.narrowing);
}

std::vector<std::pair<QString, host::Variant>> filterEntries(const UnpostNarrowing& n, const QString& reason) {
    std::vector<std::pair<QString, host::Variant>> out;
    if (!n.groups.empty()) {
        QStringList ids;
        for (const int32_t g : n.groups) ids << QString::number(g);
        out.emplace_back(filterkey::kGroups, host::Variant(ids.join(QLatin1Char(','))));
    }
    if (n.numbers) {
        out.emplace_back(filterkey::kFirstNumber, host::Variant(n.numbers->first));
        out.emplace_back(filterkey::kLastNumber, host::Variant(n.numbers->second));
    }
    if (n.from.isValid()) out.emplace_back(filterkey::kFromDate, host::Variant(QDateTime(n.from, QTime(0, 0))));
    if (n.to.isValid()) out.emplace_back(filterkey::kToDate, host::Variant(QDateTime(n.to, QTime(0, 0))));
    if (!reason.isEmpty()) out.emplace_back(filterkey::kReason, host::Variant(reason));
    return out;
}

std::optional<QString> reasonProblem(const QString& reason) {
    const qsizetype length = reason.toUcs4().size();
    if (length > kMaxReasonLength)
        return QStringLiteral("the reason has %1 characters; at most %2 are kept").arg(length).arg(kMaxReasonLength);
    for (const char32_t ch : reason.toUcs4())
        if (QChar::category(ch) == QChar::Other_Control)
            return QStringLiteral("the reason holds a control character (a line break or a tab, for example)");
    return std::nullopt;
}

std::shared_ptr<host::MemoryRecordSet> unpostByFilter(host::Connection& c, const UnpostRequest& r, int32_t* run) {
    if (const auto why = reasonProblem(r.reason)) refuseFilter(*why);
    int32_t number = 0;
    std::shared_ptr<host::MemoryRecordSet> rows = runOnce(c, r, true, number);
    // Another session changed a write-off while the run waited for its
    // voucher, or posted one into the selection: the run was rolled back, and
    // locks its selection first now.
    if (!rows) rows = runOnce(c, r, false, number);
    if (run) *run = number;
    return rows;
}

VoucherUpdate::VoucherUpdate() {
    addMethod(QStringLiteral("UnPostByFilter"), [](host::Args& a) -> host::Variant {
        const FilterCall call = filterCall(a);
        const host::ConnectionRef c = host::openShared(call.session.connectionString);
        // The third argument gets the run's number in the journal of runs.
        int32_t run = 0;
        host::Variant rows(unpostByFilter(*c, call.request, &run));
        if (a.size() > 2 && a[2].isByRef()) a[2].value() = host::Variant(run);
        return rows;
    });
    addMethod(QStringLiteral("CountByFilter"), [](host::Args& a) -> host::Variant {
        const FilterCall call = filterCall(a);
        const host::ConnectionRef c = host::openShared(call.session.connectionString);
        const UnpostCounts counts = countUnpost(*c, call.request);
        auto rows = std::make_shared<host::MemoryRecordSet>();
        rows->addColumn(QStringLiteral("FAcctName"));
        for (const char* field : {"FYear", "FPeriod", "FDePost", "FKept"})
            rows->addColumn(QString::fromLatin1(field), host::MemoryRecordSet::ColumnType::Int32);
        rows->appendRow({host::Variant(call.session.acctName), host::Variant(counts.year), host::Variant(counts.period),
                         host::Variant(counts.dePost), host::Variant(counts.kept)});
        rows->moveFirst();
        return host::Variant(rows);
    });
}

}  // namespace ledger
