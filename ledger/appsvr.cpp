/*
 * Serves a catalog setting as a host library function, reading the catalog file anew on each call.
 */
#include "ledger/appsvr.h"

#include "host/object.h"
#include "ledger/catalog.h"

namespace ledger {

int32_t canChangeMtsServer() {
    bool ok = false;
    const int value = catalog::setting(QStringLiteral("CanChangeMtsServer"), 1).toInt(&ok);
    // Text such as "yes" fails the conversion and gives 1, while "0" converts and stays 0.
    return ok ? int32_t(value) : 1;
}

void registerAppServer() {
    host::registerLibraryFunction(QStringLiteral("lyappsvr.dll"), QStringLiteral("CanChangeMtsServer"),
                                  [](host::Args& a) {
                                      host::checkArgCount(a, 0, 0);
                                      return host::Variant(canChangeMtsServer());
                                  });
}

}  // namespace ledger
