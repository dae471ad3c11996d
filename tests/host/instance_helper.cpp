// Takes the single-instance lock NAME and says what it found: "holding" (it
// has the lock and keeps it until standard input closes or it is killed) or
// "other" (another instance holds it; it ends at once).

#include "host/process.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s NAME\n", argv[0]);
        return 2;
    }
    const host::process::SingleInstance instance(QString::fromLocal8Bit(argv[1]));
    if (instance.anotherIsRunning()) {
        std::puts("other");
        return 0;
    }
    std::puts("holding");
    std::fflush(stdout);
    while (std::getchar() != EOF) {}
    return 0;
}
