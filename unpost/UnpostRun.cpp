#include "unpost/UnpostRun.h"

#include "host/failure.h"
#include "host/object.h"
#include "host/recordset.h"
#include "host/textstream.h"
#include "language/mdlLanguage.h"
#include "login/Application.h"
#include "login/TaskGate.h"
#include "unpost/UnpostReport.h"

#include <QScopeGuard>
#include <exception>
#include <new>
#include <optional>

namespace unpost {

namespace {

std::shared_ptr<host::MessageService>& heldMessageService() {
    static std::shared_ptr<host::MessageService> service;
    return service;
}

QString tr(const char16_t* chs) { return mdlLanguage::TranslateText(QString::fromUtf16(chs)); }

// Releases the lock at most once: the handle is cleared before the call, so a
// release that fails is not tried a second time by the failure handler.
void releaseLock(int32_t& lngTask) {
    int32_t handle = lngTask;
    lngTask = 0;
    TaskGate::CommitExclusiveTask(handle);  // does nothing for 0
}

// The filter of the request: what the run counts before its question and
// what it sends are one and the same.
std::shared_ptr<host::ValueDictionary> makeFilter(bool adjust, const FilterEntries& entries) {
    std::shared_ptr<host::ValueDictionary> filter = host::newValueDictionary();
    {
        host::Variant value(adjust);
        filter->SetValue(QStringLiteral("bAdjustVoucher"), value);
    }
    for (const auto& [key, entry] : entries) {
        host::Variant value(entry);
        filter->SetValue(key, value);
    }
    return filter;
}

// The vouchers the run takes are those of the period the question named: in
// its year and period, or for the adjusting period in its year.
void checkSamePeriod(const LedgerPeriod& asked, const LedgerPeriod& now, bool adjust) {
    if (asked.year == now.year && (adjust || asked.period == now.period)) return;
    host::raise(PeriodChangedNumber, QStringLiteral("RunUnpostAll"),
                tr(u"提问之后当前期间已改变（提问时为%1，现在为%2），没有凭证被反过账")
                    .arg(PeriodPhrase(asked, adjust), PeriodPhrase(now, adjust)));
}

void run(bool adjust, UnpostRunView& view, int32_t& lngTask, UnpostOutcome& outcome, const FilterEntries& entries) {
    // 2. Ask, saying what the run will take: counted as the view's work, for
    // the filter the request gets (8, made here).
    const std::shared_ptr<host::ValueDictionary> filter = makeFilter(adjust, entries);
    QString question = adjust ? tr(u"确定要将当前显示的所有调整期已过账的凭证进行反过账吗？")
                              : tr(u"确定要将当前显示的所有本期已过账的凭证进行反过账吗？");
    std::optional<UnpostScope> scope;
    if (view.questionReachesUser()) {
        view.runWork([&] { scope = CountUnpost(filter); });
        question += u'\n' + ScopeLine(*scope, adjust);
    }
    host::Variant flag(true);
    view.beforeMessage();
    outcome.asked = true;
    outcome.confirmed = messageService()->AskQuestion(question, flag);
    if (!outcome.confirmed) return;

    // 3. The progress caption.
    view.setToolDescCaption(tr(u"正在将所有凭证反过账，请稍候") + QStringLiteral("..."));

    // 4 to 9 wait on the database: they run as the view's work. Whatever they
    // create is released inside it; only the rows, the names and the lock's
    // handle leave.
    std::shared_ptr<host::RecordSet> result;
    QString report;  // made ahead, by the work, for rows whose report can fail on the way
    const auto closeResult = [&result] {
        if (!result) return;
        result->close();
        result.reset();
    };
    const QHash<QString, QString>& names = outcome.groupNames;
    const GroupNameLookup lookup = [&names](const QString& id) { return names.value(id); };
    view.runWork([&] {
        {
            // 4, 5. The ledger's current year and period.
            host::ObjectRef glData = host::createObject(QStringLiteral("WQPGLView.GLData"));
            outcome.period = CurrentPeriod(glData);
            if (scope) checkSamePeriod(scope->period, outcome.period, adjust);

            // 6. The function lock, for the current year and period in either mode.
            lngTask =
                TaskGate::BeginExclusiveTask(1, QString::fromUtf16(TaskId), outcome.period.year, outcome.period.period);

            // 7. The group names; the ledger data component goes at the end of the scope.
            outcome.groupNames = VoucherGroupNames(glData);
        }

        // 8. The filter was made before the question.

        // 9. The request; when it returns, the de-posting is committed.
        {
            host::ObjectRef voucherUpdate = host::createObject(QStringLiteral("WQNGLVoucher.VoucherUpdate"));
            host::Variant props(Application::g_strPropsString());
            host::Variant filterArg(std::static_pointer_cast<host::Object>(filter));
            host::Variant third;
            const host::Variant returned =
                host::call(voucherUpdate, QStringLiteral("UnPostByFilter"),
                           {host::Arg::byRef(props), host::Arg::byRef(filterArg), host::Arg::byRef(third)});
            outcome.done = true;
            // The run's number in the journal, where the component leaves it.
            if (third.type() == host::Variant::Type::Int32) outcome.run = third.toInt32();
            result = std::dynamic_pointer_cast<host::RecordSet>(returned.toObject());
            if (!result) host::raise(host::fail::TypeMismatch, QString(), QString());
        }

        // 10. The report of rows that may fail on the way (not all integers in
        // memory) is made here, before any dialog, so a failure shows none;
        // rows in memory are turned into text only for the dialog.
        if (view.showsResult() && !ReportWritesWithoutFailure(*result)) {
            report = BuildUnpostReport(*result, lookup);
            closeResult();
        }
    });

    // 11. The outcome.
    if (view.showsResult()) {
        view.beforeMessage();
        PresentUnpostResult(
            result, report, adjust, lookup, [&view] { view.hideWindow(); },
            [&view](const std::function<void()>& work) { view.runWork(work); });
        result.reset();
        outcome.shown = true;
    } else {
        outcome.rows = std::move(result);
    }
    closeResult();

    // 12. The lock goes only after the dialog or the message has been closed.
    view.runWork([&] { releaseLock(lngTask); });
}

}  // namespace

void UnpostRunView::showFailure(const host::Failure& failure, bool /*jobDone*/) {
    messageService()->ShowError(failure, {});
}

LedgerPeriod CurrentPeriod(const host::ObjectRef& glData) {
    LedgerPeriod p;
    p.year =
        host::call(host::get(glData, QStringLiteral("SystemProfile")), QStringLiteral("GLGetCurrentYear")).toInt32();
    p.period =
        host::call(host::get(glData, QStringLiteral("SystemProfile")), QStringLiteral("GLGetCurrentPeriod")).toInt32();
    return p;
}

UnpostScope CountUnpost(const std::shared_ptr<host::ValueDictionary>& filter) {
    UnpostScope scope;
    host::ObjectRef voucherUpdate = host::createObject(QStringLiteral("WQNGLVoucher.VoucherUpdate"));
    host::Variant props(Application::g_strPropsString());
    host::Variant filterArg(std::static_pointer_cast<host::Object>(filter));
    const host::Variant returned = host::call(voucherUpdate, QStringLiteral("CountByFilter"),
                                              {host::Arg::byRef(props), host::Arg::byRef(filterArg)});
    voucherUpdate.reset();
    const auto counts = std::dynamic_pointer_cast<host::RecordSet>(returned.toObject());
    if (!counts) host::raise(host::fail::TypeMismatch, QString(), QString());
    const auto close = qScopeGuard([&counts] { counts->close(); });
    if (counts->eof()) host::raise(host::fail::NoCurrentRecord, QString(), QString());
    const host::Variant company = counts->value(QStringLiteral("FAcctName"));
    scope.company = company.isNull() ? QString() : company.toText();
    scope.period.year = counts->value(QStringLiteral("FYear")).toInt32();
    scope.period.period = counts->value(QStringLiteral("FPeriod")).toInt32();
    scope.dePost = counts->value(QStringLiteral("FDePost")).toInt32();
    scope.kept = counts->value(QStringLiteral("FKept")).toInt32();
    return scope;
}

QString PeriodPhrase(const LedgerPeriod& period, bool adjust) {
    // Numbers as plain digits, whatever the locale groups them with.
    return adjust ? tr(u"%1年调整期").arg(QString::number(period.year))
                  : tr(u"%1年第%2期").arg(QString::number(period.year), QString::number(period.period));
}

QString ScopeLine(const UnpostScope& scope, bool adjust) {
    // One pass over the text: a company named with "%2" stays as it is named.
    return tr(u"公司：%1；%2；将反过账 %3 张凭证，保留 %4 张（已核销）")
        .arg(scope.company, PeriodPhrase(scope.period, adjust), QString::number(scope.dePost),
             QString::number(scope.kept));
}

LedgerPeriod CurrentPeriod() { return CurrentPeriod(host::createObject(QStringLiteral("WQPGLView.GLData"))); }

QHash<QString, QString> VoucherGroupNames(const host::ObjectRef& glData) {
    QHash<QString, QString> names;
    const host::ObjectRef groups = host::get(glData, QStringLiteral("VoucherGroupSet")).toObject();
    if (!groups) host::raise(host::fail::ObjectNotSet, QString(), QString());
    for (const host::Variant& element : groups->elements()) {
        if (!element.isObject() || !element.toObject()) continue;  // no object: skipped
        const QString id = host::get(element, QStringLiteral("VoucherGroupID")).toText();
        const host::Variant name = host::get(element, QStringLiteral("Name"));
        names.insert(id, name.isNull() ? QString() : name.toText());
    }
    return names;
}

void PresentUnpostResult(const std::shared_ptr<host::RecordSet>& rows, const QString& report, bool adjust,
                         const GroupNameLookup& groupName, const std::function<void()>& beforeReport,
                         const std::function<void(const std::function<void()>&)>& work) {
    const auto close = [&rows] {
        if (rows) rows->close();
    };
    // Rows in memory are turned into text as the dialog shows them; any other
    // rows are made into the text first, so a failure on the way shows none.
    QString text = report;
    bool made = !report.isNull();
    if (!made && (!rows || !ReportWritesWithoutFailure(*rows))) {
        if (rows) text = BuildUnpostReport(*rows, groupName);
        made = true;
        close();
    }
    if (made && text.isEmpty()) {
        messageService()->ShowInfo(adjust ? tr(u"没有需要反过账的调整期凭证!") : tr(u"没有本期已过账的凭证!"));
        return;
    }
    if (beforeReport) beforeReport();
    host::ObjectRef notation = host::createObject(QStringLiteral("LYNotation.Notation"));
    host::put(notation, QStringLiteral("MaxBuf"), host::Variant(ResultBufferLimit));
    if (auto* target = dynamic_cast<host::TextStreamTarget*>(notation.get()); target && !made) {
        // A dialog that shows the text as it is made (a console) gets it so,
        // and the rows stay the one copy of the result.
        target->showStreamed(tr(u"凭证反过账结果"),
                             [&](const host::TextWriter& write) { WriteUnpostReport(*rows, groupName, write); });
        close();
        return;
    }
    // The text of many rows takes a while: made as the caller's work (a
    // window's worker), so the windows go on painting meanwhile.
    host::Variant shown(text);
    if (!made) {
        const auto build = [&] { shown = host::Variant(BuildUnpostReport(*rows, groupName)); };
        if (work)
            work(build);
        else
            build();
    }
    close();
    host::put(notation, QStringLiteral("Text"), shown);
    host::call(notation, QStringLiteral("ShowDialog"), {host::Arg::byVal(tr(u"凭证反过账结果"))});
}

const std::shared_ptr<host::MessageService>& messageService() {
    std::shared_ptr<host::MessageService>& service = heldMessageService();
    if (!service) service = host::newMessageService();
    return service;
}

void ResetForTesting() { heldMessageService().reset(); }

UnpostOutcome RunUnpostAll(bool m_bAdjustVoucher, UnpostRunView& view, const FilterEntries& filterEntries) {
    UnpostOutcome outcome;
    int32_t lngTask = 0;

    host::Failure failure;
    try {
        run(m_bAdjustVoucher, view, lngTask, outcome, filterEntries);
        return outcome;
    } catch (const host::Error& e) {
        failure = e.failure();
    } catch (const std::bad_alloc&) {
        failure.number = host::fail::OutOfMemory;
        failure.description = QStringLiteral("Out of memory");
        failure.source = QStringLiteral("RunUnpostAll");
    } catch (const std::exception& e) {
        failure = host::internalFailure(e, QStringLiteral("RunUnpostAll"));
    }
    // The one failure handler: show, release the lock, return.
    outcome.failure = failure;
    host::setCurrentFailure(failure);
    std::exception_ptr notShown;
    try {
        view.beforeMessage();
        view.showFailure(failure, outcome.done);
    } catch (...) {
        notShown = std::current_exception();
    }
    // On the thread that took it (a server lock lives in a session of that thread).
    if (lngTask != 0) view.runWork([&] { releaseLock(lngTask); });
    if (notShown) std::rethrow_exception(notShown);
    return outcome;
}

}  // namespace unpost
