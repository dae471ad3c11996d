#pragma once
// The backend as a data row, as Qt's own SQL tests do it: a test function that
// runs on every backend adds the rows of the backends that run here, and reads
// its row's backend with GL_FETCH_BACKEND(name).
//
// GLTOOL_TEST_BACKENDS lists the backends that run ("sqlite", "postgresql",
// separated by commas; every one when it is unset). CMake registers such a
// program twice (gl_add_test's SERVER_TEST): the sqlite rows under the
// program's own label, the postgresql rows under `server`. A postgresql row
// skips when no server is there. A function about one backend only starts with
// GL_REQUIRE_BACKEND(b), so it runs in that backend's registration alone.

#include "tests/support/pgtest.h"

#include <QStringList>
#include <QtTest>

namespace testbackends {

inline const QString kSqlite = QStringLiteral("sqlite");
inline const QString kPostgresql = QStringLiteral("postgresql");

// Whether the rows of `backend` run here.
inline bool runs(const QString& backend) {
    const QString only = qEnvironmentVariable("GLTOOL_TEST_BACKENDS");
    return only.isEmpty() || only.split(QLatin1Char(',')).contains(backend);
}

// The backends whose rows run here, SQLite first.
inline QStringList here() {
    QStringList out;
    for (const QString& b : {kSqlite, kPostgresql})
        if (runs(b)) out << b;
    return out;
}

// The "backend" column alone, one row per backend that runs (tagged by it).
inline void addRows() {
    QTest::addColumn<QString>("backend");
    for (const QString& b : here()) QTest::newRow(qPrintable(b)) << b;
}

// The "backend" column, to go first in a table of the test's own columns.
inline void addColumn() { QTest::addColumn<QString>("backend"); }

// A row of such a table on `backend`, tagged "backend: tag", its backend given.
inline QTestData& newRow(const QString& backend, const QString& tag) {
    return QTest::newRow(qPrintable(backend + QStringLiteral(": ") + tag)) << backend;
}

// The backend of the current row, read from its tag (so init() can see it
// too); empty for a function without backend rows.
inline QString current() {
    const QString tag = QString::fromUtf8(QTest::currentDataTag());
    for (const QString& b : {kSqlite, kPostgresql})
        if (tag == b || tag.startsWith(b + QStringLiteral(": "))) return b;
    return QString();
}

}  // namespace testbackends

// The current row's backend into `name`; a postgresql row skips without a server.
#define GL_FETCH_BACKEND(name)                                       \
    QFETCH(QString, name);                                           \
    if ((name) == testbackends::kPostgresql && !pgtest::available()) \
        QSKIP("no PostgreSQL test server (GLTOOL_TEST_PG_ADMIN)");

// In init(): the current row's backend into `name` (SQLite for a function
// without backend rows); a postgresql row skips without a server.
#define GL_INIT_BACKEND(name)                                                                                 \
    const QString name = testbackends::current().isEmpty() ? testbackends::kSqlite : testbackends::current(); \
    if ((name) == testbackends::kPostgresql && !pgtest::available())                                          \
        QSKIP("no PostgreSQL test server (GLTOOL_TEST_PG_ADMIN)");

// A function about one backend only: skips where that backend's rows do not
// run, and, for PostgreSQL, without a server.
#define GL_REQUIRE_BACKEND(backend)                                                               \
    if (!testbackends::runs(backend)) QSKIP("about another backend than the ones that run here"); \
    if ((backend) == testbackends::kPostgresql && !pgtest::available())                           \
        QSKIP("no PostgreSQL test server (GLTOOL_TEST_PG_ADMIN)");
