/*
 * Builds and inserts the t_log rows that record an administrator's action. The acting user is
 * parsed out of a property string, the text functions word the description around that user, and
 * the insert runs on the caller's connection without committing, so the caller's transaction
 * decides whether the row stays.
 */
#include "login/AdminTrail.h"

#include "host/connstring.h"
#include "host/process.h"
#include "host/statement.h"
#include "host/textfit.h"
#include "login/Application.h"

namespace trail {

namespace {
const QString kSource = QStringLiteral("trail");
}

Actor currentActor() { return actorOf(Application::g_strPropsString()); }

Actor actorOf(const QString& props) {
    Actor who;
    // The items after the connection string: UserName=...;UserID=...
    const qsizetype close = props.indexOf(QLatin1Char('}'));
    // Searching only behind the first '}' keeps a UserName or UserID inside the connection string
    // from being taken for the user's.
    const QString rest = close < 0 ? QString() : props.mid(close + 1);
    who.userName = host::itemValue(rest, {QStringLiteral("UserName")}).trimmed();
    // toInt gives 0 for a missing or non-numeric id.
    who.userId = host::itemValue(rest, {QStringLiteral("UserID")}).trimmed().toInt();
    who.machine = host::process::computerName();
    return who;
}

static QString byWhom(const Actor& who) {
    return who.userName.isEmpty() ? QString() : QStringLiteral("; 用户 %1").arg(who.userName);
}

QString switchText(bool enabled, const Actor& who) {
    return (enabled ? QStringLiteral("反过账开关: 已启用反过账") : QStringLiteral("反过账开关: 已禁用反过账")) +
           byWhom(who);
}

QString clearText(bool all, const QDate& from, const QDate& to, qint64 removed, const Actor& who) {
    const QString days = all ? QStringLiteral("所有时段")
                             : QStringLiteral("%1 至 %2").arg(from.toString(Qt::ISODate), to.toString(Qt::ISODate));
    // The user part is appended after both arg calls, so a '%1' inside a user name is never taken
    // for a placeholder.
    return QStringLiteral("清除日志(%1): 清除 %2 条").arg(days).arg(removed) + byWhom(who);
}

void writeRow(host::Connection& c, const QString& function, const QString& description, const Actor& who) {
    host::Statement row(c, kSource);
    row.prepare(
        QStringLiteral("INSERT INTO t_log (FDate, FUserID, FFunctionID, FDescription, FMachineName) "
                       "VALUES (?, ?, ?, ?, ?)"));
    // The binds follow the column list of the INSERT; reordering one means reordering the other.
    row.bind(c.dialect().timestampValue(QDateTime::currentDateTime()));
    row.bind(who.userId);
    row.bind(function);
    row.bind(host::fitColumn(description, 1000, c.backend()));
    row.bind(host::fitColumn(who.machine, 100, c.backend()));
    row.execute();
}

}  // namespace trail
