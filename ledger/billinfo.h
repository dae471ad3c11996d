#pragma once
// wqnarBill.NewBillInfo: exesql(props, sql) runs one statement on the company
// database of the property string and raises the database's failure.

#include "host/database.h"
#include "host/object.h"

namespace ledger {

// The statement as the connection's database runs it. On SQLite: there is no
// TRUNCATE, so "Truncate Table x" (any letter case and spacing) becomes a
// delete of every row of x; and t_log's FDate is text, so the log-clearing range
// "Delete from t_log Where FDate>='<from>' and FDate<='<to>'" (ISO 8601 bounds)
// compares points in time, whatever ISO form a row's text has ('T' or a blank
// before the time, a day alone, a fraction, a zone), and still searches the
// index on FDate. Anything else is returned unchanged.
QString adaptStatement(host::Backend backend, const QString& sql);

// Runs `sql` on the company of `props`.
void exesql(const QString& props, const QString& sql);

class NewBillInfo : public host::Dispatch {
public:
    NewBillInfo();
    QString className() const override { return QStringLiteral("wqnarBill.NewBillInfo"); }
};

}  // namespace ledger
