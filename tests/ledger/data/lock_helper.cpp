// Holds a function lock for the lock tests, in a process of its own.
//   ledger_lock_helper CONNECTION TASKID
// Prints "granted N" or "refused", then waits: a line "release" releases and
// prints "released 1|0"; end of input ends the process (the lock with it).

#include "host/failure.h"
#include "ledger/tasklock.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) return 2;
    try {
        ledger::TaskLock lock(QString::fromLocal8Bit(argv[1]));
        const int32_t h = lock.acquire(QString::fromLocal8Bit(argv[2]), QStringLiteral("HELPER"), 2026, 1);
        if (h > 0)
            std::printf("granted %d\n", h);
        else
            std::printf("refused\n");
        std::fflush(stdout);
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line == "release") {
                std::printf("released %d\n", lock.release(h) ? 1 : 0);
                std::fflush(stdout);
            }
        }
    } catch (const host::Error& e) {
        std::printf("error %d\n", e.number());
        return 1;
    }
    return 0;
}
