#pragma once
// The network function lock: one holder per task id at a time, across
// processes and machines sharing one company database. A holder that dies does
// not shut others out: on SQLite an operating-system lock dropped with the
// process; on PostgreSQL a session advisory lock; on SQL Server an application
// lock owned by the session.

#include <QString>
#include <cstdint>
#include <memory>

namespace ledger {

class TaskLock {
public:
    explicit TaskLock(const QString& connectionString);
    ~TaskLock();  // releases whatever this object still holds
    TaskLock(const TaskLock&) = delete;
    TaskLock& operator=(const TaskLock&) = delete;

    // 0 when another holder has the task; otherwise a handle of 1 or more.
    int32_t acquire(const QString& taskId, const QString& machine, int32_t year, int32_t period);
    // True when `handle` was held here and is now released.
    bool release(int32_t handle);

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

}  // namespace ledger
