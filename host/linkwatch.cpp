// The watch of the server links: a connection to a server that hears
// nothing for long while it waits for an answer is looked at from a session
// of the watch's own, and given up when the server cannot be reached or no
// longer works on its statement.

#include "host/connection_impl.h"
#include "host/sidesession.h"

#include <QByteArray>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace host::client {

// The socket descriptors of the process.
std::set<int> socketDescriptors() {
    std::set<int> out;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            char* end = nullptr;
            const long fd = std::strtol(e->d_name, &end, 10);
            if (end == e->d_name || *end != '\0') continue;
            char target[64] = {};
            const QByteArray path = QByteArray("/proc/self/fd/") + e->d_name;
            const ssize_t n = ::readlink(path.constData(), target, sizeof target - 1);
            if (n > 0 && std::strncmp(target, "socket:", 7) == 0) out.insert(int(fd));
        }
        ::closedir(d);
    }
    return out;
}

bool isTcp(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
    int type = 0;
    socklen_t tl = sizeof type;
    return (a.ss_family == AF_INET || a.ss_family == AF_INET6) &&
           ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) == 0 && type == SOCK_STREAM;
}

namespace {

// How long a TCP connection has received nothing, in milliseconds, and
// whether it sent something after it last received; false when unknown.
bool quietFor(int fd, qint64* quietMs, bool* askedSince) {
    tcp_info ti{};
    socklen_t len = sizeof ti;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return false;
    *quietMs = qint64(ti.tcpi_last_data_recv);
    *askedSince = ti.tcpi_last_data_sent < ti.tcpi_last_data_recv;
    return true;
}

// A link the watch looks at: nothing received for `halfMs`, while the
// connection has work in flight or has asked something since.
bool overdue(const Connection::Impl& c, qint64 halfMs) {
    qint64 quiet = 0;
    bool asked = false;
    return quietFor(c.socket, &quiet, &asked) && quiet >= halfMs && (asked || hasWork(c));
}

// Runs `sql` over a session of its own, opened for it on a thread of its own:
// false when the session could not be opened, the statement failed, or no
// answer came within `boundMs`. A probe can then never hang the watch, even
// on the same stalled path as the link it looks at; a thread that got no
// answer is left to end by itself (its session's own time-outs end it, or
// the process does).
bool askAside(const QString& odbc, const QString& sql, int seconds, qint64 boundMs, QStringList* rows) {
    struct Answer {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        bool ok = false;
        QStringList rows;
    };
    auto answer = std::make_shared<Answer>();
    std::thread([answer, odbc, sql, seconds] {
        SideSession side;
        QStringList got;
        const bool ok = side.open(odbc, seconds) && side.query(sql, &got, seconds);
        side.close();
        std::lock_guard lock(answer->m);
        answer->ok = ok;
        answer->rows = got;
        answer->done = true;
        answer->cv.notify_all();
    }).detach();
    std::unique_lock lock(answer->m);
    if (!answer->cv.wait_for(lock, std::chrono::milliseconds(boundMs), [&] { return answer->done; })) return false;
    if (rows) *rows = answer->rows;
    return answer->ok;
}

// The watch of the server links. A server connection that has heard
// nothing from the server for half the silence bound while it has work in
// flight, or has asked something, is looked at over a session of the watch's own: when the server works on its
// statement (state 'active', not waiting to send to the client), it waits on; when the server has been waiting to
// send for the whole bound while nothing arrives here, the link is stalled on the way and dead; when the server cannot
// be reached, or has been idle for that long (its answer was lost on the way), or the session is gone, the link is
// dead: the server ends the session (its transaction rolls back) when it can be reached, and the connection's socket is
// shut, so the waiting call fails at once instead of waiting for ever.
void watchLinks() {
    using namespace std::chrono;
    for (;;) {
        std::this_thread::sleep_for(milliseconds(500));
        const int silence = linkSilenceSeconds();
        const qint64 halfMs = qint64(silence) * 500;
        struct Look {
            Connection::Impl* c;
            int pid;
            int fd;
            QString odbc;
            const Dialect* dialect;
        };
        std::vector<Look> looks;
        const auto now = steady_clock::now();
        {
            Registry& r = registry();
            std::lock_guard lock(r.mutex);
            for (Connection::Impl* c : r.live) {
                if (c->dead || c->socket < 0 || c->serverPid <= 0 || c->dialect->probeSession(0, 0).isEmpty()) continue;
                if (now - c->probed < milliseconds(halfMs / 2)) continue;
                if (!overdue(*c, halfMs)) continue;
                c->probed = now;
                looks.push_back({c, c->serverPid, c->socket, c->odbc, c->dialect});
            }
        }
        // Connecting, logging in and answering each have their bound; a probe
        // without an answer within them finds the link dead.
        const int probeSeconds = std::clamp(silence / 4, 1, 15);
        const qint64 probeBoundMs = qint64(probeSeconds) * 2000 + 1000;
        for (const Look& l : looks) {
            bool alive = false;
            bool reached = false;
            bool waitsOnClient = false;
            QStringList rows;
            if (askAside(l.odbc, l.dialect->probeSession(l.pid, silence / 2), probeSeconds, probeBoundMs, &rows)) {
                reached = true;
                const QString answer = rows.isEmpty() ? QString() : rows.first();
                alive = answer == QLatin1String("alive");
                waitsOnClient = answer == QLatin1String("client");
            }
            if (alive) continue;
            Registry& r = registry();
            if (waitsOnClient) {
                // The server waits to send while nothing arrives here: the
                // link is stalled on the way. Given up once that has lasted
                // the whole bound.
                std::lock_guard lock(r.mutex);
                if (!r.live.count(l.c) || l.c->socket != l.fd || !overdue(*l.c, qint64(silence) * 1000)) continue;
            }
            if (reached) askAside(l.odbc, l.dialect->endSession(l.pid), 5, 11000, nullptr);
            std::lock_guard lock(r.mutex);
            if (!r.live.count(l.c) || l.c->socket != l.fd) continue;  // closed meanwhile
            if (!overdue(*l.c, halfMs)) continue;                     // the answer came after all
            l.c->dead = true;
            r.linkLost = true;
            ::shutdown(l.fd, SHUT_RDWR);
        }
    }
}

}  // namespace

void startWatch() {
    std::call_once(registry().watchStarted, [] { std::thread(watchLinks).detach(); });
}

}  // namespace host::client
