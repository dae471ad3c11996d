#pragma once
// wqnarBill.NewBillInfo: exesql(props, sql) runs one statement on the company
// database of the property string and raises the database's failure.

#include "host/database.h"
#include "host/object.h"

namespace ledger {

// The statement as the connection's database runs it: SQLite has no TRUNCATE,
// so there "Truncate Table x" (any letter case and spacing) becomes a delete of
// every row of x. Anything else is returned unchanged.
QString adaptStatement(host::Backend backend, const QString& sql);

// Runs `sql` on the company of `props`.
void exesql(const QString& props, const QString& sql);

class NewBillInfo : public host::Dispatch {
public:
    NewBillInfo();
    QString className() const override { return QStringLiteral("wqnarBill.NewBillInfo"); }
};

}  // namespace ledger
