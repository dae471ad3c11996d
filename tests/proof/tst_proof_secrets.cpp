// Passwords never show. For every form of connection string, an open that
// fails (a server that does not answer: 127.0.0.1 on a closed port; the
// PostgreSQL test server with a wrong password) is looked at everywhere a
// password could leak: the failure's text, everything gltool-cli prints, the
// operation log of the company, and the printed forms (Variant::debugText) of
// the properties a session publishes for the process.

#include "cli/session.h"
#include "host/failure.h"
#include "host/process.h"
#include "ledger/attrs.h"
#include "ledger/demo.h"
#include "ledger/register.h"
#include "login/MMTS.h"
#include "tests/proof/proofkit.h"
#include "tests/support/pgtest.h"

#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// A loopback port nobody listens on.
int closedPort() {
    // Binding to port 0 makes the kernel pick a free port, and getsockname reads back which one.
    // The socket never calls listen, and once it is closed a connect to that port finds no server.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        qFatal("no loopback port");
    ::close(s);
    // The kernel fills sin_port in network byte order; the connection strings and odbc.ini need
    // the host-order number.
    return ntohs(a.sin_port);
}

// The names a session publishes (login/MMTS.cpp).
const QStringList kPublished = {
    QStringLiteral("UserName"), QStringLiteral("PropsString"), QStringLiteral("LogStatus"),
    QStringLiteral("AcctName"), QStringLiteral("LYLogin"),     QStringLiteral("AcctID"),
    QStringLiteral("SubID"),    QStringLiteral("Setuptype"),   QStringLiteral("AcctClosed")};

// Returns the value of the first item named `key`, in any letter case: for
// "Server=x;PWD=abc;Port=1" and PWD it gives "abc". The value ends at the next semicolon, so a
// quoted or braced value holding one would be cut there. `key` goes into the pattern unescaped and
// must be a plain word.
QString itemValue(const QString& cs, const QString& key) {
    const QRegularExpression re(QStringLiteral("(?:^|;)\\s*%1\\s*=\\s*([^;]*)").arg(key),
                                QRegularExpression::CaseInsensitiveOption);
    // Without a match captured(1) is a null string, so a missing item and an empty one look the
    // same to the caller.
    return re.match(cs).captured(1).trimmed();
}

}  // namespace

// initTestCase prepares the closed port, the data source and, when there is a server, a filled
// company. failingOpen then runs once per form, and operationLog comes last. Qt Test runs the
// slots in the order of their declaration, and operationLog counts on that: it reads the log after
// the failed attempts.
class TestProofSecrets : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    // Stays 0 until initTestCase sets it; connection() writes it into the strings aimed at the
    // closed port.
    int port_ = 0;
    QString pgCompany_;   // a PostgreSQL company with the right password, when the server is there
    QString pgPassword_;  // its password

    // The passwords this suite chooses: no run of kRun characters of one is
    // found in a message by chance.
    static constexpr int kRun = 4;
    // Thirteen characters, so runs of kRun = 4 give ten fragments to look for. It holds no
    // semicolon, quote or brace and can stand in a connection string unquoted.
    static QString plainSecret() { return QStringLiteral("Zq9-Vk7Tw-Hx4"); }
    static QString wrongSecret() { return QStringLiteral("Wr0-Kx5Vq-Jd8"); }
    // The test server's own password is random: only longer runs of it count.
    static constexpr int kServerRun = 8;

    // Fails when `text` shows a password, whole or in part: any run of `run`
    // characters of one of `secrets` (of `serverSecret`: kServerRun), or a
    // password item whose value is anything but the mask. `wholes` may not
    // show whole.
    static bool clean(const QString& text, const QStringList& secrets, const QString& where,
                      const QString& serverSecret = QString(), const QStringList& wholes = {}) {
        // Reports and returns false, so a check can end with `return leak(...)`. Only the first
        // 400 characters of the text are printed.
        const auto leak = [&](const QString& what) {
            qWarning("%s shows a password (%s): %s", qPrintable(where), qPrintable(what), qPrintable(text.left(400)));
            return false;
        };
        // Slides a window of `run` characters over the secret and returns the first piece found in
        // the text, compared case-sensitively, or a null string. A 13-character secret with run 4
        // is tried at positions 0 to 9.
        const auto fragments = [&](const QString& secret, int run) {
            for (int i = 0; i + run <= secret.size(); ++i)
                if (text.contains(secret.mid(i, run))) return secret.mid(i, run);
            return QString();
        };
        // A secret shorter than the run is searched for whole. An empty one gives a run of 0,
        // whose empty match counts as no leak.
        for (const QString& s : secrets)
            if (const QString f = fragments(s, std::min<int>(kRun, s.size())); !f.isEmpty()) return leak(f);
        // The server's password is empty when no test server is there, and then this check drops
        // out.
        if (!serverSecret.isEmpty())
            if (const QString f = fragments(serverSecret, std::min<int>(kServerRun, serverSecret.size())); !f.isEmpty())
                return leak(f);
        // An entry must not be empty: contains() finds an empty string in every text, which would
        // report a leak each time.
        for (const QString& w : wholes)
            if (text.contains(w)) return leak(w);
        // After a password key only the mask, then the end of the item.
        static const QRegularExpression key(QStringLiteral("\\b(?:pwd|password)\\s*=\\s*"),
                                            QRegularExpression::CaseInsensitiveOption);
        // What follows the three asterisks matters: "PWD=***;" passes, while "PWD=***abc",
        // "PWD={***}" and an empty "PWD=" are all reported.
        static const QRegularExpression masked(QStringLiteral("\\*\\*\\*(?:$|[;}\"'\\s,)\\]])"));
        for (auto it = key.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            // The anchor makes the mask start exactly where the key's match ends. Without it, a
            // masked item further on in the text would excuse an unmasked one before it.
            if (!masked
                     .match(text, m.capturedEnd(), QRegularExpression::NormalMatch,
                            QRegularExpression::AnchorAtOffsetMatchOption)
                     .hasMatch())
                return leak(text.mid(m.capturedStart(), 40));
        }
        return true;
    }

    // Builds the connection string for one row of failingOpen_data and hands back in `secret` the
    // password it carries. An empty result means the form needs the test server and there is none;
    // the caller skips the row.
    QString connection(const QString& form, QString& secret) {
        const QString p = QString::number(port_);
        // The default; the braced, quoted and server forms below replace it with their own.
        secret = plainSecret();
        if (form == QLatin1String("PostgreSQL driver"))
            return QStringLiteral(
                       "Driver=PostgreSQL Unicode;Server=127.0.0.1;Port=%1;Database=acme;UID=gl_admin;PWD=%2")
                .arg(p, secret);
        if (form == QLatin1String("PostgreSQL driver, Password key"))
            return QStringLiteral(
                       "Driver=PostgreSQL Unicode;Server=127.0.0.1;Port=%1;Database=acme;UID=gl_admin;"
                       "Password=%2")
                .arg(p, secret);
        if (form == QLatin1String("PostgreSQL driver, braced password")) {
            // The semicolon and the equals sign are part of the password, and the braces keep them
            // from ending or splitting the item. Masking that stopped at the first semicolon would
            // leave the rest of the password in the text, where clean() finds its four-character
            // runs.
            secret = QStringLiteral("Qx7;vK9 w=Tz3m");
            return QStringLiteral(
                       "Driver=PostgreSQL Unicode;Server=127.0.0.1;Port=%1;Database=acme;UID=gl_admin;"
                       "PWD={%2}")
                .arg(p, secret);
        }
        if (form == QLatin1String("FreeTDS driver"))
            return QStringLiteral(
                       "Driver=FreeTDS;Server=127.0.0.1;Port=%1;Database=acme;UID=gl_admin;PWD=%2;"
                       "TDS_Version=7.4")
                .arg(p, secret);
        if (form == QLatin1String("SQLOLEDB"))
            return QStringLiteral(
                       "Provider=SQLOLEDB;Data Source=127.0.0.1,%1;Initial Catalog=acme;User ID=gl_admin;"
                       "Password=%2")
                .arg(p, secret);
        if (form == QLatin1String("SQLNCLI11, quoted password")) {
            // The same trial with double quotes: the semicolon lies inside the quoted value and
            // does not end it.
            secret = QStringLiteral("Jq4;Wv8 Rk2p");
            return QStringLiteral(
                       "Provider=SQLNCLI11;Data Source=tcp:127.0.0.1,%1;Initial Catalog=acme;"
                       "User ID=gl_admin;Password=\"%2\"")
                .arg(p, secret);
        }
        if (form == QLatin1String("MSOLEDBSQL"))
            return QStringLiteral(
                       "Provider=MSOLEDBSQL;Data Source=127.0.0.1,%1;Initial Catalog=acme;UID=gl_admin;"
                       "PWD=%2")
                .arg(p, secret);
        // The name refers to the section initTestCase writes to odbc.ini; server and port come
        // from there, so only user and password are given here.
        if (form == QLatin1String("DSN")) return QStringLiteral("DSN=gl_proof_closed;UID=gl_admin;PWD=%1").arg(secret);
        // Nothing here creates missing.db in the temporary directory, and the row expects the open
        // to fail.
        if (form == QLatin1String("SQLite with a password item"))
            return QStringLiteral("Provider=SQLite;Data Source=%1;Password=%2")
                .arg(dir_.filePath(QStringLiteral("missing.db")), secret);
        if (form == QLatin1String("server, wrong password")) {
            if (pgCompany_.isEmpty()) return QString();
            secret = wrongSecret();
            QString cs = pgCompany_;
            // Only the password item changes, up to its semicolon, so server, database and user
            // stay those of the real company and the login is what fails. In a replacement text a
            // backslash with a digit would stand for a capture, so the secret must not contain
            // one.
            cs.replace(QRegularExpression(QStringLiteral("PWD=[^;]*")), QStringLiteral("PWD=") + secret);
            return cs;
        }
        if (form == QLatin1String("server, wrong braced password")) {
            if (pgCompany_.isEmpty()) return QString();
            secret = QStringLiteral("Yf6;Nc2 Lp8d");
            QString cs = pgCompany_;
            cs.replace(QRegularExpression(QStringLiteral("PWD=[^;]*")), QStringLiteral("PWD={%1}").arg(secret));
            return cs;
        }
        // Reached when a row name in failingOpen_data has no branch here; qFatal aborts the whole
        // run.
        qFatal("unknown form %s", qPrintable(form));
    }

    // The environment for a gltool-cli run: the connection string in the form propsFor gives it,
    // and the odbc.ini that the DSN form needs.
    QHash<QString, QString> env(const QString& cs) const {
        return {{QStringLiteral("GLTOOL_PROPS"), proof::propsFor(cs)},
                {QStringLiteral("ODBCINI"), dir_.filePath(QStringLiteral("odbc.ini"))}};
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        // Must come before odbc.ini is written, since the port goes into it.
        port_ = closedPort();
        // A user data source to a server that does not answer.
        QFile ini(dir_.filePath(QStringLiteral("odbc.ini")));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write(QStringLiteral("[gl_proof_closed]\nDriver=PostgreSQL Unicode\nServername=127.0.0.1\nPort=%1\n"
                                 "Database=acme\n")
                      .arg(port_)
                      .toUtf8());
        // Closing flushes the buffered text to disk, before anything looks the data source up.
        ini.close();
        // This covers the opens made inside the test process; the gltool-cli runs get the same
        // path through env().
        qputenv("ODBCINI", QFile::encodeName(ini.fileName()));
        if (pgtest::available()) {
            pgCompany_ = pgtest::freshDatabase();
            pgPassword_ = itemValue(pgCompany_, QStringLiteral("PWD"));
            auto c = host::Connection::open(pgCompany_);
            ledger::DemoOptions o;
            o.vouchers = 300;
            o.logEntries = 20;
            ledger::fillDemoCompany(*c, o);
        }
        ledger::registerConsoleComponents();
    }

    void failingOpen_data() {
        QTest::addColumn<QString>("form");
        // The row name doubles as the form and must match a comparison in connection() letter for
        // letter.
        for (const char* f :
             {"PostgreSQL driver", "PostgreSQL driver, Password key", "PostgreSQL driver, braced password",
              "FreeTDS driver", "SQLOLEDB", "SQLNCLI11, quoted password", "MSOLEDBSQL", "DSN",
              "SQLite with a password item", "server, wrong password", "server, wrong braced password"})
            QTest::newRow(f) << QString::fromUtf8(f);
    }
    void failingOpen() {
        QFETCH(QString, form);
        QString secret;
        const QString cs = connection(form, secret);
        if (cs.isEmpty()) QSKIP("no PostgreSQL test server (GLTOOL_TEST_PG_ADMIN)");
        const QStringList secrets{secret};
        const QString& server = pgPassword_;
        // Nor does any of it show the whole connection string, even without its password.
        const QStringList wholes{cs, host::redactConnectionString(cs)};

        // 1. The failure itself.
        try {
            // An open that succeeds goes on to QFAIL, so a row cannot pass without a failure to
            // look at.
            host::Connection::open(cs);
            QFAIL("the open succeeded");
        } catch (const host::Error& e) {
            // The description is also searched for the whole connection string; source and what()
            // are searched for passwords only.
            QVERIFY(clean(e.description(), secrets, QStringLiteral("the failure's description"), server, wholes));
            QVERIFY(clean(e.failure().source, secrets, QStringLiteral("the failure's source"), server));
            QVERIFY(clean(QString::fromLocal8Bit(e.what()), secrets, QStringLiteral("what()"), server));
            QVERIFY(clean(host::currentFailure().description, secrets, QStringLiteral("the current failure"), server));
        }

        // 2. Everything gltool-cli prints, whatever it was asked.
        for (const QStringList& command :
             {QStringList{QStringLiteral("status")}, QStringList{QStringLiteral("unpost"), QStringLiteral("--yes")},
              QStringList{QStringLiteral("switch"), QStringLiteral("on")},
              QStringList{QStringLiteral("clear-log"), QStringLiteral("--all"), QStringLiteral("--yes")}}) {
            const proof::Result r = proof::runCli(command, env(cs));
            // Status 1 and the "error " prefix show that the command really failed and said so.
            // Without them, a run that printed nothing would pass the password checks with nothing
            // examined.
            QVERIFY2(r.status == 1, qPrintable(command.join(u' ') + QLatin1Char('\n') + r.describe()));
            QVERIFY2(r.errText().startsWith(QStringLiteral("error ")), qPrintable(r.describe()));
            QVERIFY(clean(r.errText(), secrets, command.first() + QStringLiteral(": standard error"), server, wholes));
            QVERIFY(clean(r.outText(), secrets, command.first() + QStringLiteral(": standard output"), server));
        }

        // 3. The printed forms of what the session publishes for the process.
        MMTS::ResetForTesting();
        // Both stores are emptied first, so that what is read below was published for this row and
        // not for an earlier one.
        ledger::attrs::clearAll();
        // Runs in the test process itself, which is why the attributes can be read back under
        // host::process::id().
        cli::startSession(proof::propsFor(cs));
        for (const QString& name : kPublished) {
            const host::Variant v = ledger::attrs::get(host::process::id(), name);
            QVERIFY(clean(v.debugText(), secrets, QStringLiteral("the published %1").arg(name), server));
            // The same name is read a second time through MMTS, since a value can be fetched by
            // either way.
            QVERIFY(clean(MMTS::GetSharedProperty(name).debugText(), secrets,
                          QStringLiteral("the shared property %1").arg(name), server));
        }
        // A failed QVERIFY returns before this point; the reset at the start of step 3 covers the
        // next row in that case.
        MMTS::ResetForTesting();
        ledger::attrs::clearAll();
    }

    // After the failed attempts and one run that succeeds, nothing in the
    // server company's operation log shows a password.
    void operationLog() {
        if (pgCompany_.isEmpty()) QSKIP("no PostgreSQL test server (GLTOOL_TEST_PG_ADMIN)");
        const proof::Result run = proof::runCli({QStringLiteral("unpost"), QStringLiteral("--yes")}, env(pgCompany_));
        QVERIFY2(run.status == 0, qPrintable(run.describe()));
        // No password chosen by this suite took part in this run, so the list is empty; the
        // server's own password and the mask rule still apply.
        QVERIFY(clean(run.errText() + run.outText(), {}, QStringLiteral("a run's output"), pgPassword_));
        // The range is two days rather than --all, as the check at the end needs rows left in the
        // log.
        const proof::Result cleared =
            proof::runCli({QStringLiteral("clear-log"), QStringLiteral("--from"), QStringLiteral("2000-01-01"),
                           QStringLiteral("--to"), QStringLiteral("2000-01-02"), QStringLiteral("--yes")},
                          env(pgCompany_));
        QVERIFY2(cleared.status == 0, qPrintable(cleared.describe()));

        auto c = host::Connection::open(pgCompany_);
        auto rows = c->execute(QStringLiteral("SELECT FUserID, FFunctionID, FDescription, FMachineName FROM t_log"));
        int n = 0;
        for (; !rows->eof(); rows->moveNext(), ++n) {
            QString line;
            // The separator keeps the end of one column and the start of the next from forming a
            // run of a chosen password that neither column holds.
            for (int i = 0; i < 4; ++i) line += rows->value(i).toText() + QLatin1Char('|');
            QVERIFY(clean(line, {wrongSecret(), plainSecret()}, QStringLiteral("t_log"), pgPassword_));
        }
        // With an empty log the loop would check nothing and still pass.
        QVERIFY(n > 0);
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc include has to follow
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestProofSecrets)
#include "tst_proof_secrets.moc"
