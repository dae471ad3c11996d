#include "unpost/UnpostRun.h"

#include "host/failure.h"
#include "host/object.h"
#include "host/recordset.h"
#include "host/textstream.h"
#include "language/mdlLanguage.h"
#include "login/Application.h"
#include "login/TaskGate.h"
#include "unpost/UnpostReport.h"

#include <exception>
#include <new>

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

void collectGroupNames(const host::ObjectRef& glData, host::ValueDictionary& groupNames) {
    const host::ObjectRef groups = host::get(glData, QStringLiteral("VoucherGroupSet")).toObject();
    if (!groups) host::raise(host::fail::ObjectNotSet, QString(), QString());
    for (const host::Variant& element : groups->elements()) {
        if (!element.isObject() || !element.toObject()) continue;  // no object: skipped
        const QString id = host::get(element, QStringLiteral("VoucherGroupID")).toText();
        host::Variant name = host::get(element, QStringLiteral("Name"));
        groupNames.SetValue(id, name);
    }
}

void run(bool adjust, UnpostRunView& view, int32_t& lngTask, std::shared_ptr<host::ValueDictionary>& groupNames,
         std::shared_ptr<host::ValueDictionary>& filter) {
    // 2. Ask.
    const QString question = adjust ? tr(u"确定要将当前显示的所有调整期已过账的凭证进行反过账吗？")
                                    : tr(u"确定要将当前显示的所有本期已过账的凭证进行反过账吗？");
    host::Variant flag(true);
    if (!messageService()->AskQuestion(question, flag)) return;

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
    const std::shared_ptr<host::ValueDictionary>* names = &groupNames;
    const GroupNameLookup lookup = [names](const QString& id) {
        const host::Variant name = (*names)->GetValue(id, host::Variant(QString()));
        return name.isNull() ? QString() : name.toText();
    };
    view.runWork([&] {
        {
            // 4, 5. The ledger's current year and period; SystemProfile is fetched for each.
            host::ObjectRef glData = host::createObject(QStringLiteral("WQPGLView.GLData"));
            const int32_t year =
                host::call(host::get(glData, QStringLiteral("SystemProfile")), QStringLiteral("GLGetCurrentYear"))
                    .toInt32();
            const int32_t period =
                host::call(host::get(glData, QStringLiteral("SystemProfile")), QStringLiteral("GLGetCurrentPeriod"))
                    .toInt32();

            // 6. The function lock, for the current year and period in either mode.
            lngTask = TaskGate::BeginExclusiveTask(1, QString::fromUtf16(TaskId), year, period);

            // 7. The group names; the ledger data component goes at the end of the scope.
            groupNames = host::newValueDictionary();
            collectGroupNames(glData, *groupNames);
        }

        // 8. The filter.
        filter = host::newValueDictionary();
        {
            host::Variant value(adjust);
            filter->SetValue(QStringLiteral("bAdjustVoucher"), value);
        }

        // 9. The request.
        {
            host::ObjectRef voucherUpdate = host::createObject(QStringLiteral("WQNGLVoucher.VoucherUpdate"));
            host::Variant props(Application::g_strPropsString());
            host::Variant filterArg(std::static_pointer_cast<host::Object>(filter));
            host::Variant third;
            const host::Variant returned =
                host::call(voucherUpdate, QStringLiteral("UnPostByFilter"),
                           {host::Arg::byRef(props), host::Arg::byRef(filterArg), host::Arg::byRef(third)});
            result = std::dynamic_pointer_cast<host::RecordSet>(returned.toObject());
            if (!result) host::raise(host::fail::TypeMismatch, QString(), QString());
        }

        // 10. The report of rows that may fail on the way (not all integers in
        // memory) is made here, before any dialog, so a failure shows none;
        // rows in memory are turned into text only for the dialog.
        if (!ReportWritesWithoutFailure(*result)) {
            report = BuildUnpostReport(*result, lookup);
            closeResult();
        }
    });

    // The result dialog with `text`, the text made beforehand, or with the
    // text of the rows made here when `text` is the null text.
    const auto showReport = [&](const QString& text) {
        view.hideWindow();
        host::ObjectRef notation = host::createObject(QStringLiteral("LYNotation.Notation"));
        host::put(notation, QStringLiteral("MaxBuf"), host::Variant(ResultBufferLimit));
        if (auto* target = dynamic_cast<host::TextStreamTarget*>(notation.get()); target && text.isNull()) {
            // A dialog that shows the text as it is made (a console) gets it so,
            // and the rows stay the one copy of the result.
            target->showStreamed(tr(u"凭证反过账结果"),
                                 [&](const host::TextWriter& write) { WriteUnpostReport(*result, lookup, write); });
            return;
        }
        // The text of many rows takes a while: it is made as the view's work,
        // so the windows go on painting meanwhile.
        host::Variant shown(text);
        if (text.isNull())
            view.runWork([&] {
                shown = host::Variant(BuildUnpostReport(*result, lookup));
                closeResult();
            });
        closeResult();
        host::put(notation, QStringLiteral("Text"), shown);
        host::call(notation, QStringLiteral("ShowDialog"), {host::Arg::byVal(tr(u"凭证反过账结果"))});
    };

    // 11. The outcome.
    if (result) {
        showReport(QString());  // rows in memory, at least one
    } else if (!report.isEmpty()) {
        showReport(report);
    } else {
        messageService()->ShowInfo(adjust ? tr(u"没有需要反过账的调整期凭证!") : tr(u"没有本期已过账的凭证!"));
    }
    closeResult();

    // 12. The lock goes only after the dialog or the message has been closed.
    view.runWork([&] { releaseLock(lngTask); });
}

}  // namespace

const std::shared_ptr<host::MessageService>& messageService() {
    std::shared_ptr<host::MessageService>& service = heldMessageService();
    if (!service) service = host::newMessageService();
    return service;
}

void ResetForTesting() { heldMessageService().reset(); }

void RunUnpostAll(bool m_bAdjustVoucher, UnpostRunView& view) {
    int32_t lngTask = 0;
    std::shared_ptr<host::ValueDictionary> groupNames;
    std::shared_ptr<host::ValueDictionary> filter;

    host::Failure failure;
    try {
        run(m_bAdjustVoucher, view, lngTask, groupNames, filter);
        return;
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
    host::setCurrentFailure(failure);
    std::exception_ptr notShown;
    try {
        messageService()->ShowError(failure, {});
    } catch (...) {
        notShown = std::current_exception();
    }
    // On the thread that took it (a server lock lives in a session of that thread).
    if (lngTask != 0) view.runWork([&] { releaseLock(lngTask); });
    if (notShown) std::rethrow_exception(notShown);
}

}  // namespace unpost
