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

// One run in one transaction, as its steps; null when the pass found a
// voucher that changed its outcome while the run waited for it (nothing is
// changed then).
std::shared_ptr<host::MemoryRecordSet> runOnce(host::Connection& c, const UnpostRequest& r, bool first) {
    host::Transaction tx(c);
    const unpost::RunContext run{c, r, requestSelection(c, r), writtenOffCondition(c)};
    const std::unique_ptr<unpost::Pass> pass = passFor(run, first);

    UnpostRows found;
    pass->select(found);
    if (!pass->check(found)) return nullptr;
    const std::size_t done = found.count(kUnpostDone);
    const std::size_t kept = found.size() - done;
    pass->updateFlags(done);
    pass->updateBalances();
    // The journal of the run is written here, in the run's transaction.
    unpost::writeLogRow(run, done, kept);
    pass->finish();

    // The result rows, sorted here: cheaper than a sort by the database.
    const std::shared_ptr<host::MemoryRecordSet> rows = found.takeRecordSet();
    tx.commit();
    rows->moveFirst();
    return rows;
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
        if (auto dict = std::dynamic_pointer_cast<host::ValueDictionary>(f))
            call.request.adjust = dict->GetValue(QStringLiteral("bAdjustVoucher"), host::Variant(false)).toBool();
        else
            call.request.adjust =
                host::call(f, QStringLiteral("GetValue"),
                           {host::Arg::byVal(QStringLiteral("bAdjustVoucher")), host::Arg::byVal(false)})
                    .toBool();
    }
    call.request.userId = call.session.userId;
    call.request.userName = call.session.userName;
    call.request.machine = host::process::computerName();
    return call;
}

}  // namespace

UnpostSelection requestSelection(host::Connection& c, const UnpostRequest& r) {
    return UnpostSelection::current(c, r.adjust);
}

std::shared_ptr<host::MemoryRecordSet> unpostByFilter(host::Connection& c, const UnpostRequest& r) {
    if (auto rows = runOnce(c, r, true)) return rows;
    // Another session changed a write-off while the run waited for its
    // voucher: the run was rolled back, and locks its selection first now.
    return runOnce(c, r, false);
}

VoucherUpdate::VoucherUpdate() {
    addMethod(QStringLiteral("UnPostByFilter"), [](host::Args& a) -> host::Variant {
        const FilterCall call = filterCall(a);
        const host::ConnectionRef c = host::openShared(call.session.connectionString);
        return host::Variant(unpostByFilter(*c, call.request));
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
