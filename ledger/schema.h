#pragma once
// The company database: its tables (created on SQLite and PostgreSQL) and the
// check of the ledger's invariant.
//
// Invariant: for every (account, year, period, adjust flag) that has entries of
// posted vouchers there is exactly one t_Balance row, and it holds the sums of
// those entries (debits, credits, in cents); t_Balance has no other rows.

#include "host/database.h"

#include <QString>
#include <QStringList>
#include <cstdint>

namespace ledger {

// Creates every table and index of a company on an empty database. SQLite
// files are switched to WAL.
void createSchema(host::Connection& connection);

// The violations of the invariant, one readable line each; empty when it holds.
QStringList checkInvariant(host::Connection& connection);

// The connection string of an SQLite company file.
QString sqliteConnectionString(const QString& path);

// Writes one row of the operation log (t_log), stamped with this moment, its
// description cut to its column; raises its failure under `source`.
void writeLogRow(host::Connection& connection, int32_t userId, const QString& function, const QString& description,
                 const QString& machine, const QString& source);

// Runs one statement on the connection's database; raises its failure.
void execSql(host::Connection& connection, const QString& sql, const QString& source);

}  // namespace ledger
