// gltool-cli unpost's question on a terminal (script(1) gives the program one):
// the question's text, then the line of what the run will take (the company,
// the period, the vouchers it de-posts and keeps), in each language, for both
// periods, on an SQLite company file and on a PostgreSQL company (the backend
// a data row); the counts checked against the company's vouchers counted here.
// No leaves everything as it was; yes takes what the line named.

#include "host/database.h"
#include "ledger/demo.h"
#include "ledger/schema.h"
#include "tests/cli/clirun.h"
#include "tests/support/backends.h"
#include "tests/support/pgtest.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

qint64 number(host::Connection& c, const QString& sql) {
    auto rs = c.execute(sql);
    const qint64 n = rs->eof() ? 0 : qint64(rs->value(0).toDouble());
    rs->close();
    return n;
}

// The selection's vouchers without and with a written-off entry, and the
// ledger's current year and period, read here in plain SQL.
struct Counts {
    int year = 0, period = 0;
    qint64 dePost = 0, kept = 0, posted = 0;
};
Counts counts(host::Connection& c, bool adjust) {
    Counts n;
    n.year = int(number(c, u"SELECT CAST(FValue AS INTEGER) FROM t_SystemProfile WHERE FKey='CurrentYear'"_qs));
    n.period = int(number(c, u"SELECT CAST(FValue AS INTEGER) FROM t_SystemProfile WHERE FKey='CurrentPeriod'"_qs));
    const QString where = u"v.FPosted=1 AND v.FYear=%1 AND "_qs.arg(n.year) +
                          (adjust ? u"v.FAdjust=1"_qs : u"v.FAdjust=0 AND v.FPeriod=%1"_qs.arg(n.period));
    const QString writtenOff =
        u"EXISTS (SELECT 1 FROM t_VoucherEntry e WHERE e.FVoucherID=v.FVoucherID AND e.FWrittenOff=1)"_qs;
    n.kept = number(c, u"SELECT COUNT(*) FROM t_Voucher v WHERE %1 AND %2"_qs.arg(where, writtenOff));
    n.dePost = number(c, u"SELECT COUNT(*) FROM t_Voucher v WHERE %1 AND NOT %2"_qs.arg(where, writtenOff));
    n.posted = number(c, u"SELECT COUNT(*) FROM t_Voucher WHERE FPosted=1"_qs);
    return n;
}

// The two lines the terminal shows before "[y/N]", as the test expects them.
QString expectedQuestion(const QString& language, bool adjust, const QString& company, const Counts& n) {
    const QString y = QString::number(n.year), p = QString::number(n.period);
    const QString d = QString::number(n.dePost), k = QString::number(n.kept);
    if (language == QLatin1String("en"))
        return (adjust ? u"Are you sure you want to unpost all posted adjusting-period vouchers shown?"_qs
                       : u"Are you sure you want to unpost all posted vouchers of the current period shown?"_qs) +
               u"\nCompany: %1; %2; %3 vouchers to unpost, %4 kept (written off)"_qs.arg(
                   company, adjust ? y + u", adjusting period"_qs : y + u", period "_qs + p, d, k);
    if (language == QLatin1String("cht"))
        return (adjust ? u"確定要將目前顯示的所有調整期已過帳傳票取消過帳嗎？"_qs
                       : u"確定要將目前顯示的所有本期已過帳傳票取消過帳嗎？"_qs) +
               u"\n公司：%1；%2；將取消過帳 %3 張傳票，保留 %4 張（已核銷）"_qs.arg(
                   company, adjust ? y + u"年調整期"_qs : y + u"年第"_qs + p + u"期"_qs, d, k);
    return (adjust ? u"确定要将当前显示的所有调整期已过账的凭证进行反过账吗？"_qs
                   : u"确定要将当前显示的所有本期已过账的凭证进行反过账吗？"_qs) +
           u"\n公司：%1；%2；将反过账 %3 张凭证，保留 %4 张（已核销）"_qs.arg(
               company, adjust ? y + u"年调整期"_qs : y + u"年第"_qs + p + u"期"_qs, d, k);
}

}  // namespace

class TestCliQuestion : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString script_;
    int made_ = 0;

    // A demo company on `backend`: the options that name it, its company name
    // as the question shows it, and a connection for the checks.
    struct Company {
        QStringList session;
        QString name;
        host::ConnectionRef c;
    };
    Company company(const QString& backend) {
        ledger::DemoOptions o;
        o.vouchers = 300;
        o.seed = 21;
        o.year = 2026;
        o.period = 12;
        o.logEntries = 10;
        Company co;
        if (backend == testbackends::kPostgresql) {
            const QString cs = pgtest::freshDatabase();
            co.c = host::Connection::open(cs);
            ledger::fillDemoCompany(*co.c, o);
            co.session = pgtest::propsFileSession(dir_.filePath(u"props%1"_qs.arg(++made_)), cs);
            co.name = QStringLiteral("Server company");  // the AcctName of pgtest's property string
            return co;
        }
        const QString name = u"华南贸易%1"_qs.arg(++made_);
        const QString path = dir_.filePath(name + u".db"_qs);
        ledger::createDemoCompany(path, o);
        co.c = host::Connection::open(ledger::sqliteConnectionString(path));
        co.session = {QStringLiteral("--company"), path};
        co.name = name;  // the file's name, as gltool-cli names an SQLite company
        return co;
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        script_ = QStandardPaths::findExecutable(QStringLiteral("script"));
        if (script_.isEmpty()) QSKIP("script (util-linux) is not installed");
    }

    void question_data() {
        testbackends::addColumn();
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("adjust");
        QTest::addColumn<QByteArray>("answer");
        for (const QString& b : testbackends::here()) {
            for (const char* language : {"chs", "cht", "en"})
                for (bool adjust : {false, true})
                    testbackends::newRow(b, u"%1, %2, no"_qs.arg(QLatin1String(language),
                                                                 QLatin1String(adjust ? "adjusting" : "current")))
                        << QString::fromLatin1(language) << adjust << QByteArray("n\n");
            testbackends::newRow(b, QStringLiteral("chs, current, yes")) << u"chs"_qs << false << QByteArray("y\n");
            testbackends::newRow(b, QStringLiteral("en, adjusting, yes")) << u"en"_qs << true << QByteArray("y\n");
        }
    }
    void question() {
        GL_FETCH_BACKEND(backend);
        QFETCH(QString, language);
        QFETCH(bool, adjust);
        QFETCH(QByteArray, answer);
        const Company co = company(backend);
        const Counts before = counts(*co.c, adjust);
        QVERIFY(before.dePost > 0 && before.kept > 0);

        QStringList args = co.session + QStringList{QStringLiteral("unpost")};
        if (adjust) args << QStringLiteral("--adjust");
        const clitest::Dialogue d = clitest::askOnTerminal(script_, args, language, answer);

        QCOMPARE(d.question, expectedQuestion(language, adjust, co.name, before));
        const Counts after = counts(*co.c, adjust);
        if (answer.startsWith('n')) {
            QVERIFY2(d.status == 3, qPrintable(d.all));
            QCOMPARE(after.posted, before.posted);
            return;
        }
        QVERIFY2(d.status == 0, qPrintable(d.all));
        QCOMPARE(after.dePost, 0);
        QCOMPARE(after.kept, before.kept);
        QCOMPARE(after.posted, before.posted - before.dePost);
    }
};

QTEST_GUILESS_MAIN(TestCliQuestion)
#include "tst_cli_question.moc"
