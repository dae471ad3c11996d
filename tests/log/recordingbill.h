#pragma once
// A stand-in for the bill-information component that records each exesql call
// (its arguments and how they were passed) and can be told to fail.

#include "host/failure.h"
#include "host/object.h"

#include <QString>
#include <QStringList>
#include <memory>

namespace logtest {

struct BillCall {
    QString props;
    QString statement;
    bool propsByRef = false;
    bool statementByRef = false;
    int argCount = 0;
};

struct BillRecord {
    int created = 0;
    QList<BillCall> calls;
    std::weak_ptr<host::Object> last;  // the last instance, to see that it was released
    int failNumber = 0;                // exesql raises this when not 0
    QString failDescription;
    QString writeBackProps;  // when set, exesql writes it into the first argument
};

inline BillRecord& billRecord() {
    static BillRecord r;
    return r;
}

class RecordingBill : public host::Dispatch {
public:
    RecordingBill() {
        addMethod(QStringLiteral("exesql"), [](host::Args& args) {
            BillRecord& r = billRecord();
            BillCall c;
            c.argCount = int(args.size());
            if (args.size() > 0) {
                c.props = args[0].value().toText();
                c.propsByRef = args[0].isByRef();
            }
            if (args.size() > 1) {
                c.statement = args[1].value().toText();
                c.statementByRef = args[1].isByRef();
            }
            r.calls.append(c);
            if (r.failNumber != 0) host::raise(r.failNumber, QStringLiteral("NewBillInfo"), r.failDescription);
            if (!r.writeBackProps.isEmpty() && !args.empty()) args[0].value() = host::Variant(r.writeBackProps);
            return host::Variant();
        });
    }
    QString className() const override { return QStringLiteral("wqnarBill.NewBillInfo"); }
};

// Registers the recorder under the component's class name, with a clean record.
inline void installRecordingBill() {
    billRecord() = BillRecord{};
    host::registerClass(QStringLiteral("wqnarBill.NewBillInfo"), [] {
        auto o = std::make_shared<RecordingBill>();
        billRecord().created++;
        billRecord().last = o;
        return o;
    });
}

}  // namespace logtest
