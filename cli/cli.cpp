#include "cli/cli.h"

#include "cli/archive.h"
#include "cli/args.h"
#include "cli/json.h"
#include "cli/session.h"
#include "cli/ticker.h"
#include "host/components.h"
#include "host/connectionpool.h"
#include "host/database.h"
#include "host/failure.h"
#include "host/interrupt.h"
#include "host/object.h"
#include "language/mdlLanguage.h"
#include "ledger/catalog.h"
#include "ledger/consoleforms.h"
#include "ledger/demo.h"
#include "ledger/preview.h"
#include "ledger/register.h"
#include "ledger/schema.h"
#include "ledger/session.h"
#include "ledger/voucherupdate.h"
#include "log/ClearLog.h"
#include "login/Application.h"
#include "login/TaskGate.h"
#include "unpost/EnableUnpost.h"
#include "unpost/UnpostReport.h"
#include "unpost/UnpostRun.h"

#include <QFileInfo>
#include <QJsonObject>

#include <cstdio>

namespace cli {

namespace {

const QString kSource = QStringLiteral("gltool-cli");

void write(std::FILE* f, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), f);
    std::fflush(f);
}

int usage(const QString& message) {
    writeErr(QStringLiteral("gltool-cli: %1\nTry 'gltool-cli --help'.\n").arg(message));
    return ExitUsage;
}

QString line(const QString& key, const QString& value) { return key + QStringLiteral(": ") + value + u'\n'; }
QString line(const QString& key, qint64 value) { return line(key, QString::number(value)); }

void writeJson(const QJsonObject& document) {
    const QByteArray bytes = json::text(document);
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

// ---- demo ----

ledger::DemoOptions demoOptions(const Invocation& inv) {
    ledger::DemoOptions o;
    if (inv.vouchers) o.vouchers = *inv.vouchers;
    if (inv.seed) o.seed = *inv.seed;
    return o;
}

// What a new demo company holds, as `key: value` lines.
void writeDemoSummary(const QString& company, const ledger::DemoSummary& s) {
    writeOut(line(QStringLiteral("company"), company) + line(QStringLiteral("year"), s.year) +
             line(QStringLiteral("period"), s.period) + line(QStringLiteral("vouchers"), s.vouchers) +
             line(QStringLiteral("posted"), s.currentPosted) +
             line(QStringLiteral("posted-written-off"), s.currentWrittenOff) +
             line(QStringLiteral("posted-adjusting"), s.adjustPosted) +
             line(QStringLiteral("posted-adjusting-written-off"), s.adjustWrittenOff) +
             line(QStringLiteral("log-entries"), s.logEntries));
}

int runDemo(const Invocation& inv) {
    if (QFileInfo::exists(inv.demoPath) || QFileInfo(inv.demoPath).isSymLink())
        host::raise(BadFileName, kSource,
                    QStringLiteral("%1 exists already; demo makes a new company file only").arg(inv.demoPath));
    // A catalog that cannot be read or written fails before anything is made.
    if (inv.registerInCatalog) ledger::catalog::checkWritable();
    ledger::DemoOptions o = demoOptions(inv);
    const ledger::DemoSummary s = ledger::createDemoCompany(inv.demoPath, o);
    if (inv.registerInCatalog) {
        const QFileInfo file(inv.demoPath);
        ledger::catalog::addAccount(file.completeBaseName(),
                                    QStringLiteral("演示公司 (%1)").arg(file.completeBaseName()),
                                    ledger::sqliteConnectionString(file.absoluteFilePath()));
    }
    writeDemoSummary(QFileInfo(inv.demoPath).absoluteFilePath(), s);
    return ExitDone;
}

// The demo company in the session's empty database (a server's, for example).
int runSessionDemo(const Invocation& inv) {
    const ledger::Session session = ledger::parsePropsString(Application::g_strPropsString());
    ledger::DemoOptions o = demoOptions(inv);
    if (!session.userName.trimmed().isEmpty()) o.adminUser = session.userName.trimmed();
    auto c = host::openShared(Application::g_strConnString());
    const ledger::DemoSummary s = ledger::fillEmptyDatabase(*c, o);
    writeDemoSummary(session.acctName, s);
    return ExitDone;
}

// ---- status ----

struct Period {
    int32_t year = 0;
    int32_t period = 0;
};

// The ledger's current year and period, from the general-ledger data component.
Period currentPeriod() {
    host::ObjectRef gl = host::createObject(QStringLiteral("WQPGLView.GLData"));
    Period p;
    p.year = host::call(host::get(gl, QStringLiteral("SystemProfile")), QStringLiteral("GLGetCurrentYear")).toInt32();
    p.period =
        host::call(host::get(gl, QStringLiteral("SystemProfile")), QStringLiteral("GLGetCurrentPeriod")).toInt32();
    return p;
}

qint64 count(host::Connection& c, const QString& sql) {
    auto rows = c.execute(sql, 0);
    const qint64 n = rows->eof() ? 0 : qint64(rows->value(0).toDouble());
    rows->close();
    return n;
}

QString switchWord(bool enabled) { return enabled ? QStringLiteral("enabled") : QStringLiteral("disabled"); }

int runStatus(const Invocation& inv) {
    const ledger::Session session = ledger::parsePropsString(Application::g_strPropsString());
    const Period p = currentPeriod();
    const bool enabled = unpost::GetEnableUnpost().value_or(false);
    auto c = host::openShared(Application::g_strConnString());
    const qint64 posted = count(*c, QStringLiteral("SELECT COUNT(*) FROM t_Voucher WHERE FPosted=1 AND FYear=%1 AND "
                                                   "FPeriod=%2 AND FAdjust=0")
                                        .arg(p.year)
                                        .arg(p.period));
    const qint64 adjusting = count(
        *c, QStringLiteral("SELECT COUNT(*) FROM t_Voucher WHERE FPosted=1 AND FYear=%1 AND FAdjust=1").arg(p.year));
    const qint64 log = count(*c, QStringLiteral("SELECT COUNT(*) FROM t_log"));
    if (inv.format == Format::Json) {
        writeJson(QJsonObject{{QStringLiteral("company"), session.acctName},
                              {QStringLiteral("year"), p.year},
                              {QStringLiteral("period"), p.period},
                              {QStringLiteral("switch"), switchWord(enabled)},
                              {QStringLiteral("posted"), posted},
                              {QStringLiteral("postedAdjusting"), adjusting},
                              {QStringLiteral("logEntries"), log}});
        return ExitDone;
    }
    writeOut(line(QStringLiteral("company"), session.acctName) + line(QStringLiteral("year"), p.year) +
             line(QStringLiteral("period"), p.period) + line(QStringLiteral("switch"), switchWord(enabled)) +
             line(QStringLiteral("posted"), posted) + line(QStringLiteral("posted-adjusting"), adjusting) +
             line(QStringLiteral("log-entries"), log));
    return ExitDone;
}

// ---- switch ----

// The button's caption has nowhere to go without a window.
class NoCaption : public unpost::EnableUnpostView {
public:
    void setEnableUnpostCaption(const QString&) override {}
};

// switch on|off writes the state it names even when the setting reads so
// already: the window's toggle, from the opposite flag, rewrites the setting and
// the access right in one transaction, which repairs a half state.
int runSwitch(const Invocation& inv) {
    bool enabled = false;
    if (inv.switchTo) {
        enabled = !*inv.switchTo;
        NoCaption view;
        unpost::cmdEnableUnpostClick(enabled, view);
        if (enabled != *inv.switchTo) {
            if (inv.format == Format::Text) writeOut(switchWord(enabled) + u'\n');
            host::raise(host::fail::InvalidCall, kSource,
                        QStringLiteral("the switch reads %1 after turning it; another user may have turned it too")
                            .arg(switchWord(enabled)));
        }
    } else {
        enabled = unpost::GetEnableUnpost().value_or(false);
    }
    if (inv.format == Format::Json)
        writeJson(QJsonObject{{QStringLiteral("switch"), switchWord(enabled)}});
    else
        writeOut(switchWord(enabled) + u'\n');
    return ExitDone;
}

// ---- clear-log ----

bool confirm(const QString& question) {
    auto messages = host::newMessageService();
    host::Variant flag(true);
    return messages->AskQuestion(question, flag);
}

logclear::Choice clearChoice(const Invocation& inv) {
    logclear::Choice choice;
    choice.allPeriods = inv.clearAll;
    choice.from = inv.from;
    choice.to = inv.to;
    return choice;
}

int runClearLog(const Invocation& inv) {
    const logclear::Choice choice = clearChoice(inv);
    if (!confirm(logclear::kConfirmText)) {
        writeErr(QStringLiteral("not confirmed: the log is unchanged\n"));
        return ExitRefused;
    }
    ClearOutcome cleared;
    try {
        ElapsedTicker ticker(stderr, ElapsedTicker::isTerminal(stderr));
        ticker.start(QStringLiteral(u"清除日志..."));
        cleared = clearLog(choice, inv.archivePath);
    } catch (const host::Error& e) {
        // A file that appeared since the arguments were read is refused all the same.
        if (e.failure().number != ArchiveExists) throw;
        writeErr(failureLine(e.failure()) + u'\n');
        return ExitUsage;
    }
    if (inv.format == Format::Json) {
        writeJson(QJsonObject{{QStringLiteral("removed"), cleared.removed},
                              {QStringLiteral("archive"), cleared.archive.isEmpty() ? QJsonValue(QJsonValue::Null)
                                                                                    : QJsonValue(cleared.archive)}});
        return ExitDone;
    }
    QString text = logclear::kSuccessText + u'\n' + line(QStringLiteral("removed"), cleared.removed);
    if (!cleared.archive.isEmpty()) text += line(QStringLiteral("archive"), cleared.archive);
    writeOut(text);
    return ExitDone;
}

// ---- unpost ----

// What one run told the user, as the exit status needs it.
struct RunOutcome {
    bool asked = false;
    bool confirmed = false;
    host::Failure failure;
};
RunOutcome& outcome() {
    static RunOutcome o;
    return o;
}
ElapsedTicker*& activeTicker() {
    static ElapsedTicker* t = nullptr;
    return t;
}
void stopTicker() {
    if (ElapsedTicker* t = activeTicker()) t->stop();
}

// With --format json standard output carries the document alone: what the
// run's components would write there stays off it, and the rows of the run's
// result are kept for the document.
bool& quietOutput() {
    static bool quiet = false;
    return quiet;
}
std::optional<std::vector<json::ResultRow>>& resultRows() {
    static std::optional<std::vector<json::ResultRow>> rows;
    return rows;
}

// The result dialog that shows nothing.
class SilentNotation : public ledger::Notation {
protected:
    void show(const QString&, const QString&, bool, qsizetype) override {}
};

// The ledger's voucher-update component, watched: the call goes to it
// unchanged, and the rows it returns are noted before the run reads them.
class WatchedVoucherUpdate : public host::Dispatch {
public:
    WatchedVoucherUpdate() : inner_(std::make_shared<ledger::VoucherUpdate>()) {
        addMethod(QStringLiteral("UnPostByFilter"), [this](host::Args& a) {
            host::Variant result = inner_->invoke(QStringLiteral("UnPostByFilter"), host::CallKind::Method, a);
            if (result.isObject())
                if (const auto rows = std::dynamic_pointer_cast<host::RecordSet>(result.toObject()))
                    resultRows() = json::readResultRows(*rows);
            return result;
        });
    }
    QString className() const override { return inner_->className(); }

private:
    std::shared_ptr<ledger::VoucherUpdate> inner_;
};

void quietForJson() {
    quietOutput() = true;
    host::registerClass(QStringLiteral("LYNotation.Notation"), [] { return std::make_shared<SilentNotation>(); });
    host::registerClass(QStringLiteral("WQNGLVoucher.VoucherUpdate"),
                        [] { return std::make_shared<WatchedVoucherUpdate>(); });
}

// The voucher-group names as the general-ledger data component lists them
// (the run's report names the groups the same way).
QHash<QString, QString> ledgerGroupNames() {
    QHash<QString, QString> names;
    host::ObjectRef gl = host::createObject(QStringLiteral("WQPGLView.GLData"));
    const host::ObjectRef groups = host::get(gl, QStringLiteral("VoucherGroupSet")).toObject();
    if (!groups) return names;
    for (const host::Variant& element : groups->elements()) {
        if (!element.isObject() || !element.toObject()) continue;
        const host::Variant name = host::get(element, QStringLiteral("Name"));
        names.insert(host::get(element, QStringLiteral("VoucherGroupID")).toText(),
                     name.isNull() ? QString() : name.toText());
    }
    return names;
}

// The ledger's console message component, watched: every call goes to it
// unchanged; the answers and failures are noted for the exit status, and the
// working line on the terminal ends before a message is written.
class WatchedMessages : public host::MessageService {
public:
    explicit WatchedMessages(std::shared_ptr<host::MessageService> inner) : inner_(std::move(inner)) {}
    bool AskQuestion(const QString& question, host::Variant& flag) override {
        stopTicker();
        const bool yes = inner_->AskQuestion(question, flag);
        outcome().asked = true;
        outcome().confirmed = yes;
        return yes;
    }
    void ShowInfo(const QString& text) override {
        stopTicker();
        if (quietOutput()) return;
        inner_->ShowInfo(text);
    }
    void ShowError(const host::Failure& failure, const std::vector<host::Variant>& extra) override {
        stopTicker();
        outcome().failure = failure;
        // An interrupt says what became of the job in its own line.
        if (host::interrupt::received()) return;
        inner_->ShowError(failure, extra);
    }

private:
    std::shared_ptr<host::MessageService> inner_;
};

void watchMessages() {
    std::shared_ptr<host::MessageService> inner = host::newMessageService();
    host::setMessageServiceFactory([inner] { return std::make_shared<WatchedMessages>(inner); });
}

// The progress window's part: its caption starts the working line, hiding it
// (before the report is written) ends the line.
class TerminalRunView : public unpost::UnpostRunView {
public:
    explicit TerminalRunView(ElapsedTicker& ticker) : ticker_(ticker) {}
    void setToolDescCaption(const QString& caption) override { ticker_.start(caption); }
    void hideWindow() override { ticker_.stop(); }

private:
    ElapsedTicker& ticker_;
};

QString tr(const char16_t* chs) { return mdlLanguage::TranslateText(QString::fromUtf16(chs)); }

// unpost --dry-run: the run's selection read in one read transaction, no
// question, no function lock, nothing written; then what the run would show
// now, the way it shows it: the report through the result dialog, or the
// message that there is nothing to de-post.
int runDryRun(const Invocation& inv) {
    const host::ConnectionRef c = host::openShared(Application::g_strConnString());
    const ledger::UnpostPreview preview = ledger::previewUnpost(*c, inv.adjust);
    const auto groupName = [&preview](const QString& id) { return preview.groupNames.value(id); };
    if (inv.format == Format::Json) {
        writeJson(json::unpostDocument(preview.year, preview.period, inv.adjust, true,
                                       json::readResultRows(*preview.rows), groupName));
        return ExitDone;
    }
    const QString report = unpost::BuildUnpostReport(*preview.rows, groupName);
    preview.rows->close();
    if (!report.isEmpty()) {
        host::ObjectRef notation = host::createObject(QStringLiteral("LYNotation.Notation"));
        host::put(notation, QStringLiteral("MaxBuf"), host::Variant(unpost::ResultBufferLimit));
        host::put(notation, QStringLiteral("Text"), host::Variant(report));
        host::call(notation, QStringLiteral("ShowDialog"), {host::Arg::byVal(tr(u"凭证反过账结果"))});
    } else {
        host::newMessageService()->ShowInfo(inv.adjust ? tr(u"没有需要反过账的调整期凭证!")
                                                       : tr(u"没有本期已过账的凭证!"));
    }
    writeOut(QStringLiteral("dry run: nothing was changed\n"));
    return ExitDone;
}

int runUnpost(const Invocation& inv) {
    if (inv.dryRun) return runDryRun(inv);
    if (inv.format == Format::Json) quietForJson();
    resultRows().reset();
    ElapsedTicker ticker(stderr, ElapsedTicker::isTerminal(stderr));
    activeTicker() = &ticker;
    outcome() = RunOutcome();
    TerminalRunView view(ticker);
    try {
        unpost::RunUnpostAll(inv.adjust, view);
    } catch (...) {
        activeTicker() = nullptr;
        throw;
    }
    ticker.stop();
    activeTicker() = nullptr;

    const RunOutcome& o = outcome();
    if (o.failure.isSet()) return o.failure.number == TaskGate::RefusedNumber ? ExitRefused : ExitFailure;
    if (o.asked && !o.confirmed) {
        writeErr(QStringLiteral("not confirmed: nothing was de-posted\n"));
        return ExitRefused;
    }
    if (inv.format == Format::Json) {
        if (!resultRows())
            host::raise(host::fail::InvalidCall, kSource, QStringLiteral("the run returned no result rows"));
        const Period p = currentPeriod();
        const QHash<QString, QString> names = ledgerGroupNames();
        writeJson(json::unpostDocument(p.year, p.period, inv.adjust, false, *resultRows(),
                                       [&names](const QString& id) { return names.value(id); }));
    }
    return ExitDone;
}

int runCommand(const Invocation& inv) {
    if (inv.command == Command::Demo && !inv.demoPath.isEmpty()) return runDemo(inv);
    // A range the statement cannot be built for is the user's to correct.
    if (inv.command == Command::ClearLog)
        if (const auto why = logclear::refusal(clearChoice(inv))) return usage(*why);
    if (inv.command == Command::ClearLog && !inv.archivePath.isEmpty())
        if (const auto why = archiveRefusal(inv.archivePath)) return usage(*why);

    if (!sessionSource(inv))
        return usage(QStringLiteral("no session: give --company PATH or --props-file FILE, or set GLTOOL_PROPS"));
    startSession(sessionPropsString(inv));

    switch (inv.command) {
    case Command::Status: return runStatus(inv);
    case Command::Switch: return runSwitch(inv);
    case Command::Unpost: return runUnpost(inv);
    case Command::ClearLog: return runClearLog(inv);
    case Command::Demo: return runSessionDemo(inv);
    case Command::None: break;
    }
    return ExitUsage;
}

}  // namespace

void writeOut(const QString& text) { write(stdout, text); }
void writeErr(const QString& text) { write(stderr, text); }

QString failureLine(const host::Failure& failure) {
    QString description = failure.description;
    if (description.isEmpty()) description = host::standardDescription(failure.number);
    return QStringLiteral("error %1: %2").arg(failure.number).arg(description);
}

int run(const QStringList& arguments) {
    const ParseResult parsed = parseArguments(arguments);
    if (!parsed.ok()) return usage(parsed.error);
    const Invocation& inv = parsed.invocation;
    if (inv.help) {
        writeOut(helpText(inv.command));
        return ExitDone;
    }
    if (inv.version) {
        writeOut(versionText());
        return ExitDone;
    }
    try {
        ledger::registerConsoleComponents();
        ledger::setConsoleAnswerYes(inv.yes);
        watchMessages();
        const int status = runCommand(inv);
        host::interrupt::holdIfInterrupted();
        return status;
    } catch (const host::Error& e) {
        host::interrupt::holdIfInterrupted();
        writeErr(failureLine(e.failure()) + u'\n');
        return ExitFailure;
    } catch (const std::exception& e) {
        writeErr(QStringLiteral("error %1: %2\n").arg(host::fail::InvalidCall).arg(QString::fromLocal8Bit(e.what())));
        return ExitFailure;
    }
}

}  // namespace cli
