#include "ledger/preview.h"

#include "host/failure.h"
#include "host/statement.h"
#include "ledger/gldata.h"
#include "ledger/selection.h"
#include "ledger/voucherupdate.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QVariant>

#include <algorithm>
#include <tuple>
#include <vector>

namespace ledger {

namespace {

const QString kSource = QStringLiteral("WQNGLVoucher.VoucherUpdate");

// One read transaction, always rolled back. Every statement in it sees the
// same state of the company: SQLite's deferred transaction reads one snapshot
// (and, unlike a write transaction, does not take the write lock);
// PostgreSQL's repeatable-read transaction likewise, and read only. Other
// servers read under the connection's own isolation level.
class ReadTransaction {
public:
    explicit ReadTransaction(host::Connection& c) : c_(c) {
        const host::Dialect& d = c_.dialect();
        if (const QString begin = d.beginRead(); !begin.isEmpty()) {
            host::Statement q(c_, kSource);
            q.execute(begin);
            return;
        }
        if (!c_.database().transaction()) host::raiseSqlError(c_.database().lastError(), kSource);
        const QString snapshot = d.readSnapshot();
        if (snapshot.isEmpty()) return;
        try {
            host::Statement q(c_, kSource);
            q.execute(snapshot);
        } catch (const host::Error&) {
            end();
            throw;
        }
    }
    ~ReadTransaction() { end(); }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

private:
    void end() {
        if (const QString rollback = c_.dialect().rollbackText(); !rollback.isEmpty()) {
            host::Statement q(c_, kSource);
            q.tryExecute(rollback);
        } else {
            c_.database().rollback();
        }
    }
    host::Connection& c_;
};

}  // namespace

UnpostPreview previewUnpost(host::Connection& c, bool adjust) {
    UnpostPreview p;
    ReadTransaction tx(c);
    p.year = currentYear(c);
    p.period = currentPeriod(c);

    struct Row {
        int32_t id, code, group, year, period, number;
    };
    std::vector<Row> found;
    host::Statement q(c, kSource);
    q.execute(unpostResultsSql(unpostSelection(adjust, p.year, p.period), writtenOffCondition(c)));
    while (q.next())
        found.push_back({q.value(0).toInt(), q.value(1).toInt(), q.value(2).toInt(), q.value(3).toInt(),
                         q.value(4).toInt(), q.value(5).toInt()});
    q.finish();

    // The names as the general-ledger data component lists them: by id, a
    // later row of the same id replacing an earlier one.
    q.execute(QStringLiteral("SELECT FGroupID, FName FROM t_VoucherGroup ORDER BY FGroupID"));
    while (q.next()) p.groupNames.insert(QString::number(q.value(0).toInt()), q.value(1).toString());
    q.finish();

    // The order of the request's result.
    std::sort(found.begin(), found.end(), [](const Row& x, const Row& y) {
        return std::tie(x.code, x.group, x.number, x.id) < std::tie(y.code, y.group, y.number, y.id);
    });
    p.rows = std::make_shared<host::MemoryRecordSet>();
    for (const char* name : {"FVoucherID", "FErrCode", "FGroupID", "FYear", "FPeriod", "FNumber"})
        p.rows->addColumn(QString::fromLatin1(name), host::MemoryRecordSet::ColumnType::Int32);
    p.rows->reserve(found.size());
    for (const Row& f : found) p.rows->appendIntRow({f.id, f.code, f.group, f.year, f.period, f.number});
    p.rows->moveFirst();
    return p;
}

}  // namespace ledger
