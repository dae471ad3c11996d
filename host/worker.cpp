#include "host/worker.h"

#include "host/connectionpool.h"

#include <QEventLoop>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace host {

namespace {
struct Outcome {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::exception_ptr failure;
};
}  // namespace

WorkerThread::WorkerThread() : context_(new QObject) {
    thread_.setObjectName(QStringLiteral("gltool-worker"));
    context_->moveToThread(&thread_);
    // The thread's pooled connections are closed on the thread as it ends:
    // wait() returns before a thread's thread-local objects go, and a
    // connection closed after that could outlive the database client (at the
    // program's exit) or still be writing its file when the caller goes on.
    // finished is sent from the thread itself, before wait() returns.
    QObject::connect(
        &thread_, &QThread::finished, context_,
        [] {
            try {
                closeIdleConnections();
            } catch (...) {}
        },
        Qt::DirectConnection);
    QObject::connect(&thread_, &QThread::finished, context_, &QObject::deleteLater);
    thread_.start();
}

WorkerThread::~WorkerThread() {
    thread_.quit();
    thread_.wait();
}

void WorkerThread::run(const std::function<void()>& work) {
    if (QThread::currentThread() == &thread_) {  // already there: nothing to hand over
        work();
        return;
    }
    const auto outcome = std::make_shared<Outcome>();
    QEventLoop loop;
    QMetaObject::invokeMethod(
        context_,
        [outcome, &work, &loop] {
            std::exception_ptr failure;
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
            // Queued, so it arrives inside exec() even when the work was done
            // before exec() began; posted before `done` is set, so the loop
            // still exists (a loop that goes takes its posted events along).
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
            const std::lock_guard<std::mutex> lock(outcome->mutex);
            outcome->failure = failure;
            outcome->done = true;
            outcome->finished.notify_all();
        },
        Qt::QueuedConnection);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    // Normally done already. When the program's exit ended the loop early, the
    // work still owns what it uses: wait for it all the same.
    std::unique_lock<std::mutex> lock(outcome->mutex);
    outcome->finished.wait(lock, [&] { return outcome->done; });
    if (outcome->failure) std::rethrow_exception(outcome->failure);
}

}  // namespace host
