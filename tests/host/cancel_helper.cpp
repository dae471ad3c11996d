// Writes a row of table t in the SQLite file FILE inside a transaction, cancels
// the process's work (as an interrupt does) while no statement runs, then
// commits, and says what the commit did: "committed", or "commit: error N".

#include "host/database.h"
#include "host/failure.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    try {
        const host::ConnectionRef c =
            host::Connection::open(QStringLiteral("Provider=SQLite;Data Source=") + QString::fromLocal8Bit(argv[1]));
        c->beginTransaction();
        c->execute(QStringLiteral("INSERT INTO t VALUES (1)"));
        host::inflight::cancelAll();
        try {
            c->commit();
            std::puts("committed");
        } catch (const host::Error& e) {
            std::printf("commit: error %d\n", e.number());
        }
    } catch (const host::Error& e) {
        std::fprintf(stderr, "error %d: %s\n", e.number(), qPrintable(e.description()));
        return 1;
    }
    return 0;
}
