// Texts the ledger stores, cut to their columns: the cut falls between
// characters and holds what the backend's column holds. On SQLite files and
// on the PostgreSQL test server, the backend a data row.

#include "host/database.h"
#include "host/textfit.h"
#include "ledger/demo.h"
#include "ledger/schema.h"
#include "ledger/voucherupdate.h"
#include "tests/support/backends.h"
#include "tests/support/pgtest.h"

#include <QSqlQuery>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QtTest>

Q_DECLARE_METATYPE(host::Backend)

namespace {

const QString kEmoji = QString::fromUtf8("\xF0\x9F\x98\x80");  // one character, two UTF-16 units

}  // namespace

class TestLedgerTexts : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    int made_ = 0;

    // A fresh demo company on `backend`, the same each time.
    host::ConnectionRef company(const QString& backend) {
        ledger::DemoOptions o;
        o.vouchers = 30;
        o.seed = 5;
        o.year = 2026;
        o.period = 7;
        o.today = QDate(2026, 7, 20);
        if (backend == testbackends::kPostgresql) {
            host::ConnectionRef c = host::Connection::open(pgtest::freshDatabase());
            ledger::fillDemoCompany(*c, o);
            return c;
        }
        const QString path = dir_.filePath(QStringLiteral("company%1.db").arg(++made_));
        ledger::createDemoCompany(path, o);
        return host::Connection::open(ledger::sqliteConnectionString(path));
    }

    // The description of the log row of a run by `user`, as stored: its bytes.
    static QByteArray runBy(host::Connection& c, const QString& user) {
        ledger::UnpostRequest r;
        r.userId = 1;
        r.userName = user;
        r.machine = QStringLiteral("test-machine");
        ledger::unpostByFilter(c, r);
        QSqlQuery q(c.database());
        if (!q.exec(QStringLiteral("SELECT FDescription FROM t_log WHERE FFunctionID = 'Gl0407'")) || !q.next())
            qFatal("no log row of the run");
        if (c.backend() != host::Backend::SQLite) return q.value(0).toString().toUtf8();
        QSqlQuery raw(c.database());
        if (!raw.exec(QStringLiteral("SELECT CAST(FDescription AS BLOB) FROM t_log WHERE FFunctionID = 'Gl0407'")) ||
            !raw.next())
            qFatal("no log row of the run");
        return raw.value(0).toByteArray();
    }

private slots:
    void fitColumn_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("length");
        QTest::addColumn<host::Backend>("backend");
        QTest::addColumn<QString>("fitted");
        const QString a999(999, QLatin1Char('a'));
        const QString zhang = QString::fromUtf8("\xE5\xBC\xA0");  // 张, three bytes of UTF-8
        QTest::newRow("a pair at the boundary counts one character")
            << a999 + kEmoji + QStringLiteral("b") << 1000 << host::Backend::SQLite << a999 + kEmoji;
        QTest::newRow("a pair beyond the boundary goes whole")
            << a999 + QStringLiteral("a") + kEmoji << 1000 << host::Backend::PostgreSQL << a999 + QStringLiteral("a");
        QTest::newRow("SQL Server counts bytes") << QString(998, QLatin1Char('a')) + zhang << 1000
                                                 << host::Backend::SqlServer << QString(998, QLatin1Char('a'));
        // é: two bytes of UTF-8, the one width the rows above leave out.
        const QString eAcute = QString::fromUtf8("\xC3\xA9");
        QTest::newRow("bytes: a two-byte character ends at the boundary")
            << QString(998, QLatin1Char('a')) + eAcute + QStringLiteral("b") << 1000 << host::Backend::SqlServer
            << QString(998, QLatin1Char('a')) + eAcute;
        QTest::newRow("bytes: a two-byte character beyond the boundary goes whole")
            << QString(999, QLatin1Char('a')) + eAcute << 1000 << host::Backend::OtherOdbc
            << QString(999, QLatin1Char('a'));
        QTest::newRow("bytes: a pair is four") << QString(996, QLatin1Char('a')) + kEmoji + kEmoji << 1000
                                               << host::Backend::OtherOdbc << QString(996, QLatin1Char('a')) + kEmoji;
        QTest::newRow("fits as it is") << QStringLiteral("用户 张三") << 1000 << host::Backend::SqlServer
                                       << QStringLiteral("用户 张三");
        QTest::newRow("a lone high surrogate") << QStringLiteral("x") + QChar(0xD83D) + QStringLiteral("y") << 10
                                               << host::Backend::SQLite << QStringLiteral("x\uFFFDy");
        QTest::newRow("a lone low surrogate at the end")
            << QStringLiteral("x") + QChar(0xDE00) << 10 << host::Backend::PostgreSQL << QStringLiteral("x\uFFFD");
        QTest::newRow("nothing") << QString() << 10 << host::Backend::SQLite << QString();
        QTest::newRow("no room") << QStringLiteral("abc") << 0 << host::Backend::SQLite << QString();
    }
    void fitColumn() {
        GL_REQUIRE_BACKEND(testbackends::kSqlite);  // a function of the client, no database
        QFETCH(QString, text);
        QFETCH(int, length);
        QFETCH(host::Backend, backend);
        QFETCH(QString, fitted);
        QCOMPARE(host::fitColumn(text, length, backend), fitted);
    }

    // A user name ending in an emoji whose pair the 1,000th UTF-16 unit of the
    // run's description would split: the row holds valid UTF-8, the emoji whole.
    void runLogRowCutBetweenCharacters_data() { testbackends::addRows(); }
    void runLogRowCutBetweenCharacters() {
        GL_FETCH_BACKEND(backend);
        host::ConnectionRef first = company(backend);
        const QByteArray plain = runBy(*first, QStringLiteral("x"));
        const qsizetype before = QString::fromUtf8(plain).size() - 1;  // the description's units before the name
        QVERIFY(before > 0 && before < 990);

        host::ConnectionRef second = company(backend);
        const QString name = QString(999 - before, QLatin1Char('a')) + kEmoji + QStringLiteral("b");
        const QByteArray stored = runBy(*second, name);
        QStringDecoder utf8(QStringDecoder::Utf8);
        const QString text = utf8.decode(stored);
        QVERIFY2(!utf8.hasError(), stored.right(8).toHex().constData());
        QVERIFY2(text.endsWith(QStringLiteral("a") + kEmoji), qPrintable(text.right(8)));
        QCOMPARE(text.toUcs4().size(), 1000);
    }
};

QTEST_MAIN(TestLedgerTexts)
#include "tst_ledger_texts.moc"
