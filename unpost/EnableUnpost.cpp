#include "unpost/EnableUnpost.h"

#include "host/connectionpool.h"
#include "host/database.h"
#include "host/failure.h"
#include "login/AdminTrail.h"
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
    return QStringLiteral(
               "INSERT INTO t_ObjectAccessType (FObjectType, FObjectID, FIndex, FAccessMask, FAccessUse, "
               "FName, FDescription, FName_cht, FName_en, FDescription_cht, FDescription_en) ") +
           QStringLiteral(
               "VALUES (4,0,9,4,3145728,'反过账','可对凭证进行反过账处理','反過賬','De-post',"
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
    // A failure to open passes on as the client raised it. The job's shared
    // connection: a reading needs no session of its own.
    const host::ConnectionRef connection = host::openShared(Application::g_strConnString());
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

void cmdEnableUnpostClick(bool& m_bEnableUnpost, EnableUnpostView& view) {
    host::Command command(host::Connection::open(Application::g_strConnString(), QString(), QString()));
    const host::ConnectionRef& connection = command.connection();
    const auto run = [&command](const QString& statement) {
        command.commandText = statement;
        return command.execute();
    };

    // One transaction: the setting's rows and the access right change together
    // or not at all, so a failure half-way (another session holding one of the
    // tables, say) never leaves the setting on without its right, and a half
    // state found from before is repaired by the next click.
    //
    // Switches take turns: on a server the transaction first holds the
    // settings table against every other writer (SQLite's write transaction
    // holds the whole file already). A lock of the table rather than of the
    // setting's row, since the row may be missing or doubled and a delete and
    // insert of it lock nothing another switch waits for; rather than the
    // server's advisory lock, since the table lock also holds off a writer of
    // the setting that is not this tool. Readers of the settings go on; the
    // wait for the lock is bounded like any other.
    {
        // Rolled back unless committed; the failure that stopped it stays current.
        host::Transaction tx(*connection);
        if (const QString hold = connection->dialect().holdAgainstWriters(QStringLiteral("t_SystemProfile"));
            !hold.isEmpty())
            run(hold);
        // Every row of the key goes, one row in category 'GL' comes.
        run(sql::deleteSetting());
        run(sql::insertSetting(!m_bEnableUnpost));
        // The access right follows the value the setting reads back (within the transaction).
        const std::shared_ptr<host::RecordSet> stored = run(sql::readSwitch());
        const bool enabled = !stored->eof() && switchValueToBool(stored->value(0));
        stored->close();
        // The table has no unique key: every copy of the row goes, and at most one comes back.
        run(sql::deleteAccessRight());
        if (enabled) run(sql::insertAccessRight());
        // The operation log's row of the switch, with the state it leaves.
        const trail::Actor who = trail::currentActor();
        trail::writeRow(*connection, trail::kSwitchFunction, trail::switchText(enabled, who), who);
        tx.commit();
    }

    // What the database now says decides the flag and the caption.
    m_bEnableUnpost = GetEnableUnpost().value_or(false);
    view.setEnableUnpostCaption(enableUnpostCaption(m_bEnableUnpost));
}

}  // namespace unpost
