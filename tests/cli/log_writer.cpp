// Another session writing the operation log while a test clears it: inserts
// one entry at a time, each committed on its own, stamped inside the day the
// test clears and described "writer-N", until its standard input ends. It
// says "started" after its first entry and the number of entries at the end.
// The connection string comes in GLTOOL_WRITER_CS (never in the arguments).

#include "host/database.h"
#include "host/failure.h"

#include <QCoreApplication>
#include <QSqlError>
#include <QSqlQuery>

#include <poll.h>
#include <unistd.h>
#include <cstdio>

namespace {
bool inputEnded() {
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::read(0, &c, 1) <= 0;
}
}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    try {
        auto c = host::Connection::open(qEnvironmentVariable("GLTOOL_WRITER_CS"));
        QSqlQuery q(c->database());
        if (!q.prepare(QStringLiteral("INSERT INTO t_log (FDate, FUserID, FFunctionID, FDescription, FMachineName) "
                                      "VALUES (?, 9, 'writer', ?, 'writer')")))
            return 2;
        int n = 0;
        while (!inputEnded()) {
            q.addBindValue(QDateTime(QDate(2026, 3, 10), QTime(12, 0).addMSecs(n)));
            q.addBindValue(QStringLiteral("writer-%1").arg(n));
            if (!q.exec()) {
                std::fprintf(stderr, "%s\n", qPrintable(q.lastError().text()));
                return 1;
            }
            if (++n == 1) {
                std::printf("started\n");
                std::fflush(stdout);
            }
        }
        std::printf("%d\n", n);
        return 0;
    } catch (const host::Error& e) {
        std::fprintf(stderr, "error %d: %s\n", e.failure().number, qPrintable(e.failure().description));
        return 1;
    }
}
