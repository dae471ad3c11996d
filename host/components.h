#pragma once
// The two components the tool creates directly as classes and calls through
// their interfaces: the message component and the keyed value collection.
// Both are late-bound objects too, so they can be handed to other components.
// The accounting system's side supplies the implementations through factories.

#include "host/failure.h"
#include "host/object.h"

#include <functional>
#include <memory>
#include <vector>

namespace host {

class MessageService : public Dispatch {
public:
    MessageService();
    // A yes/no question; true when the user confirms. `flag` is passed by reference.
    virtual bool AskQuestion(const QString& question, Variant& flag) = 0;
    // An information message, shown modally.
    virtual void ShowInfo(const QString& text) = 0;
    // A failure (number, description, source) and further values, shown modally.
    virtual void ShowError(const Failure& failure, const std::vector<Variant>& extra) = 0;
    QString className() const override { return QStringLiteral("MessageService"); }
};

class ValueDictionary : public Dispatch {
public:
    ValueDictionary();
    // Stores `value` (passed by reference) under `key`.
    virtual void SetValue(const QString& key, Variant& value) = 0;
    // The value stored under `key`, or `defaultValue` when there is none.
    virtual Variant GetValue(const QString& key, const Variant& defaultValue) const = 0;
    QString className() const override { return QStringLiteral("ValueDictionary"); }
};

using MessageServiceFactory = std::function<std::shared_ptr<MessageService>()>;
using ValueDictionaryFactory = std::function<std::shared_ptr<ValueDictionary>()>;
void setMessageServiceFactory(MessageServiceFactory f);
void setValueDictionaryFactory(ValueDictionaryFactory f);
// New instances; 429 when nothing supplies the class.
std::shared_ptr<MessageService> newMessageService();
std::shared_ptr<ValueDictionary> newValueDictionary();

}  // namespace host
