/*
 * Keeps the values in one process-wide hash, with each access made under its mutex.
 */
#include "ledger/attrs.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>

namespace ledger::attrs {

namespace {
struct Store {
    QMutex mutex;
    QHash<QPair<int32_t, QString>, host::Variant> values;
};
Store& store() {
    // Built on the first call; C++ makes this initialisation thread-safe.
    static Store s;
    return s;
}
}  // namespace

void add(int32_t processId, const QString& name, const host::Variant& value) {
    Store& s = store();
    QMutexLocker lock(&s.mutex);
    s.values.insert({processId, name}, value);
}

host::Variant get(int32_t processId, const QString& name) {
    Store& s = store();
    QMutexLocker lock(&s.mutex);
    // Copied out before the lock is released, so no reference into the hash escapes.
    return s.values.value({processId, name});
}

void clearAll() {
    Store& s = store();
    QMutexLocker lock(&s.mutex);
    s.values.clear();
}

}  // namespace ledger::attrs
