#pragma once
// A worker thread for work that may wait long (database statements, locks,
// a busy server): the calling thread hands it one piece of work at a time and
// waits for it in a local event loop that takes no user input. So the caller's
// windows keep painting and their timers (an animation) keep running, while no
// click or key can start anything.
//
// Whatever the work creates on the worker thread (connections above all) must
// be used and released there: hand every step that uses such an object to the
// same WorkerThread, and let the last one release it.

#include <QObject>
#include <QThread>
#include <functional>
#include <optional>
#include <type_traits>

namespace host {

class WorkerThread {
public:
    WorkerThread();
    // Ends the thread once the work handed to it has finished.
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Runs `work` on the worker thread and returns when it has finished. The
    // calling thread processes its events meanwhile, user input excepted
    // (input stays queued until the work is done). A failure (any exception)
    // that leaves `work` is raised again here, as it was.
    void run(const std::function<void()>& work);

    // The same, for work with a result.
    template <class F>
    auto call(F&& work) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            run(std::function<void()>(std::forward<F>(work)));
        } else {
            std::optional<R> result;
            run([&] { result.emplace(work()); });
            return std::move(*result);
        }
    }

    // The worker's thread, for tests and for checks of where code runs.
    const QThread* thread() const { return &thread_; }

private:
    QThread thread_;
    QObject* context_;  // lives on the worker thread; the work is queued to it
};

}  // namespace host
