/*
 * Conducts a login: a prompt supplies attempts, each attempt is checked against the account
 * catalog and the company's database, and a success becomes the session that the properties
 * describe. The session, its property string and the logged-in flag change together, on a
 * successful attempt, on attaching a property string or on shutdown, and each of these also drops
 * the task lock. The lock is made when a task is first requested, from the connection string then
 * in force. Refusals travel as texts, where an empty text means success.
 */
#include "ledger/login.h"

#include "host/database.h"
#include "host/failure.h"
#include "host/process.h"
#include "host/statement.h"
#include "host/textfit.h"
#include "ledger/tasklock.h"

#include <QCoreApplication>
#include <QDir>

namespace ledger {

namespace {

const QString kSource = QStringLiteral("LYLogin.clsLogin");

// A text the login shows the user, in the language of the ledger's windows
// (English when no translation of them is installed).
QString text(const char* english) { return QCoreApplication::translate("ledger::Login", english); }

// A word for a POSIX shell: as it stands when it is plain, else in single quotes.
QString shellWord(const QString& word) {
    // Letters and digits count as plain in ASCII alone, so an accented letter leads to quotes, as
    // does an empty word, which would otherwise vanish from the command.
    static const QString plain = QStringLiteral("/._-+:,@%");
    bool quote = word.isEmpty();
    for (const QChar c : word)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && !plain.contains(c)) quote = true;
    if (!quote) return word;
    QString q = word;
    // A single quote can't stand inside single quotes, so each one closes the quoting, adds an
    // escaped quote and opens it again: a'b becomes 'a'\''b'.
    q.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + q + QLatin1Char('\'');
}

// The command that makes the demo company in the user's home folder (which is
// there, as gltool-cli makes no folder) and lists it in the catalog.
QString demoCommand() {
    const QString home = QDir::homePath();
    // A shell doesn't expand ~ inside quotes. A home folder that needs quoting is therefore
    // written out in full, while a plain one such as /home/ann gives ~/demo-company.db.
    const bool plainHome = shellWord(home) == home;
    return QStringLiteral("gltool-cli demo %1 --register")
        .arg(plainHome ? QStringLiteral("~/demo-company.db") : shellWord(home + QStringLiteral("/demo-company.db")));
}

const QStringList kUserKeysOdbc{QStringLiteral("UID"), QStringLiteral("User ID")};

// In a connection string ';' ends an item and braces enclose a value, so a text holding one of
// them could alter the items around it.
bool hasSeparator(const QString& s) {
    return s.contains(QLatin1Char(';')) || s.contains(QLatin1Char('{')) || s.contains(QLatin1Char('}'));
}

// The connection string a login opens, with the user's credentials for a
// server company. Empty `refusal` when it could be made.
QString connectionFor(const catalog::Account& account, const LoginAttempt& a, bool canChangeServer, QString& refusal) {
    QString cs = account.connectionString;
    // A company without a server opens with its catalog string unchanged; the attempt's server and
    // password are ignored.
    if (!account.isServer()) return cs;

    const QString server = a.server.trimmed();
    // An empty server, or the company's own name sent back by the prompt, is no change and passes
    // even where changing is forbidden.
    if (!server.isEmpty() && server != account.server()) {
        if (!canChangeServer) {
            refusal = text("The server of company %1 cannot be changed here.").arg(account.name);
            return QString();
        }
        if (hasSeparator(server) || server.contains(QLatin1Char('='))) {
            refusal = text("A server name may not contain ';', '=', '{' or '}'.");
            return QString();
        }
        const bool provider = !catalog::itemValue(cs, {QStringLiteral("Provider")}).isEmpty();
        cs = provider ? catalog::setItem(cs, {QStringLiteral("Data Source"), QStringLiteral("Server")}, server)
                      : catalog::setItem(cs, {QStringLiteral("Server"), QStringLiteral("Servername")}, server);
    }
    // The password is appended unquoted below, hence this refusal. '=' is allowed here, unlike in
    // the user and server names.
    if (hasSeparator(a.password)) {
        refusal = text("The password contains ';', '{' or '}', which a connection string cannot carry.");
        return QString();
    }
    const bool provider = !catalog::itemValue(cs, {QStringLiteral("Provider")}).isEmpty();
    // Credentials stored in the catalog entry go first, so that the attempt's own don't stand
    // beside them. User and password are then filled in by a single arg() call, which doesn't
    // rescan inserted text: a user name containing "%2" stays as typed, where chained calls would
    // put the password into it.
    cs = catalog::removeItems(cs, kUserKeysOdbc + host::passwordKeys());
    if (provider)
        cs += QStringLiteral(";User ID=%1;Password=%2").arg(a.userName, a.password);
    else
        cs += QStringLiteral(";UID=%1;PWD=%2").arg(a.userName, a.password);
    return cs;
}

}  // namespace

LoginPrompt::~LoginPrompt() = default;

Login::Login(LoginPromptFactory prompt) : promptFactory_(std::move(prompt)) {
    using host::Args;
    using host::Variant;
    // A missing tool name counts as empty and a missing third argument as false, so the server
    // can't be changed unless the caller asks for it.
    addMethod(QStringLiteral("login"), [this](Args& a) {
        host::checkArgCount(a, 1, 3);
        const QString role = a[0].value().toText();
        const QString tool = a.size() > 1 ? a[1].value().toText() : QString();
        const bool canChange = a.size() > 2 ? a[2].value().toBool() : false;
        return Variant(login(role, tool, canChange));
    });
    addMethod(QStringLiteral("AttachSession"), [this](Args& a) {
        host::checkArgCount(a, 1, 1);
        attachSession(a[0].value().toText());
        return Variant();
    });
    addMethod(QStringLiteral("Shutdown"), [this](Args& a) {
        host::checkArgCount(a, 0, 0);
        shutdown();
        return Variant();
    });
    addMethod(QStringLiteral("taskexec"), [this](Args& a) {
        // Task id, machine, year and period come from positions 1, 2, 4 and 5, counted from 0. A
        // seventh argument is accepted but not read.
        host::checkArgCount(a, 6, 7);
        // The kind of request (first) and the constant (fourth) mean nothing to this lock.
        return Variant(
            taskexec(a[1].value().toText(), a[2].value().toText(), a[4].value().toInt32(), a[5].value().toInt32()));
    });
    addMethod(QStringLiteral("CommitTask"), [this](Args& a) {
        host::checkArgCount(a, 1, 1);
        return Variant(commitTask(a[0].value().toInt32()));
    });
    // Builds a property handler from a pointer to a text member of Session. It tests loggedIn_ at
    // each read, so the property follows later logins and a shutdown. Inside this constructor the
    // name hides the translating text() above.
    auto text = [this](auto member) {
        return [this, member](Args& a) {
            host::checkArgCount(a, 0, 0);
            return Variant(loggedIn_ ? session_.*member : QString());
        };
    };
    addProperty(QStringLiteral("PropsString"), [this](Args& a) {
        host::checkArgCount(a, 0, 0);
        return Variant(propsString());
    });
    addProperty(QStringLiteral("UserName"), text(&Session::userName));
    addProperty(QStringLiteral("AcctName"), text(&Session::acctName));
    addProperty(QStringLiteral("AcctID"), text(&Session::acctId));
    addProperty(QStringLiteral("SubID"), text(&Session::subId));
    addProperty(QStringLiteral("SetupType"), text(&Session::setupType));
    addProperty(QStringLiteral("UserID"), [this](Args& a) {
        host::checkArgCount(a, 0, 0);
        return Variant(int32_t(loggedIn_ ? session_.userId : 0));
    });
    addProperty(QStringLiteral("LogStatus"), [this](Args& a) {
        host::checkArgCount(a, 0, 0);
        return Variant(int32_t(loggedIn_ ? 1 : 0));
    });
    addProperty(QStringLiteral("AcctClosed"), [this](Args& a) {
        host::checkArgCount(a, 0, 0);
        return Variant(loggedIn_ && session_.acctClosed);
    });
}

Login::~Login() = default;

QString Login::propsString() const { return loggedIn_ ? propsString_ : QString(); }

bool Login::login(const QString& role, const QString& toolName, bool canChangeServer) {
    if (!promptFactory_) return false;
    std::unique_ptr<LoginPrompt> prompt = promptFactory_();
    if (!prompt) return false;

    LoginContext context;
    context.title = toolName;
    context.role = role;
    context.canChangeServer = canChangeServer;
    LoginAttempt a;
    // An empty or unreadable catalog doesn't end the login here: the reason goes into the context,
    // so the prompt can show it at the first ask.
    try {
        context.accounts = catalog::accounts();
        if (context.accounts.isEmpty())
            context.refusal = text("The account catalog %1 holds no company.").arg(catalog::path()) +
                              QLatin1Char('\n') + text("Make one with gltool-cli, the demo company for example:") +
                              QStringLiteral("\n    ") + demoCommand() + QLatin1Char('\n') +
                              text("then start the tool again.");
    } catch (const host::Error& e) {
        context.refusal = e.description();  // a catalog that cannot be read
    }
    // The first company is preselected together with its server name, which connectionFor() then
    // recognises as unchanged.
    if (!context.accounts.isEmpty()) {
        a.accountId = context.accounts.first().id;
        a.server = context.accounts.first().server();
    }
    while (prompt->ask(context, a)) {
        const QString refusal = attempt(role, a, canChangeServer, toolName);
        // Done after success and refusal alike, before the prompt gets the attempt back; the other
        // fields keep what the user entered.
        host::process::wipe(a.password);
        if (refusal.isEmpty()) return true;
        context.refusal = refusal;
        // The catalog is read again after each refusal, so a company added meanwhile is offered at
        // the next ask. If that read fails, its error replaces the attempt's refusal.
        try {
            context.accounts = catalog::accounts();
        } catch (const host::Error& e) {
            context.accounts.clear();
            context.refusal = e.description();
        }
    }
    return false;
}

// Checks run from the entered texts to the database, and members are assigned last, so a refused
// attempt leaves an earlier login of this instance as it was.
QString Login::attempt(const QString& role, const LoginAttempt& a, bool canChangeServer, const QString& toolName) {
    std::optional<catalog::Account> account;
    try {
        account = catalog::find(a.accountId);
    } catch (const host::Error& e) {
        return e.description();  // a catalog that cannot be read
    }
    if (!account) return text("Choose a company of the account catalog.");
    const QString user = a.userName.trimmed();
    if (user.isEmpty()) return text("Enter a user name.");
    if (hasSeparator(user) || user.contains(QLatin1Char('=')))
        return text("A user name may not contain ';', '=', '{' or '}'.");
    // Both texts go into the session that makePropsString() writes out. The message gives the id
    // because the name may be the text at fault.
    if (hasSeparator(account->name) || hasSeparator(account->setupType))
        return text("The catalog entry of company %1 has a name with ';', '{' or '}'.").arg(account->id);

    LoginAttempt clean = a;
    clean.userName = user;
    QString refusal;
    QString cs;
    try {
        cs = connectionFor(*account, clean, canChangeServer, refusal);
    } catch (const host::Error& e) {
        return text("The connection of company %1 is not usable: %2").arg(account->name, e.description());
    }
    if (!refusal.isEmpty()) return refusal;
    // Tests the finished string, because the catalog entry itself may hold a brace: one with
    // Driver={X} is refused here, although the entered user, password and changed server have
    // passed their own checks.
    if (cs.contains(QLatin1Char('}')))
        return text(
                   "The connection string of company %1 contains '}', which the login's property "
                   "string cannot carry; correct the company's entry in the account catalog.")
            .arg(account->name);

    Session s;
    try {
        // For a server company, opening is the password check; a rejection arrives as host::Error
        // and becomes the refusal text below.
        host::ConnectionRef conn = host::Connection::open(cs);
        host::Statement q(*conn, kSource);
        q.prepare(QStringLiteral("SELECT FUserID, FAdministrator FROM t_User WHERE FName = ?"));
        q.bind(user);
        q.execute();
        if (!q.next()) return text("%1 is not a user of company %2.").arg(user, account->name);
        const int32_t userId = q.value(0).toInt();
        const bool admin = q.value(1).toInt() == 1;
        // Ends the read before the same connection is used for the insert.
        q.finish();
        // Tested before the log row is written, so a user turned away for lacking the
        // administrator flag leaves no login entry.
        if (role.compare(QStringLiteral("super"), Qt::CaseInsensitive) == 0 && !admin)
            return text("%1 is not an administrator of company %2; this tool needs an administrator.")
                .arg(user, account->name);

        s.connectionString = cs;
        s.userName = user;
        s.userId = userId;
        s.acctId = account->id;
        s.acctName = account->name;
        s.subId = QStringLiteral("GL");
        s.setupType = account->setupType;
        s.acctClosed = account->closed;
        // Made before the insert: if this raises, no row claims a login that didn't happen.
        const QString props = makePropsString(s);

        host::Statement log(*conn, kSource);
        // The current time is an SQL expression of the dialect and so is placed in the statement
        // text, while the other values are bound. A failing insert refuses the login.
        log.prepare(QStringLiteral("INSERT INTO t_log (FDate, FUserID, FFunctionID, FDescription, FMachineName) "
                                   "VALUES (%1, ?, ?, ?, ?)")
                        .arg(conn->dialect().now()));
        log.bind(userId);
        log.bind(QStringLiteral("Login"));
        log.bind(
            host::fitColumn(QStringLiteral("Login of %1 as %2%3")
                                .arg(user, role, toolName.isEmpty() ? QString() : QStringLiteral(" for ") + toolName),
                            1000, conn->backend()));
        log.bind(host::fitColumn(host::process::computerName(), 100, conn->backend()));
        log.execute();

        // The old lock belongs to the previous connection string. lock() makes a new one when a
        // task is next requested.
        lock_.reset();
        lockConnection_.clear();
        session_ = s;
        propsString_ = props;
        loggedIn_ = true;
        return QString();
    } catch (const host::Error& e) {
        return text("The login to company %1 failed: %2").arg(account->name, e.description());
    }
}

// Without a login of its own, this instance uses the connection string of publishedSession(). A
// changed string replaces the lock object, so don't keep the returned reference across calls.
TaskLock& Login::lock() {
    const QString cs = loggedIn_ ? session_.connectionString : publishedSession().connectionString;
    if (!lock_ || lockConnection_ != cs) {
        lock_ = std::make_unique<TaskLock>(cs);
        lockConnection_ = cs;
    }
    return *lock_;
}

int32_t Login::taskexec(const QString& taskId, const QString& machine, int32_t year, int32_t period) {
    return lock().acquire(taskId, machine, year, period);
}

bool Login::commitTask(int32_t handle) {
    // Uses lock_ directly, not lock(), so that a release doesn't create a lock just to ask it
    // about a handle it can't know.
    if (!lock_) return false;
    return lock_->release(handle);
}

void Login::attachSession(const QString& props) {
    // Parsed into a local first: when this raises, the present login and its lock stay untouched.
    Session s = parsePropsString(props);  // raises when it carries no connection string
    lock_.reset();
    lockConnection_.clear();
    session_ = std::move(s);
    // The given text is kept as it came, not rebuilt from the parsed session.
    propsString_ = props;
    loggedIn_ = true;
}

// May be called without a login or twice. Afterwards the text properties read empty and LogStatus
// 0, yet taskexec() still works through publishedSession().
void Login::shutdown() {
    lock_.reset();
    lockConnection_.clear();
    loggedIn_ = false;
    session_ = Session();
    propsString_.clear();
}

void registerLogin(LoginPromptFactory prompt) {
    // The factory is captured by copy, so it outlives this call and serves each instance created
    // later.
    host::registerClass(QStringLiteral("LYLogin.clsLogin"), [prompt] { return std::make_shared<Login>(prompt); });
}

}  // namespace ledger
