#pragma once
// Texts cut to fit a database column.

#include "host/database.h"

#include <QString>

namespace host {

// `text` cut to fit a VARCHAR(`length`) column of `backend`: at most `length`
// characters (code points) on PostgreSQL and SQLite, at most `length` bytes of
// UTF-8 on SQL Server (whose varchar counts bytes) and on any other ODBC
// database. The cut falls between characters, never inside a surrogate pair,
// and an unpaired surrogate becomes U+FFFD, so what is stored is valid UTF-8.
QString fitColumn(const QString& text, qsizetype length, Backend backend);

}  // namespace host
