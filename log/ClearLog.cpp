/*
 * Turns a choice of days, or of the whole log, into one SQL statement on t_log and has a component
 * object run it. The sending step creates the component, builds the text and hands it over by
 * reference together with the property string. Building the text raises whatever objection the
 * check finds, so no statement is made from a refused choice.
 */
#include "log/ClearLog.h"

#include "host/failure.h"
#include "host/object.h"
#include "login/Application.h"

namespace logclear {

QString dateLiteral(const QDate& date) {
    // Four-digit years only: the pickers stop at 9999, refusal() keeps ranges there.
    return QStringLiteral("%1-%2-%3T00:00:00")
        .arg(date.year(), 4, 10, QLatin1Char('0'))
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.day(), 2, 10, QLatin1Char('0'));
}

std::optional<QString> refusal(const Choice& choice) {
    if (choice.allPeriods) return std::nullopt;
    if (!choice.from.isValid() || !choice.to.isValid()) return QStringLiteral(u"请选择有效的起止日期。");
    if (choice.from < kFirstDate || choice.from > kLastDate || choice.to < kFirstDate || choice.to > kLastDate)
        return QStringLiteral(u"日期须在1601-01-01至9999-12-31之间。");
    if (choice.from > choice.to)
        return QStringLiteral(u"开始日期%1晚于结束日期%2，该时段不存在。请重新选择起止日期。")
            .arg(choice.from.toString(Qt::ISODate), choice.to.toString(Qt::ISODate));
    // The upper bound is midnight of the following day, which here would need the five-digit year
    // 10000.
    if (choice.to == kLastDate)
        return QStringLiteral(
            u"结束日期不能是9999-12-31：该日之后没有日期，无法按次日零时清除。请选择更早的结束日期。");
    return std::nullopt;
}

QString buildStatement(const Choice& choice) {
    if (const auto why = refusal(choice)) host::raise(host::fail::InvalidCall, QStringLiteral("logclear"), *why);
    if (choice.allPeriods) return QStringLiteral("Truncate Table t_log");
    // For 2024-02-28 to 2024-02-29 the bounds are '2024-02-28T00:00:00' and '2024-03-01T00:00:00';
    // addDays carries over the month end.
    return QStringLiteral("Delete from t_log Where FDate>='") + dateLiteral(choice.from) +
           QStringLiteral("' and FDate<='") + dateLiteral(choice.to.addDays(1)) + QStringLiteral("'");
}

void send(const Choice& choice, QString& propsString) {
    host::ObjectRef bill = host::createObject(kComponent);
    host::Variant props(propsString);
    host::Variant statement(buildStatement(choice));
    // If this raises, the caller's propsString keeps its old text, because it is assigned only
    // after the call.
    host::call(bill, kMethod, {host::Arg::byRef(props), host::Arg::byRef(statement)});
    bill.reset();
    // By reference: what the component left in the property string is the caller's.
    propsString = props.toText();
}

void send(const Choice& choice) { send(choice, Application::g_strPropsString()); }

}  // namespace logclear
