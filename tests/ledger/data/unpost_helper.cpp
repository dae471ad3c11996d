// Runs one de-posting on an SQLite company, for the tests of runs at once.
//   ledger_unpost_helper COMPANY
// Waits for a line on standard input (so that several start together), then
// prints "done N kept M" or "error NUMBER".

#include "host/database.h"
#include "host/failure.h"
#include "ledger/schema.h"
#include "ledger/voucherupdate.h"

#include <QCoreApplication>

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) return 2;
    try {
        auto c = host::Connection::open(ledger::sqliteConnectionString(QString::fromLocal8Bit(argv[1])));
        std::printf("ready\n");
        std::fflush(stdout);
        std::string line;
        std::getline(std::cin, line);
        ledger::UnpostRequest r;
        r.userId = 1;
        r.machine = QStringLiteral("HELPER");
        const auto rows = ledger::unpostByFilter(*c, r);
        int done = 0, kept = 0;
        if (rows->recordCount() > 0) rows->moveFirst();
        while (!rows->eof()) {
            (rows->intValue(1) == ledger::kUnpostDone ? done : kept) += 1;
            rows->moveNext();
        }
        std::printf("done %d kept %d\n", done, kept);
    } catch (const host::Error& e) {
        std::printf("error %d %s\n", e.number(), qPrintable(e.description()));
        return 1;
    }
    return 0;
}
