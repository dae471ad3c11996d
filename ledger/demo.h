#pragma once
// The demo company: a complete, invariant-true ledger generated from a seed.

#include "host/database.h"

#include <QDate>
#include <QString>
#include <cstdint>

namespace ledger {

struct DemoOptions {
    int vouchers = 2000;
    uint64_t seed = 1;
    int year = 0;    // 0: this year
    int period = 0;  // 0: this month
    QString adminUser = QStringLiteral("administrator");
    int logEntries = 2000;  // rows of the operation log, over the 90 days before `today`
    QDate today;            // invalid: today
};

// What was generated, for callers that report it.
struct DemoSummary {
    int year = 0;
    int period = 0;
    int vouchers = 0;
    int currentPosted = 0;      // posted vouchers of the current period (adjust 0)
    int currentWrittenOff = 0;  // of those, with an entry taken into write-off processing
    int adjustPosted = 0;       // posted adjusting-period vouchers of the current year
    int adjustWrittenOff = 0;
    int logEntries = 0;
};

// Creates a new SQLite company file at `path` (mode 0600). Refuses a path that
// exists already; on any failure the half-made file is removed.
DemoSummary createDemoCompany(const QString& path, const DemoOptions& options = {});

// Creates the schema and the demo data on an open, empty database, in one
// transaction (PostgreSQL, or an SQLite file the caller made).
DemoSummary fillDemoCompany(host::Connection& connection, const DemoOptions& options = {});

// The same on a database that must hold no table of a company: one that does
// is refused with a clear failure and left as it is.
DemoSummary fillEmptyDatabase(host::Connection& connection, const DemoOptions& options = {});

}  // namespace ledger
