#pragma once
// gltool-cli's standard output, checked: every write, and a flush at the end.
// A command that changes the company asks first whether the output can be
// written at all, so that an output that fails before the job commits leaves
// the job undone; one that fails after the commit is reported as such.

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

namespace cli::output {

// What went wrong with standard output.
struct Problem {
    int32_t number = 0;  // 61 disk full, 57 device I/O, 75 any other failure of the file
    QString reason;      // the system's words
};

// Writes `bytes` to standard output and flushes it; a failure is kept for finish().
void write(const QByteArray& bytes);

// Output made in pieces (a document or report written as it is made):
// written whenever it has grown large, and the rest at flush().
class Pieces {
public:
    void add(const QByteArray& bytes) {
        out_ += bytes;
        if (out_.size() >= 1 << 16) flush();
    }
    Pieces& operator+=(const QByteArray& bytes) {
        add(bytes);
        return *this;
    }
    void flush() {
        if (!out_.isEmpty()) write(out_);
        out_.clear();
    }

private:
    QByteArray out_;
};

// Whether standard output can take output at all, asked before a job changes
// anything: a write of nothing (refused by a full device such as /dev/full or
// a closed descriptor) and, on a regular file, `room` bytes reserved on its
// file system (which a full file system refuses).
std::optional<Problem> probe(int64_t room = 4096);

// Flushes standard output and tells the first failure of a write since the
// program started (the ledger's console forms write there too), if any.
std::optional<Problem> finish();

// The line of standard error for `problem`: after a job was done,
// "error N: the job was done; its output could not be written: REASON".
QString problemLine(const Problem& problem, bool jobDone);

// A command marks the moment its job is committed; from then on a problem of
// the output says that the job was done.
void markJobDone();
bool jobDone();

}  // namespace cli::output
