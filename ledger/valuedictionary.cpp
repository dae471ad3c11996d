/*
 * Keeps values in a hash for lookup, beside a list of their keys.
 */
#include "ledger/valuedictionary.h"

#include <memory>

namespace ledger {

void ValueDictionary::SetValue(const QString& key, host::Variant& value) {
    // Must precede the insert: a key set again keeps its first place.
    if (!values_.contains(key)) order_.append(key);
    values_.insert(key, value);
}

host::Variant ValueDictionary::GetValue(const QString& key, const host::Variant& defaultValue) const {
    const auto it = values_.constFind(key);
    // An empty value that was stored comes back as such, not as the default.
    return it == values_.constEnd() ? defaultValue : *it;
}

void registerValueDictionary() {
    host::setValueDictionaryFactory([] { return std::make_shared<ValueDictionary>(); });
}

}  // namespace ledger
