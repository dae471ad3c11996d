#include "logclear/ClearLog.h"

#include "host/connectionpool.h"
#include "host/failure.h"
#include "host/object.h"
#include "host/statement.h"
#include "login/AdminTrail.h"
#include "login/Application.h"

namespace logclear {

namespace {

const QString kSource = QStringLiteral("logclear");

// The connection string of a property string, cut as the bill-information
// component cuts it (the text before the first '}', from after the first '{'
// in it, trimmed), so that the component's open joins the transaction here.
QString connectionStringOf(const QString& props) {
    const qsizetype close = props.indexOf(QLatin1Char('}'));
    const qsizetype open = close < 0 ? -1 : props.left(close).indexOf(QLatin1Char('{'));
    const QString cut = close < 0 ? QString() : props.mid(open + 1, close - open - 1).trimmed();
    if (cut.isEmpty())
        host::raise(host::fail::InvalidCall, kSource,
                    QStringLiteral("The property string holds no connection string between '{' and '}'"));
    return cut;
}

qint64 logRows(host::Connection& c) {
    host::Statement q(c, kSource);
    q.execute(QStringLiteral("SELECT COUNT(*) FROM t_log"));
    const qint64 rows = q.next() ? q.value(0).toLongLong() : 0;
    q.finish();
    return rows;
}

}  // namespace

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
    if (choice.to == kLastDate)
        return QStringLiteral(
            u"结束日期不能是9999-12-31：该日之后没有日期，无法按次日零时清除。请选择更早的结束日期。");
    return std::nullopt;
}

QString buildStatement(const Choice& choice) {
    if (const auto why = refusal(choice)) host::raise(host::fail::InvalidCall, QStringLiteral("logclear"), *why);
    if (choice.allPeriods) return QStringLiteral("Truncate Table t_log");
    return QStringLiteral("Delete from t_log Where FDate>='") + dateLiteral(choice.from) +
           QStringLiteral("' and FDate<='") + dateLiteral(choice.to.addDays(1)) + QStringLiteral("'");
}

qint64 send(const Choice& choice, QString& propsString) {
    // A refused choice raises before anything is opened or created.
    const QString sql = buildStatement(choice);

    host::SharedTransaction tx(connectionStringOf(propsString));
    host::Connection& c = tx.connection();
    // Other writers wait until the end, so the counts below are this
    // clearing's alone. SQLite's write transaction holds the whole file already.
    if (const QString hold = c.dialect().holdAgainstWriters(QStringLiteral("t_log")); !hold.isEmpty()) {
        host::Statement q(c, kSource);
        q.execute(hold);
        q.finish();
    }
    const qint64 before = logRows(c);

    host::Variant props(propsString);
    {
        host::ObjectRef bill = host::createObject(kComponent);
        host::Variant statement(sql);
        // The component's open is lent this transaction's connection.
        host::call(bill, kMethod, {host::Arg::byRef(props), host::Arg::byRef(statement)});
    }
    const qint64 removed = before - logRows(c);

    // The log's row of this clearing, written after the statement: clearing
    // the whole log leaves exactly this row.
    const trail::Actor who = trail::actorOf(propsString);
    trail::writeRow(c, trail::kClearLogFunction,
                    trail::clearText(choice.allPeriods, choice.from, choice.to, removed, who), who);
    tx.commit();

    // By reference: what the component left in the property string is the caller's.
    propsString = props.toText();
    return removed;
}

qint64 send(const Choice& choice) { return send(choice, Application::g_strPropsString()); }

}  // namespace logclear
