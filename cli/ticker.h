#pragma once
// A line on a terminal that shows a long step is still working and how long it
// has taken: "<caption> 12.3 s", rewritten in place a few times a second by a
// thread of its own (the work itself runs on the main thread and does not
// yield). Writes nothing when the stream is no terminal.

#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace cli {

class ElapsedTicker {
public:
    // `stream` is written to only when `enabled`; pass isTerminal(stream).
    explicit ElapsedTicker(std::FILE* stream, bool enabled);
    ~ElapsedTicker();  // stops
    ElapsedTicker(const ElapsedTicker&) = delete;
    ElapsedTicker& operator=(const ElapsedTicker&) = delete;

    // Starts the line with `caption` (or changes the caption of a running line).
    void start(const QString& caption);
    // Ends the line with the time taken and a line break; nothing when not started.
    void stop();
    bool running() const;

    static bool isTerminal(std::FILE* stream);

private:
    void loop();
    void draw(bool final);

    std::FILE* stream_;
    bool enabled_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    bool running_ = false;
    QByteArray caption_;
    std::chrono::steady_clock::time_point started_;
    int lastWidth_ = 0;
};

}  // namespace cli
