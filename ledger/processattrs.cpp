/*
 * Binds two methods, called by name, to the free functions of ledger/attrs.h; the handlers capture
 * nothing, so a ProcessAttrs object adds no state of its own.
 */
#include "ledger/processattrs.h"

#include "ledger/attrs.h"

#include <memory>

namespace ledger {

ProcessAttrs::ProcessAttrs() {
    addMethod(QStringLiteral("addproperty"), [](host::Args& a) {
        // The count is checked before a[0] to a[2] are indexed below.
        host::checkArgCount(a, 3, 3);
        const int32_t pid = a[0].value().toInt32();
        const QString name = a[1].value().toText();
        attrs::add(pid, name, a[2].value());
        return host::Variant();
    });
    addMethod(QStringLiteral("getProperty"), [](host::Args& a) {
        host::checkArgCount(a, 2, 2);
        return attrs::get(a[0].value().toInt32(), a[1].value().toText());
    });
}

void registerProcessAttrs() {
    host::registerClass(QStringLiteral("AttrDepot.ProcessAttrs"), [] { return std::make_shared<ProcessAttrs>(); });
}

}  // namespace ledger
