#include "cli/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cli::output {

namespace {

// The state of the process's one standard output.
struct State {
    std::optional<Problem> first;  // the first failure of a write
    bool done = false;
};
State& state() {
    static State s;
    return s;
}

Problem problemOf(int error) {
    Problem p;
    switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG: p.number = 61; break;
    case EIO: p.number = 57; break;
    default: p.number = 75; break;
    }
    p.reason = QString::fromLocal8Bit(std::strerror(error));
    return p;
}

void keep(int error) {
    if (!state().first) state().first = problemOf(error ? error : EIO);
}

}  // namespace

void write(const QByteArray& bytes) {
    errno = 0;
    const size_t n = std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    if (n != size_t(bytes.size()) || std::fflush(stdout) != 0) keep(errno);
}

std::optional<Problem> probe(int64_t room) {
    std::fflush(stdout);
    const int fd = ::fileno(stdout);
    if (::write(fd, "", 0) < 0) return problemOf(errno);
    struct stat st {};
    if (room <= 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // Room at the end of the file, where output goes (O_APPEND or not), the
    // file's size kept: later writes use what was reserved.
    const off_t at = std::max<off_t>(::lseek(fd, 0, SEEK_CUR), st.st_size);
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, at, off_t(room)) != 0) {
        const int error = errno;
        if (error == ENOSPC || error == EDQUOT || error == EFBIG || error == EIO) return problemOf(error);
        // A file system that cannot reserve room says nothing about its space.
    }
    return std::nullopt;
}

std::optional<Problem> finish() {
    errno = 0;
    if (std::fflush(stdout) != 0) keep(errno);
    if (std::ferror(stdout) && !state().first) {
        // A write of someone else failed: ask the descriptor why.
        if (const auto p = probe(1))
            state().first = p;
        else
            keep(EIO);
    }
    return state().first;
}

QString problemLine(const Problem& problem, bool jobDone) {
    return jobDone ? QStringLiteral("error %1: the job was done; its output could not be written: %2\n")
                         .arg(problem.number)
                         .arg(problem.reason)
                   : QStringLiteral("error %1: the output could not be written: %2\n")
                         .arg(problem.number)
                         .arg(problem.reason);
}

void markJobDone() { state().done = true; }
bool jobDone() { return state().done; }

}  // namespace cli::output
