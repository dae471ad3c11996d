#pragma once
// The ledger's keyed value collection (host::ValueDictionary): SetValue keeps
// a copy of the value under its key (letter case counts), GetValue gives it
// back, or the default for a key never set. Object references stay references.

#include "host/components.h"

#include <QHash>
#include <QStringList>

namespace ledger {

class ValueDictionary : public host::ValueDictionary {
public:
    void SetValue(const QString& key, host::Variant& value) override;
    host::Variant GetValue(const QString& key, const host::Variant& defaultValue) const override;
    QStringList keys() const { return order_; }  // in the order first set

private:
    QHash<QString, host::Variant> values_;
    QStringList order_;
};

// host::setValueDictionaryFactory with this class.
void registerValueDictionary();

}  // namespace ledger
