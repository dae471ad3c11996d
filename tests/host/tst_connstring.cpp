// Connection strings: which backend each form opens, the translation of the
// SQL Server form for FreeTDS, and that failures never show a password.

#include "host/database.h"
#include "host/failure.h"
#include "host/secrets.h"

#include <QtTest>

using namespace host;

// Feeds tables of connection strings to the parser, the redaction, the item lookups and edits, and
// the password hiding. Qt Test calls each slot once for every row its _data partner adds, and the
// slot fetches the columns by name, so names and types must agree between the two. The groups
// share no state, but they test the same reading rules: a semicolon inside braces or quotes
// belongs to the value, and keys match in any letter case. The declaration here lets a Backend
// travel in a QVariant, which a test column needs.
Q_DECLARE_METATYPE(host::Backend)

class TestConnString : public QObject {
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void redact_data();
    void redact();
    void items_data();
    void items();
    void hidePasswords_data();
    void hidePasswords();
};

void TestConnString::parse_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<int>("failure");  // 0: parses
    QTest::addColumn<Backend>("backend");
    QTest::addColumn<QString>("target");       // the SQLite path or the ODBC string
    QTest::addColumn<QString>("mustContain");  // in the failure text
    QTest::addColumn<QString>("mustNotContain");

    // A row for a string that parses: failure is 0 and the texts about the error message stay
    // empty.
    auto ok = [](const char* name, const QString& in, Backend b, const QString& target) {
        QTest::newRow(name) << in << 0 << b << target << QString() << QString();
    };
    // A row for a string that must throw f. The backend and target only fill their columns, as
    // parse() compares them only when nothing was thrown.
    auto bad = [](const char* name, const QString& in, int f, const QString& contains, const QString& notContains) {
        QTest::newRow(name) << in << f << Backend::SQLite << QString() << contains << notContains;
    };

    ok("sqlite", QStringLiteral("Provider=SQLite;Data Source=/srv/ledger/company.db"), Backend::SQLite,
       QStringLiteral("/srv/ledger/company.db"));
    // Blanks around keys and values go, but the one inside "/a b/" stays.
    ok("sqlite, blanks and letter case", QStringLiteral(" provider = sqlite ; data source = /a b/公司.db ;"),
       Backend::SQLite, QStringLiteral("/a b/公司.db"));
    ok("sqlite, quoted path with ;", QStringLiteral("Provider=SQLite;Data Source=\"/x/a;b.db\""), Backend::SQLite,
       QStringLiteral("/x/a;b.db"));

    // A string with a Driver goes to ODBC unchanged; the driver's name only decides the backend.
    const QString pg = QStringLiteral("Driver=PostgreSQL Unicode;Server=db1;Port=5432;Database=ais;UID=u;PWD=p");
    ok("odbc postgresql, as it stands", pg, Backend::PostgreSQL, pg);
    ok("odbc freetds", QStringLiteral("DRIVER=FreeTDS;Server=h;Port=1433"), Backend::SqlServer,
       QStringLiteral("DRIVER=FreeTDS;Server=h;Port=1433"));
    // SQLite reached through ODBC is not Backend::SQLite, which stands for a file opened by its
    // path.
    ok("odbc sqlite3 driver", QStringLiteral("Driver=SQLite3;Database=/x.db"), Backend::OtherOdbc,
       QStringLiteral("Driver=SQLite3;Database=/x.db"));
    // A DSN does not say which driver is behind it, so no particular server is assumed.
    ok("odbc dsn", QStringLiteral("DSN=ledger;UID=sa"), Backend::OtherOdbc, QStringLiteral("DSN=ledger;UID=sa"));

    ok("sql server host,port",
       QStringLiteral("Provider=SQLOLEDB.1;Persist Security Info=True;Data Source=10.0.0.5,1500;"
                      "Initial Catalog=AIS20240101;User ID=sa;Password=s3cret"),
       Backend::SqlServer,
       QStringLiteral("Driver=FreeTDS;Server=10.0.0.5;Port=1500;Database=AIS20240101;UID=sa;PWD=s3cret;"
                      "TDS_Version=7.4;ClientCharset=UTF-8"));
    // An instance name takes the place of a port, so no Port is written, not even the default
    // 1433. Absent credentials leave no empty UID or PWD items.
    ok("sql server named instance", QStringLiteral("Provider=SQLNCLI11;Data Source=srv\\SQL2008;Initial Catalog=db"),
       Backend::SqlServer,
       QStringLiteral("Driver=FreeTDS;Server=srv\\SQL2008;Database=db;TDS_Version=7.4;ClientCharset=UTF-8"));
    ok("sql server default port", QStringLiteral("Provider=MSOLEDBSQL19;Data Source=srv;User ID=sa;Password=x"),
       Backend::SqlServer,
       QStringLiteral("Driver=FreeTDS;Server=srv;Port=1433;UID=sa;PWD=x;TDS_Version=7.4;ClientCharset=UTF-8"));
    // The quotes are taken off when the value is read, giving a;b, and braces are put on when it
    // is written, since ODBC would otherwise end the password at the semicolon.
    ok("sql server (local), password with ;",
       QStringLiteral("Provider=sqloledb;Data Source=(local);Initial Catalog=db;User ID=sa;Password=\"a;b\""),
       Backend::SqlServer,
       QStringLiteral("Driver=FreeTDS;Server=localhost;Port=1433;Database=db;UID=sa;PWD={a;b};TDS_Version=7.4;"
                      "ClientCharset=UTF-8"));

    bad("unknown provider names it, not the rest",
        QStringLiteral("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=books.mdb;Jet OLEDB:Database Password=topsecret"),
        3706, QStringLiteral("Microsoft.Jet.OLEDB.4.0"), QStringLiteral("topsecret"));
    // The quote never closes, so everything after it becomes the provider's value. The message
    // must name SQLOLEDB, yet quoting that value whole would show the password.
    bad("unclosed quote: the provider's value swallows the password",
        QStringLiteral("Provider='SQLOLEDB;Data Source=tcp:s;PWD=topsecret;Initial Catalog=d"), 3706,
        QStringLiteral("SQLOLEDB"), QStringLiteral("topsecret"));
    // Here the text after the comma is "x1;Password=topsecret", so the message may speak of the
    // port but not quote it.
    bad("sql server bad port swallowing the password",
        QStringLiteral("Provider=SQLOLEDB;Data Source='h,x1;Password=topsecret"), fail::Database,
        QStringLiteral("port"), QStringLiteral("topsecret"));
    bad("sqlite without data source", QStringLiteral("Provider=SQLite;Password=topsecret"), fail::Database,
        QStringLiteral("Data Source"), QStringLiteral("topsecret"));
    bad("sql server without data source", QStringLiteral("Provider=SQLOLEDB;User ID=sa;Password=topsecret"),
        fail::Database, QStringLiteral("Data Source"), QStringLiteral("topsecret"));
    bad("sql server bad port", QStringLiteral("Provider=SQLOLEDB;Data Source=h,x1;Password=topsecret"), fail::Database,
        QStringLiteral("port"), QStringLiteral("topsecret"));
    // Server and Database alone do not choose a backend.
    bad("no provider, driver or dsn", QStringLiteral("Server=h;Database=d;PWD=topsecret"), fail::Database,
        QStringLiteral("Provider"), QStringLiteral("topsecret"));
    bad("empty", QString(), fail::Database, QStringLiteral("Provider"), QString());
}

void TestConnString::parse() {
    QFETCH(QString, input);
    QFETCH(int, failure);
    QFETCH(Backend, backend);
    QFETCH(QString, target);
    QFETCH(QString, mustContain);
    QFETCH(QString, mustNotContain);

    try {
        const ConnectionSpec spec = parseConnectionString(input);
        // Reaching this line means nothing was thrown, so a row that expects a failure fails here.
        QCOMPARE(failure, 0);
        QCOMPARE(spec.backend, backend);
        // The backend decides which field holds the result: a path for SQLite, an ODBC string for
        // the others.
        QCOMPARE(backend == Backend::SQLite ? spec.sqlitePath : spec.odbcString, target);
    } catch (const Error& e) {
        QVERIFY2(failure != 0, qPrintable(e.description()));
        QCOMPARE(e.number(), failure);
        QVERIFY2(e.description().contains(mustContain), qPrintable(e.description()));
        // An empty text is contained in every message, so rows without a forbidden text skip this
        // check; the next line skips an empty input for the same reason.
        if (!mustNotContain.isEmpty()) QVERIFY(!e.description().contains(mustNotContain));
        if (!input.isEmpty()) QVERIFY(!e.description().contains(input));
    }
}

void TestConnString::redact_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("odbc") << QStringLiteral("Driver=PostgreSQL Unicode;UID=u;PWD=secret;Database=d")
                          << QStringLiteral("Driver=PostgreSQL Unicode;UID=u;Database=d");
    // The item goes with its key and its semicolon, and the blanks around it go too.
    QTest::newRow("ole db, blanks") << QStringLiteral("Provider=SQLOLEDB; password = secret ;User ID=sa")
                                    << QStringLiteral("Provider=SQLOLEDB;User ID=sa");
    // Cutting at the first semicolon would leave "cret}" behind, half of the password.
    QTest::newRow("braced value with ;") << QStringLiteral("pwd={se;cret};Server=h") << QStringLiteral("Server=h");
    QTest::newRow("quoted value with ;") << QStringLiteral("Password=\"se;cret\";Server=h")
                                         << QStringLiteral("Server=h");
    QTest::newRow("nothing to remove") << QStringLiteral("Provider=SQLite;Data Source=/a.db")
                                       << QStringLiteral("Provider=SQLite;Data Source=/a.db");
}

void TestConnString::redact() {
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(redactConnectionString(input), expected);
}

// The lookups and edits of items read values the way the parser does: braces
// and quotes keep a ';', and "Data Source" and "DataSource" are one key.
void TestConnString::items_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QString>("value");    // itemValue
    QTest::addColumn<QString>("with");     // withItem(..., "new")
    QTest::addColumn<QString>("without");  // withoutItems

    // The order counts: when no key is found, withItem appends the item under the first one.
    const QStringList server{QStringLiteral("Data Source"), QStringLiteral("Server")};
    QTest::newRow("plain") << QStringLiteral("Provider=SQLOLEDB;Data Source=h1;User ID=sa") << server
                           << QStringLiteral("h1") << QStringLiteral("Provider=SQLOLEDB;Data Source=new;User ID=sa")
                           << QStringLiteral("Provider=SQLOLEDB;User ID=sa");
    // The item found keeps its own spelling, "datasource", but loses the blanks around key and
    // value.
    QTest::newRow("key folded, written as it was")
        << QStringLiteral("Provider=SQLOLEDB; datasource = h1 ;User ID=sa") << server << QStringLiteral("h1")
        << QStringLiteral("Provider=SQLOLEDB;datasource=new;User ID=sa")
        << QStringLiteral("Provider=SQLOLEDB;User ID=sa");
    // The Server inside the braces is part of the password, so the lookup gives h and the edit
    // changes only the last item.
    QTest::newRow("braced value with ; is one item")
        << QStringLiteral("Driver=x;PWD={a;Server=evil};Server=h") << server << QStringLiteral("h")
        << QStringLiteral("Driver=x;PWD={a;Server=evil};Server=new") << QStringLiteral("Driver=x;PWD={a;Server=evil}");
    // Two items match: the lookup reads the first, the edit changes the first and leaves p2, and
    // the removal takes both.
    QTest::newRow("password keys") << QStringLiteral("Driver=x;UID=u;pwd=\"s;t\";Password=p2") << passwordKeys()
                                   << QStringLiteral("s;t") << QStringLiteral("Driver=x;UID=u;pwd=new;Password=p2")
                                   << QStringLiteral("Driver=x;UID=u");
    // The empty item between the two semicolons disappears even when there is nothing to remove.
    QTest::newRow("absent: appended with the first key")
        << QStringLiteral("Driver=x;;UID=u") << server << QString() << QStringLiteral("Driver=x;UID=u;Data Source=new")
        << QStringLiteral("Driver=x;UID=u");
}

void TestConnString::items() {
    QFETCH(QString, input);
    QFETCH(QStringList, keys);
    QFETCH(QString, value);
    QFETCH(QString, with);
    QFETCH(QString, without);
    QCOMPARE(itemValue(input, keys), value);
    QCOMPARE(withItem(input, keys, QStringLiteral("new")), with);
    QCOMPARE(withoutItems(input, keys), without);
}

// Any text that quotes items: each password value hidden, the rest as it was.
void TestConnString::hidePasswords_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("in a sentence") << QStringLiteral("cannot open 'UID=u;PWD=s3cret;Server=h': refused")
                                   << QStringLiteral("cannot open 'UID=u;PWD=***;Server=h': refused");
    // Unlike the redaction, this keeps the key and the blanks around the equals sign. The value
    // runs to the semicolon, so "a b " is hidden with its blanks.
    QTest::newRow("blanks, letter case, both keys")
        << QStringLiteral("password = a b ;Pwd=x") << QStringLiteral("password = ***;Pwd=***");
    // Two quotes in a row stand for one inside the value, so it ends after x and not after "it".
    QTest::newRow("braced, quoted with a doubled quote")
        << QStringLiteral("PWD={a;b} and Password='it''s;x' end") << QStringLiteral("PWD=*** and Password=*** end");
    QTest::newRow("plain value ends at a brace")
        << QStringLiteral("pqopt={x PWD=abc} next") << QStringLiteral("pqopt={x PWD=***} next");
    // With no closing quote the end of the password is unknown, so the rest is hidden, Server
    // included.
    QTest::newRow("unclosed quote runs to the end")
        << QStringLiteral("PWD=\"abc;Server=h") << QStringLiteral("PWD=***");
    // The key must be a whole word: letters before it, as in xpwd, or after it, as in pwdx, make
    // it another key.
    QTest::newRow("part of a longer word: kept")
        << QStringLiteral("MyPassword=abc;xpwd=1;pwdx=2") << QStringLiteral("MyPassword=abc;xpwd=1;pwdx=2");
}

void TestConnString::hidePasswords() {
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(hidePasswordItems(input), expected);
}

QTEST_GUILESS_MAIN(TestConnString)
#include "tst_connstring.moc"
