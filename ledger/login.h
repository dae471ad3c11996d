#pragma once
// LYLogin.clsLogin: the ledger's login component.
//
//   login(role, toolName, canChangeServer)  conducts a login through a prompt (the
//                                           login dialog, or a scripted prompt);
//                                           true when it succeeded, false on cancel
//   PropsString, UserName, UserID, LogStatus, AcctName, AcctID, SubID, SetupType,
//   AcctClosed                              describe the login (empty before it)
//   taskexec(code, taskId, machine, kind, year, period[, extra])
//                                           the function lock: a handle of 1 or
//                                           more, or 0 when another holder has it
//   CommitTask(handle)                      true when the handle was released
//   Shutdown()                              ends the login, releasing its locks
//
// A login names a company of the account catalog and a user of the company's
// t_User. For a server company the password goes to the database server, which
// checks it by opening the connection; an SQLite company has no passwords. The
// role "super" needs an administrator (t_User.FAdministrator = 1). A refused
// attempt gives its reason to the prompt, which may try again. A successful
// login writes one t_log row. No password is stored or logged: the only copy
// lives in the property string, whose connection string must let the tool
// open its own connections.

#include "host/object.h"
#include "ledger/catalog.h"
#include "ledger/session.h"

#include <QList>
#include <QString>
#include <functional>
#include <memory>

namespace ledger {

class TaskLock;

struct LoginAttempt {
    QString accountId;
    QString userName;
    QString password;  // server companies only
    QString server;    // empty: the company's own server
};

struct LoginContext {
    QString title;  // the tool's name, for the dialog's title
    QString role;
    bool canChangeServer = false;
    QList<catalog::Account> accounts;
    QString refusal;  // why the previous attempt was refused; empty at the first
};

// What conducts the conversation with the user.
class LoginPrompt {
public:
    virtual ~LoginPrompt();
    // Asks for one attempt; `attempt` comes filled with the previous one (its
    // password cleared). False when the user cancels.
    virtual bool ask(const LoginContext& context, LoginAttempt& attempt) = 0;
};
using LoginPromptFactory = std::function<std::unique_ptr<LoginPrompt>()>;

class Login : public host::Dispatch {
public:
    // `prompt` makes the prompt for each call of login(); without one, login()
    // is refused at once (false).
    explicit Login(LoginPromptFactory prompt = nullptr);
    ~Login() override;
    QString className() const override { return QStringLiteral("LYLogin.clsLogin"); }

    bool login(const QString& role, const QString& toolName, bool canChangeServer);
    // One attempt without a prompt: the empty text when it succeeded, else why
    // it was refused. A success replaces an earlier login of this instance.
    QString attempt(const QString& role, const LoginAttempt& attempt, bool canChangeServer,
                    const QString& toolName = QString());

    bool loggedIn() const { return loggedIn_; }
    const Session& session() const { return session_; }
    QString propsString() const;

    int32_t taskexec(const QString& taskId, const QString& machine, int32_t year, int32_t period);
    bool commitTask(int32_t handle);
    void shutdown();
    // Takes a property string made by an earlier login (a start with a property
    // string, gltool-cli): this instance then describes that login and serves
    // its function lock. Nothing is checked against the database here.
    void attachSession(const QString& props);

private:
    TaskLock& lock();

    LoginPromptFactory promptFactory_;
    bool loggedIn_ = false;
    Session session_;
    QString propsString_;
    std::unique_ptr<TaskLock> lock_;
    QString lockConnection_;
};

// Registers LYLogin.clsLogin with the prompt the program's form supplies.
void registerLogin(LoginPromptFactory prompt);

}  // namespace ledger
