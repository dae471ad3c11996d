/*
 * Turns SIGINT and SIGTERM into an orderly end of the process. A signal's number travels from the
 * handler through a pipe to a reader thread, which records the first one and starts a thread that
 * cancels the work, waits, and ends the process with a line chosen from the commit counts. install
 * has to run first: it fills in the shared settings before the handlers can fire.
 */
#include "host/interrupt.h"

#include "host/database.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <unistd.h>
#include <csignal>

namespace host::interrupt {

namespace {

// Set once, from 0 to the first signal, by the reader thread and not by the handler.
std::atomic<int> g_signal{0};
int g_pipe[2] = {-1, -1};
QByteArray* g_program = nullptr;  // lives as long as the process
int g_grace = 10;
Between g_between = Between::AfterJob;

extern "C" void onSignal(int sig) {
    // The write below may change errno, and the interrupted code may be about to read its own.
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    if (g_pipe[1] >= 0) {
        const ssize_t n = ::write(g_pipe[1], &b, 1);
        (void)n;
    }
    errno = saved;
}

const char* nameOf(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "a signal"; }

[[noreturn]] void end(int sig, const QByteArray& what) {
    const QByteArray line =
        *g_program + ": interrupted by " + nameOf(sig) + (what.isEmpty() ? QByteArray() : ": " + what) + "\n";
    // No stdio here: the job's thread may hold a stream's lock, blocked on a full pipe.
    const ssize_t n = ::write(STDERR_FILENO, line.constData(), size_t(line.size()));
    (void)n;
    ::_exit(128 + sig);
}

void settle(int sig) {
    using namespace std::chrono;
    // Both are read before the cancel, which changes what busy() reports; the choice of the final
    // line compares against them.
    const bool workAtSignal = inflight::busy();
    const qint64 committedBefore = inflight::committedWrites();
    inflight::cancelAll();
    const auto deadline = steady_clock::now() + seconds(g_grace);
    auto nextCancel = steady_clock::now() + milliseconds(200);
    while (inflight::busy() && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(10));
        if (steady_clock::now() >= nextCancel) {
            inflight::cancelAll();
            nextCancel = steady_clock::now() + milliseconds(200);
        }
    }
    const qint64 committed = inflight::committedWrites();
    // An idle window: no job to speak of.
    if (g_between == Between::Quiet && !workAtSignal && !inflight::busy() && committed == committedBefore)
        end(sig, QByteArray());
    if (inflight::busy()) {
        const bool inCommit = inflight::committing();
        inflight::terminateAll();
        end(sig, inCommit ? QByteArrayLiteral("a commit was in flight and the server did not answer; the job may "
                                              "have been done")
                          : QByteArray("the server did not confirm the rollback within " + QByteArray::number(g_grace) +
                                       " s; nothing more was committed, and the server rolls back the open "
                                       "transaction when its session ends"));
    }
    if (committed == 0) end(sig, "nothing was changed");
    // The count covers the whole process. With 2 before the signal and 3 now, a commit got through
    // and the job counts as done; with 2 and 2 and work at the signal, that work was rolled back.
    if (committed > committedBefore || !workAtSignal)
        end(sig, "the job was done before the interrupt; its changes are committed");
    end(sig, "the work in flight was rolled back; what was committed before it stays");
}

void readSignals() {
    for (;;) {
        unsigned char b = 0;
        const ssize_t n = ::read(g_pipe[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        const int sig = b;
        int expected = 0;
        // The exchange succeeds only while g_signal is 0, so SIGINT followed by SIGTERM still ends
        // with 130.
        if (!g_signal.compare_exchange_strong(expected, sig)) {
            // A second signal: at once.
            inflight::cancelAll();
            end(g_signal.load(), "stopped at once by a second signal; nothing more was committed");
        }
        // On a thread of its own, so this loop stays free to read a second signal during the grace
        // time.
        std::thread(settle, sig).detach();
    }
}

}  // namespace

void install(const QString& program, int graceSeconds, Between between) {
    // A call after a successful one changes nothing; when no pipe can be made, the signals keep
    // the disposition they had.
    if (g_pipe[0] >= 0) return;
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
    ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
    g_program = new QByteArray(program.toUtf8());
    g_grace = graceSeconds;
    g_between = between;
    std::thread(readSignals).detach();
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int received() { return g_signal; }

void holdIfInterrupted() {
    if (!g_signal) return;
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace host::interrupt
