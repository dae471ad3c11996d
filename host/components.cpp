/*
 * Makes the methods of the message service and the value dictionary callable by name, and creates
 * both objects through factories set at run time. The registered lambdas unpack the arguments and
 * forward to the C++ methods. A factory must be set before the matching new function is called, or
 * that call raises CannotCreate.
 */
#include "host/components.h"

namespace host {

MessageService::MessageService() {
    addMethod(QStringLiteral("AskQuestion"), [this](Args& a) {
        checkArgCount(a, 1, 2);
        // Passed as the second argument when the caller gives only one.
        Variant none(true);
        return Variant(AskQuestion(a[0].value().toText(), a.size() > 1 ? a[1].value() : none));
    });
    addMethod(QStringLiteral("ShowInfo"), [this](Args& a) {
        checkArgCount(a, 1, 1);
        ShowInfo(a[0].value().toText());
        return Variant();
    });
    addMethod(QStringLiteral("ShowError"), [this](Args& a) {
        // Any number of arguments is accepted. The failure itself is not among them: it is read
        // from currentFailure() at the time of the call.
        std::vector<Variant> extra;
        for (std::size_t i = 0; i < a.size(); ++i) extra.push_back(a[i].value());
        ShowError(currentFailure(), extra);
        return Variant();
    });
}

ValueDictionary::ValueDictionary() {
    addMethod(QStringLiteral("SetValue"), [this](Args& a) {
        checkArgCount(a, 2, 2);
        SetValue(a[0].value().toText(), a[1].value());
        return Variant();
    });
    addMethod(QStringLiteral("GetValue"), [this](Args& a) {
        checkArgCount(a, 1, 2);
        // Without a second argument the default is an Empty Variant.
        return GetValue(a[0].value().toText(), a.size() > 1 ? a[1].value() : Variant());
    });
}

namespace {
MessageServiceFactory& msgFactory() {
    // Built on first use, so a setter may run even during the static initialization of another
    // source file.
    static MessageServiceFactory f;
    return f;
}
ValueDictionaryFactory& dictFactory() {
    static ValueDictionaryFactory f;
    return f;
}
}  // namespace

// Replaces the former factory; objects already created are not touched.
void setMessageServiceFactory(MessageServiceFactory f) { msgFactory() = std::move(f); }
void setValueDictionaryFactory(ValueDictionaryFactory f) { dictFactory() = std::move(f); }

std::shared_ptr<MessageService> newMessageService() {
    if (!msgFactory())
        raise(fail::CannotCreate, QString(), QStringLiteral("ActiveX component can't create object: MessageService"));
    return msgFactory()();
}

std::shared_ptr<ValueDictionary> newValueDictionary() {
    if (!dictFactory())
        raise(fail::CannotCreate, QString(), QStringLiteral("ActiveX component can't create object: ValueDictionary"));
    return dictFactory()();
}

}  // namespace host
