/*
 * Ties three class names to factories that build a new object on every call, so registering
 * creates no component yet and callers share no instance through them.
 */
#include "ledger/register.h"

#include "host/object.h"
#include "ledger/billinfo.h"
#include "ledger/gldata.h"
#include "ledger/voucherupdate.h"

namespace ledger {

void registerDataComponents() {
    host::registerClass(QStringLiteral("WQPGLView.GLData"), [] { return std::make_shared<GLData>(); });
    host::registerClass(QStringLiteral("WQNGLVoucher.VoucherUpdate"), [] { return std::make_shared<VoucherUpdate>(); });
    host::registerClass(QStringLiteral("wqnarBill.NewBillInfo"), [] { return std::make_shared<NewBillInfo>(); });
}

}  // namespace ledger
