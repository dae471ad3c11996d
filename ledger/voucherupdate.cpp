#include "ledger/voucherupdate.h"

#include "host/components.h"
#include "host/connectionpool.h"
#include "host/failure.h"
#include "host/process.h"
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
    const unpost::RunContext run{c, r, UnpostSelection::current(c, r.adjust), writtenOffCondition(c)};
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

}  // namespace

std::shared_ptr<host::MemoryRecordSet> unpostByFilter(host::Connection& c, const UnpostRequest& r) {
    if (auto rows = runOnce(c, r, true)) return rows;
    // Another session changed a write-off while the run waited for its
    // voucher: the run was rolled back, and locks its selection first now.
    return runOnce(c, r, false);
}

VoucherUpdate::VoucherUpdate() {
    addMethod(QStringLiteral("UnPostByFilter"), [](host::Args& a) -> host::Variant {
        host::checkArgCount(a, 2, 3);
        const Session s = parsePropsString(a[0].value().toText());
        bool adjust = false;
        const host::Variant& filter = a[1].value();
        if (!filter.isEmpty() && !filter.isNull()) {
            const host::ObjectRef f = filter.toObject();
            if (!f) host::raise(host::fail::ObjectRequired, kSource, QString());
            if (auto dict = std::dynamic_pointer_cast<host::ValueDictionary>(f))
                adjust = dict->GetValue(QStringLiteral("bAdjustVoucher"), host::Variant(false)).toBool();
            else
                adjust = host::call(f, QStringLiteral("GetValue"),
                                    {host::Arg::byVal(QStringLiteral("bAdjustVoucher")), host::Arg::byVal(false)})
                             .toBool();
        }
        UnpostRequest r;
        r.adjust = adjust;
        r.userId = s.userId;
        r.userName = s.userName;
        r.machine = host::process::computerName();
        const host::ConnectionRef c = host::openShared(s.connectionString);
        return host::Variant(unpostByFilter(*c, r));
    });
}

}  // namespace ledger
