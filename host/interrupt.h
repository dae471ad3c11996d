#pragma once
// Interrupts of the process (SIGINT, SIGTERM, Ctrl-C): the work in flight is
// cancelled and rolled back before the process ends.
//
// The signal handler only writes the signal's number to a pipe. A thread of
// this layer reads it and
//   1. cancels the work in flight on every connection (inflight::cancelAll),
//      again every 200 ms while work is in flight, so nothing commits after the
//      signal and the server works on nothing that was cancelled;
//   2. waits until no connection has work in flight (rolled back, or never
//      begun), for at most the grace time; after that it ends the server
//      sessions that are still busy;
//   3. writes one line to standard error: "<program>: interrupted by SIGINT:
//      nothing was changed", or that the job was done before the interrupt
//      when it had already committed;
//   4. ends the process with 128 + the signal's number (130, 143).
// A second signal ends the process at once, with the same line.

#include <QString>

namespace host::interrupt {

// What a signal that finds no work in flight says. A program that does one
// job and ends (AfterJob) may be past its job's commit: the line says the job
// was done. A window that waits between the user's jobs (Quiet) is idle then:
// the line names the signal alone ("<program>: interrupted by SIGTERM").
enum class Between { AfterJob, Quiet };

// Installs the handlers of SIGINT and SIGTERM; `program` starts the line.
void install(const QString& program, int graceSeconds = 10, Between between = Between::AfterJob);
// The signal that arrived (0: none).
int received();
// Blocks for ever when a signal has arrived (the interrupt's thread ends the
// process); returns at once otherwise. For the end of a job, so its own
// messages do not mix with the interrupt's line.
void holdIfInterrupted();

}  // namespace host::interrupt
