#pragma once
// The operation log's row of an administrator's action other than a run (the
// ledger writes the run's own): switching de-posting on or off, clearing the
// log. The row is written on the connection of the action, inside its
// transaction, so that it exists exactly when the action does.

#include "host/database.h"

#include <QDate>
#include <QString>
#include <cstdint>

namespace trail {

// The function ids of the rows.
inline const QString kSwitchFunction = QStringLiteral("GlUnpostSwitch");
inline const QString kClearLogFunction = QStringLiteral("GlClearLog");

// Who acts, as the program's property string names the user.
struct Actor {
    int32_t userId = 0;
    QString userName;
    QString machine;
};
// The user of Application::g_strPropsString() (UserID, UserName) and this
// computer's name.
Actor currentActor();
// The user that the property string `props` names, and this computer's name.
Actor actorOf(const QString& props);

// The descriptions of the rows.
QString switchText(bool enabled, const Actor& who);
// The whole log (`all`) or the days from `from` to `to`, both included.
QString clearText(bool all, const QDate& from, const QDate& to, qint64 removed, const Actor& who);

// Inserts one row (now, the user, `function`, `description`, the machine).
// Raises the database's failure.
void writeRow(host::Connection& c, const QString& function, const QString& description, const Actor& who);

}  // namespace trail
