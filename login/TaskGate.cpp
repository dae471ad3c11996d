/*
 * Takes and gives back a task lock by calling methods of the published login object by name.
 * BeginExclusiveTask returns a taskexec result of 1 or more as the handle and raises a failure for
 * anything lower. The caller keeps that handle and later hands it to CommitExclusiveTask, which
 * sets it to 0 on release; nothing is stored here between the two calls.
 */
#include "login/TaskGate.h"

#include "host/failure.h"
#include "host/object.h"
#include "host/process.h"
#include "language/mdlLanguage.h"
#include "login/MMTS.h"

namespace TaskGate {

QString GetMachineName() { return host::process::computerName(); }

int32_t BeginExclusiveTask(int32_t lngCode, const QString& strTaskId, int32_t lngYear, int32_t lngPeriod,
                           std::optional<host::Variant> varExtra) {
    using host::Arg;
    const host::ObjectRef login = MMTS::GetLoginObject();

    // The component may write into the by-reference arguments; they refer to
    // these copies, so the writes are dropped.
    host::Variant code = lngCode;
    host::Variant taskId = strTaskId;
    host::Variant year = lngYear;
    host::Variant period = lngPeriod;
    // Declared outside the if below because args refers to it until the call is made.
    host::Variant extra;
    host::Args args{Arg::byRef(code),       Arg::byRef(taskId), Arg::byVal(GetMachineName()),
                    Arg::byVal(int16_t(3)), Arg::byRef(year),   Arg::byRef(period)};
    if (varExtra) {
        extra = *varExtra;
        args.push_back(Arg::byRef(extra));
    }

    const int32_t handle = host::call(login, QStringLiteral("taskexec"), std::move(args)).toInt32();
    if (handle < 1)
        host::raise(RefusedNumber, QStringLiteral("TaskGate.Request"),
                    mdlLanguage::TranslateText(QStringLiteral("当前使用的功能与其他用户有冲突,目前无法使用!")));
    return handle;
}

bool CommitExclusiveTask(int32_t& lngTask) {
    if (lngTask == 0) return false;
    const host::ObjectRef login = MMTS::GetLoginObject();

    // Passed by reference: a value the component writes back reaches the caller.
    host::Variant task = lngTask;
    const host::Variant result = host::call(login, QStringLiteral("CommitTask"), {host::Arg::byRef(task)});
    // The caller's handle changes only if the component wrote back a different value. A successful
    // release then overrides that with 0, so a written-back handle survives only when the result
    // is false.
    if (!(task == host::Variant(lngTask))) lngTask = task.toInt32();
    const bool released = result.toBool();
    if (released) lngTask = 0;
    return released;
}

}  // namespace TaskGate
