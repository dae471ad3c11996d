#include "unpost/EnableUnpost.h"

#include "host/database.h"
#include "host/failure.h"
#include "login/Application.h"

namespace unpost {

namespace sql {
QString readSwitch() { return QStringLiteral("SELECT FValue FROM t_SystemProfile WHERE FKey='StartNewAcctStd'"); }
QString deleteSetting() { return QStringLiteral("delete FROM t_SystemProfile WHERE FKey='StartNewAcctStd'"); }
QString insertSetting(bool enable) {
    return QStringLiteral("insert into t_systemprofile(FCategory,FKey,FValue) values('GL','StartNewAcctStd',") +
           (enable ? QLatin1Char('1') : QLatin1Char('0')) + QLatin1Char(')');
}
QString insertAccessRight() {
    return QStringLiteral("INSERT INTO t_ObjectAccessType (FObjectType, FObjectID, FIndex, FAccessMask, FAccessUse, "
                          "FName, FDescription, FName_cht, FName_en, FDescription_cht, FDescription_en) ") +
           QStringLiteral("VALUES (4,0,9,4,3145728,'反过账','可对凭证进行反过账处理','反過賬','De-post',"
                          "'可對憑證進行反過賬處理','Can cancel posting for vouchers')");
}
QString deleteAccessRight() {
    return QStringLiteral("DELETE FROM t_ObjectAccessType where FObjectType=4 and FObjectID=0 AND FIndex=9");
}
}  // namespace sql

QString enableUnpostCaption(bool enabled) {
    return enabled ? QStringLiteral("禁用反过账") : QStringLiteral("启用反过账");
}

bool switchValueToBool(const host::Variant& value) {
    using T = host::Variant::Type;
    switch (value.type()) {
    case T::Null: host::raise(host::fail::InvalidUseOfNull, QString(), QString());
    case T::Empty:
    case T::Object:
    case T::Date: host::raise(host::fail::TypeMismatch, QString(), QString());
    default: break;
    }
    // Numbers, numeric text and True/False in any case; empty and other text raise 13.
    return value.toBool();
}

std::optional<bool> GetEnableUnpost() {
    // A failure to open passes on as the client raised it.
    const host::ConnectionRef connection =
        host::Connection::open(Application::g_strConnString(), QString(), QString());
    try {
        const std::shared_ptr<host::RecordSet> result = connection->execute(sql::readSwitch(), 0);
        std::optional<bool> enabled;
        if (!result->eof()) enabled = switchValueToBool(result->value(0));
        result->close();
        return enabled;
    } catch (const host::Error& e) {
        host::reraiseWithSource(e, QStringLiteral("GetEnableUnpost"));
    }
}

SwitchState loadEnableUnpost() {
    SwitchState s;
    s.enabled = GetEnableUnpost().value_or(false);
    s.caption = enableUnpostCaption(s.enabled);
    return s;
}

namespace {
// Runs `statements` on `command` inside one transaction; on a failure the
// transaction is rolled back and the first failure passes on unchanged.
void runInTransaction(host::Command& command, std::initializer_list<QString> statements) {
    const host::ConnectionRef& connection = command.connection();
    connection->beginTransaction();
    try {
        for (const QString& statement : statements) {
            command.commandText = statement;
            command.execute();
        }
        connection->commit();
    } catch (...) {
        try {
            host::FailureGuard keep;  // the failure that stopped the statements stays current
            connection->rollback();
        } catch (const host::Error&) {
        }
        throw;
    }
}
}  // namespace

void cmdEnableUnpostClick(bool& m_bEnableUnpost, EnableUnpostView& view) {
    host::Command command(host::Connection::open(Application::g_strConnString(), QString(), QString()));

    // The setting row: every row of the key goes, one row in category 'GL' comes,
    // together or not at all.
    runInTransaction(command, {sql::deleteSetting(), sql::insertSetting(!m_bEnableUnpost)});

    // What the database now says decides the flag, the caption and the access right.
    m_bEnableUnpost = GetEnableUnpost().value_or(false);
    view.setEnableUnpostCaption(enableUnpostCaption(m_bEnableUnpost));

    if (m_bEnableUnpost) {
        // The table has no unique key: an existing row is replaced, never doubled.
        runInTransaction(command, {sql::deleteAccessRight(), sql::insertAccessRight()});
    } else {
        command.commandText = sql::deleteAccessRight();
        command.execute();
    }
}

}  // namespace unpost
