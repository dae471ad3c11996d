/*
 * Keeps one terminal line up to date from a second thread while the caller works. The caption,
 * start time, line width and running flag are shared by both threads and guarded by mutex_, which
 * also keeps two draws from mixing.
 */
#include "cli/ticker.h"

#include <unistd.h>

namespace cli {

ElapsedTicker::ElapsedTicker(std::FILE* stream, bool enabled) : stream_(stream), enabled_(enabled) {}

ElapsedTicker::~ElapsedTicker() { stop(); }

bool ElapsedTicker::isTerminal(std::FILE* stream) { return stream && ::isatty(::fileno(stream)) == 1; }

bool ElapsedTicker::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void ElapsedTicker::start(const QString& caption) {
    if (!enabled_) return;
    std::unique_lock lock(mutex_);
    caption_ = caption.toUtf8();
    if (running_) {
        // started_ stays as it was, so the time counts on under the new caption.
        draw(false);
        return;
    }
    running_ = true;
    started_ = std::chrono::steady_clock::now();
    draw(false);
    lock.unlock();
    thread_ = std::thread([this] { loop(); });
}

void ElapsedTicker::stop() {
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        // Cleared under the same lock as the last draw, so the thread cannot draw again after the
        // line break.
        running_ = false;
        draw(true);
    }
    wake_.notify_all();
    // Joined with the mutex released: loop() must take it again to leave its wait.
    if (thread_.joinable()) thread_.join();
}

void ElapsedTicker::loop() {
    std::unique_lock lock(mutex_);
    while (running_) {
        wake_.wait_for(lock, std::chrono::milliseconds(200));
        if (running_) draw(false);
    }
}

// Called with the mutex held.
void ElapsedTicker::draw(bool final) {
    using namespace std::chrono;
    const double seconds = duration<double>(steady_clock::now() - started_).count();
    QByteArray line = caption_ + ' ' + QByteArray::number(seconds, 'f', 1) + " s";
    const int width = int(QString::fromUtf8(line).size());
    QByteArray out = "\r" + line;
    // Spaces cover the rest of a longer line: "Sum 10.0 s" (10) after "Reading 9.9 s" (13) gets
    // three.
    if (width < lastWidth_) out += QByteArray(lastWidth_ - width, ' ');
    lastWidth_ = width;
    if (final) out += '\n';
    std::fwrite(out.constData(), 1, size_t(out.size()), stream_);
    std::fflush(stream_);
}

}  // namespace cli
