#pragma once
// WQPGLView.GLData: the general-ledger data of the company published for this
// process (ledger::publishedSession()).
//   SystemProfile            an object: GLGetCurrentYear(), GLGetCurrentPeriod()
//   VoucherGroupSet          a collection of objects with VoucherGroupID, Name

#include "host/database.h"
#include "host/object.h"

namespace ledger {

// The ledger's current year and period as t_SystemProfile holds them; raises
// when a value is missing or no number.
int32_t currentYear(host::Connection& connection);
int32_t currentPeriod(host::Connection& connection);

class GLData : public host::Dispatch {
public:
    GLData();
    QString className() const override { return QStringLiteral("WQPGLView.GLData"); }

private:
    host::ConnectionRef connection();
    host::ConnectionRef connection_;
};

}  // namespace ledger
