// The ledger's session components without windows: the property store, the
// account catalog, the application-server setting, the language, the resource
// loader, the keyed values, the console forms and the login logic against a
// real SQLite company.

#include "fixture.h"

#include "host/components.h"
#include "host/failure.h"
#include "host/object.h"
#include "host/process.h"
#include "language/mdlLanguage.h"
#include "ledger/appsvr.h"
#include "ledger/attrs.h"
#include "ledger/consoleforms.h"
#include "ledger/langinfo.h"
#include "ledger/processattrs.h"
#include "ledger/resloader.h"
#include "ledger/session.h"
#include "ledger/valuedictionary.h"
#include "login/Application.h"
#include "login/MMTS.h"
#include "login/TaskGate.h"
#include "tests/support/failures.h"

#include <QXmlStreamReader>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <functional>

using host::Arg;
using host::Variant;

namespace {

// An object to store by reference.
class Probe : public host::Dispatch {};

// The texts the tool translates; both translation files must hold every one.
const QStringList kToolTexts{
    QStringLiteral("系统工具"),
    QStringLiteral("当前使用的功能与其他用户有冲突,目前无法使用!"),
    QStringLiteral("确定要将当前显示的所有调整期已过账的凭证进行反过账吗？"),
    QStringLiteral("确定要将当前显示的所有本期已过账的凭证进行反过账吗？"),
    QStringLiteral("正在将所有凭证反过账，请稍候"),
    QStringLiteral("凭证反过账结果"),
    QStringLiteral("没有需要反过账的调整期凭证!"),
    QStringLiteral("没有本期已过账的凭证!"),
    QStringLiteral("成功反过账"),
    QStringLiteral("的凭证共"),
    QStringLiteral("张"),
    QStringLiteral("不能反过账"),
    QStringLiteral("已进行核销处理"),
};

// The source/translation pairs of a .ts file of the source tree.
QHash<QString, QString> tsPairs(const QString& code) {
    // The path starts at the source tree named by GLTOOL_SOURCE_DIR. With the variable unset it
    // would begin at "/resources" and the open would fail. Both failures end in qFatal, which
    // stops the whole run, because without the pairs there would be nothing to build the loader
    // rows from.
    QFile f(qEnvironmentVariable("GLTOOL_SOURCE_DIR") +
            QStringLiteral("/resources/translations/V5Base_%1.ts").arg(code));
    if (!f.open(QIODevice::ReadOnly)) qFatal("no .ts file for %s", qPrintable(code));
    QXmlStreamReader xml(&f);
    QHash<QString, QString> out;
    QString source;
    // Keeps the last source text until the translation element that follows it, so a source must
    // stand before its translation. readElementText moves the reader to the end of the element and
    // raises an error when it meets a child element, which then ends the loop and is caught by
    // hasError below. A source that occurs twice keeps its later translation.
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement) continue;
        if (xml.name() == QLatin1String("source"))
            source = xml.readElementText();
        else if (xml.name() == QLatin1String("translation"))
            out.insert(source, xml.readElementText());
    }
    if (xml.hasError()) qFatal("bad .ts file for %s", qPrintable(code));
    return out;
}

// Returns everything written to the stream so far and not just what is new: it flushes, goes back
// to the start and reads to the end. The position is then at the end again, so later output is
// appended. A second call therefore returns the earlier text as well, which is why some checks use
// endsWith.
QString readAll(FILE* f) {
    std::fflush(f);
    std::rewind(f);
    QByteArray bytes;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, qsizetype(n));
    return QString::fromUtf8(bytes);
}

// A terminal for the console tests. The test holds the master end, where it types and sees what is
// displayed, while the console code gets the slave, either as a descriptor or by its device name.
// The destructor closes what is still open, so an instance must outlive the console service that
// uses its descriptors.
struct Pty {
    int master = -1;
    int slave = -1;
    QString slaveName;
    Pty() {
        // The slave can be opened only after grantpt and unlockpt have succeeded on the master, so
        // the order of these steps matters. O_NOCTTY keeps either end from becoming the
        // controlling terminal of the test process.
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) qFatal("no pseudo-terminal");
        slaveName = QString::fromLocal8Bit(::ptsname(master));
        // This descriptor stays open for the life of the object, so the terminal is not hung up
        // when some other descriptor for the same device is closed.
        slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        if (slave < 0) qFatal("no pseudo-terminal slave");
    }
    ~Pty() {
        // A value of -1 means that the end is not open. A test that closes an end itself must set
        // the member to -1, as consoleQuestionOnStandardInput does with the master; otherwise the
        // number would be closed twice and might by then belong to another file.
        if (slave >= 0) ::close(slave);
        if (master >= 0) ::close(master);
    }
    // Types on the terminal by writing to the master. The kernel keeps a finished line until
    // someone reads the slave, so a test can type the answer before the question is asked and
    // needs no second thread. The terminal may also echo the typed bytes, which then show up in
    // output().
    void type(const QByteArray& bytes) const {
        QCOMPARE(::write(master, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
    }
    // Takes what the terminal has displayed since the last call. The slave is still open, so a
    // plain read would wait for ever once the data is used up; the master is therefore made
    // non-blocking for the loop and gets its old flags back afterwards, and the loop ends at the
    // first read that returns nothing.
    QByteArray output() const {
        QByteArray out;
        const int flags = ::fcntl(master, F_GETFL);
        ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
        char buf[1024];
        ssize_t n;
        while ((n = ::read(master, buf, sizeof buf)) > 0) out.append(buf, n);
        ::fcntl(master, F_SETFL, flags);
        return out;
    }
};

// Fills a pipe before anyone reads it, which works for short texts that fit the pipe's buffer. The
// caller receives both ends and must close them. While the write end is open, a reader that has
// taken all the bytes would wait for more instead of seeing the end of the input.
int pipeWithInput(const QByteArray& bytes, int& writeEnd) {
    int fds[2];
    if (::pipe(fds) != 0) qFatal("no pipe");
    if (::write(fds[1], bytes.constData(), size_t(bytes.size())) != ssize_t(bytes.size())) qFatal("pipe write");
    writeEnd = fds[1];
    return fds[0];
}

}  // namespace

// QtTest runs each private slot as a test, except for the setup slots and the slots ending in
// _data, which supply the rows of the test with the same name. init() runs before each test and
// before each row. The tests share one folder and one company file, so counts of log rows are
// compared with a count taken beforehand.
class TestSession : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void storeAcrossInstances();
    void storeKeepsReferences();

    void catalogAddFindRemove();
    void catalogRefusesBadAccounts_data();
    void catalogRefusesBadAccounts();
    void catalogHandWritten();
    void catalogDefaultPath();
    void catalogRewriteKeepsBytes();
    void catalogNeverRewritesWhatItCannotRead();
    void canChangeMtsServer();

    void languageForLocale_data();
    void languageForLocale();
    void currentLanguage_data();
    void currentLanguage();

    void loaderEveryText_data();
    void loaderEveryText();
    void loaderFailures();
    void toolTranslation_data();
    void toolTranslation();

    void valueDictionary();

    void consoleQuestion_data();
    void consoleQuestion();
    void consoleQuestionOnStandardInput();
    void consoleQuestionWithoutTerminal();
    void consoleInfoErrorAndNotation();
    void consoleNotationStreamed_data();
    void consoleNotationStreamed();

    void loginSqlite();
    void loginRefusalsThenSuccess();
    void loginRoles_data();
    void loginRoles();
    void loginCancel();
    void loginRefusesBrace();
    void loginLock();
    void toolLoginAndLock();

    void propsStringCutAsTheTool_data();
    void propsStringCutAsTheTool();

private:
    // The folder and its contents are deleted with the test object. The catalog, the company file
    // and the scratch files of the tests lie side by side in it, so a new test needs file names
    // that are not yet in use.
    QTemporaryDir dir_;
    // The connection string of the company that the login tests share. It is created once, and its
    // log table grows with each accepted login, since init() does not touch it.
    QString company_;
};

// The components must be registered before a test creates them by name. The login component is
// absent here because it needs a prompt factory, which differs from test to test; toolLoginAndLock
// registers its own. If a check fails here, QtTest does not run the tests.
void TestSession::initTestCase() {
    QVERIFY(dir_.isValid());
    ledger::registerProcessAttrs();
    ledger::registerLangInfo();
    ledger::registerResLoader();
    ledger::registerAppServer();
    ledger::registerValueDictionary();
    company_ = fixture::sqliteCompany(dir_.filePath(QStringLiteral("login.db")));
}

// Puts back the state that lives outside the test object: the catalog file and its variable, the
// property store, the answer-yes setting and the language variable. A failed check returns from a
// test at once and can skip that test's own cleanup, so the next test must not rely on it.
void TestSession::init() {
    fixture::useCatalog(dir_);
    ledger::attrs::clearAll();
    ledger::setConsoleAnswerYes(false);
    qunsetenv("LEDGER_LANGUAGE");
}

// The first component is released before the second one is created, so a value read through the
// second cannot come from the object that stored it. This shows that the properties live outside
// the instances, under the process id and the name together.
void TestSession::storeAcrossInstances() {
    const int32_t pid = host::process::id();
    host::ObjectRef a = host::createObject(QStringLiteral("AttrDepot.ProcessAttrs"));
    Variant id(pid);
    host::call(a, QStringLiteral("addproperty"),
               {Arg::byRef(id), Arg::byVal(QStringLiteral("UserName")), Arg::byVal(QStringLiteral("boss"))});
    host::call(a, QStringLiteral("addproperty"),
               {Arg::byRef(id), Arg::byVal(QStringLiteral("LogStatus")), Arg::byVal(int32_t(1))});
    a.reset();

    host::ObjectRef b = host::createObject(QStringLiteral("AttrDepot.ProcessAttrs"));
    // Passes both arguments by reference, while other calls in this test pass the same arguments
    // by value. The store has to accept both forms, because late-bound callers may use either.
    auto read = [&](const QString& name, int32_t forPid) {
        Variant p(forPid);
        Variant n(name);
        return host::call(b, QStringLiteral("getProperty"), {Arg::byRef(p), Arg::byRef(n)});
    };
    QCOMPARE(read(QStringLiteral("UserName"), pid), Variant(QStringLiteral("boss")));
    QCOMPARE(read(QStringLiteral("LogStatus"), pid), Variant(int32_t(1)));
    QVERIFY(read(QStringLiteral("Nothing"), pid).isEmpty());
    QVERIFY(read(QStringLiteral("UserName"), pid + 1).isEmpty());  // another process's properties are apart

    // The value last added wins.
    host::call(b, QStringLiteral("addproperty"),
               {Arg::byVal(pid), Arg::byVal(QStringLiteral("UserName")), Arg::byVal(QStringLiteral("clerk"))});
    QCOMPARE(read(QStringLiteral("UserName"), pid), Variant(QStringLiteral("clerk")));

    // Arguments are checked.
    QVERIFY_THROWS_EXCEPTION(host::Error, host::call(b, QStringLiteral("getProperty"), {Arg::byVal(pid)}));
}

void TestSession::storeKeepsReferences() {
    const int32_t pid = host::process::id();
    // A weak pointer watches the object without keeping it alive. At the end of the block the
    // local pointer, the variant and the component instance are gone, so an object that still
    // exists must be held by the store itself.
    std::weak_ptr<Probe> watch;
    {
        auto probe = std::make_shared<Probe>();
        watch = probe;
        Variant ref(probe);
        host::ObjectRef a = host::createObject(QStringLiteral("AttrDepot.ProcessAttrs"));
        host::call(a, QStringLiteral("addproperty"),
                   {Arg::byVal(pid), Arg::byVal(QStringLiteral("LYLogin")), Arg::byRef(ref)});
    }
    QVERIFY(!watch.expired());  // the store holds the reference
    host::ObjectRef b = host::createObject(QStringLiteral("AttrDepot.ProcessAttrs"));
    const Variant back =
        host::call(b, QStringLiteral("getProperty"), {Arg::byVal(pid), Arg::byVal(QStringLiteral("LYLogin"))});
    QVERIFY(back.isObject());
    // Compares addresses, to prove that the very same object comes back and not an equal one. Both
    // sides are brought to the base type host::Object, since QCOMPARE needs operands of one type.
    QCOMPARE(back.toObject().get(), static_cast<host::Object*>(watch.lock().get()));
}

// Covers the three kinds of connection string the catalog tells apart. For SQLite the Data Source
// is a file, so the account has no server. The PostgreSQL string gives its server in Server, here
// "db.example", and the SQL Server string gives it in Data Source, here "mssql".
void TestSession::catalogAddFindRemove() {
    namespace cat = ledger::catalog;
    QVERIFY(cat::accounts().isEmpty());  // no file yet
    cat::addAccount(QStringLiteral("demo"), QStringLiteral("演示公司"),
                    QStringLiteral("Provider=SQLite;Data Source=/tmp/demo.db"));
    cat::addAccount(
        QStringLiteral("pg"), QStringLiteral("Server company"),
        QStringLiteral("Driver=PostgreSQL Unicode;Server=db.example;Port=5432;Database=gl;UID=boss;PWD=secret"));
    // The overload that takes a whole Account is needed here because the one with three texts
    // offers no way to set the setup type or the closed flag.
    cat::Account closed;
    closed.id = QStringLiteral("old-2019");
    closed.name = QStringLiteral("Closed one");
    closed.connectionString =
        QStringLiteral("Provider=SQLOLEDB;Data Source=mssql;Initial Catalog=gl;User ID=sa;Password=x");
    closed.setupType = QStringLiteral("Group");
    closed.closed = true;
    cat::addAccount(closed);

    const QList<cat::Account> all = cat::accounts();
    QCOMPARE(all.size(), 3);
    const auto demo = cat::find(QStringLiteral("demo"));
    QVERIFY(demo);
    QCOMPARE(demo->name, QStringLiteral("演示公司"));
    QVERIFY(!demo->isServer());
    QCOMPARE(demo->server(), QString());
    const auto pg = cat::find(QStringLiteral("pg"));
    QVERIFY(pg->isServer());
    QCOMPARE(pg->server(), QStringLiteral("db.example"));
    const auto old = cat::find(QStringLiteral("old-2019"));
    QCOMPARE(old->server(), QStringLiteral("mssql"));
    QCOMPARE(old->setupType, QStringLiteral("Group"));
    QVERIFY(old->closed);

    // No password reaches the file.
    QFile f(cat::path());
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray file = f.readAll();
    // Looks for both key spellings as well as the value. The password of the third account is just
    // "x", which is too short to search for, so that account is covered by the absence of the key
    // "Password".
    QVERIFY2(!file.contains("secret") && !file.contains("Password") && !file.contains("PWD"), file.constData());
    QVERIFY(!pg->connectionString.contains(QStringLiteral("PWD")));
    QVERIFY(pg->connectionString.contains(QStringLiteral("UID=boss")));

    // The same id replaces the account.
    cat::addAccount(QStringLiteral("demo"), QStringLiteral("Renamed"),
                    QStringLiteral("Provider=SQLite;Data Source=/tmp/other.db"));
    QCOMPARE(cat::accounts().size(), 3);
    QCOMPARE(cat::find(QStringLiteral("demo"))->name, QStringLiteral("Renamed"));

    // The result tells whether there was something to remove: true for the first call, false for
    // the second, when the id is no longer in the catalog. Removing an unknown id is not an error.
    QVERIFY(cat::removeAccount(QStringLiteral("demo")));
    QVERIFY(!cat::removeAccount(QStringLiteral("demo")));
    QVERIFY(!cat::find(QStringLiteral("demo")));
    QCOMPARE(cat::accounts().size(), 2);
}

// Each row spoils one field and leaves the others valid, so a refusal can be traced to that field.
// Keep this when adding rows; with two bad fields a row would still pass if one of the two checks
// were lost.
void TestSession::catalogRefusesBadAccounts_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("connection");
    const QString ok = QStringLiteral("Provider=SQLite;Data Source=/tmp/a.db");
    // Braces are refused because the property string of a login wraps the connection string in
    // them and readers cut it at the first closing brace. The next row has a closing brace alone,
    // which would already cut the string short: "/tmp/a}b.db" would come back as "/tmp/a".
    QTest::newRow("brace in connection") << "a"
                                         << "A" << QStringLiteral("Driver={PostgreSQL Unicode};Server=h;Database=d");
    QTest::newRow("closing brace only") << "a"
                                        << "A" << QStringLiteral("Provider=SQLite;Data Source=/tmp/a}b.db");
    QTest::newRow("empty connection") << "a"
                                      << "A" << QString();
    // The catalog drops passwords, so nothing would be left of this connection string. It counts
    // as empty, although the text passed in is not.
    QTest::newRow("password only") << "a"
                                   << "A" << QStringLiteral("PWD=x");
    QTest::newRow("unknown provider") << "a"
                                      << "A" << QStringLiteral("Provider=Jet;Data Source=x.mdb");
    QTest::newRow("empty id") << ""
                              << "A" << ok;
    QTest::newRow("id with slash") << "a/b"
                                   << "A" << ok;
    // The file keeps its settings, such as CanChangeMtsServer, in a group called [ledger]. An
    // account with this id would share that group with them.
    QTest::newRow("reserved id") << "ledger"
                                 << "A" << ok;
    // The name is a single blank and not an empty text, so the check has to ignore surrounding
    // blanks before it decides that a name is missing.
    QTest::newRow("empty name") << "a"
                                << " " << ok;
    QTest::newRow("name with semicolon") << "a"
                                         << "A;B" << ok;
    // Values are stored one to a line. Written as it stands, this name would end its line after
    // "A" and open a new group [x]. The row after it tries the same with a connection string and
    // the settings group.
    QTest::newRow("name with line break") << "a"
                                          << "A\n[x]" << ok;
    QTest::newRow("connection with line break")
        << "a"
        << "A" << QStringLiteral("Provider=SQLite;Data Source=/tmp/a.db\n[ledger]");
}

void TestSession::catalogRefusesBadAccounts() {
    QFETCH(QString, id);
    QFETCH(QString, name);
    QFETCH(QString, connection);
    QVERIFY_THROWS_EXCEPTION(host::Error, ledger::catalog::addAccount(id, name, connection));
    // The refusal must come before anything is written. init() gave this row a catalog without a
    // file, so an account found here could only have been stored by the refused call.
    QVERIFY(ledger::catalog::accounts().isEmpty());
}

// A file written by hand: values with ';' unquoted or quoted, comments, Windows
// line ends, unknown keys; a rewrite keeps what it does not change.
void TestSession::catalogHandWritten() {
    {
        QFile f(ledger::catalog::path());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(
            "# companies of this machine\r\n"
            "[demo]\r\n"
            "name = 演示公司\r\n"
            "connection = Provider=SQLite;Data Source=/srv/gl/demo.db\r\n"
            "; keep this comment\r\n"
            "owner=accounting\r\n"
            "\r\n"
            "[quoted]\r\n"
            "connection=\"Driver=PostgreSQL Unicode;Server=db;Database=gl;PWD=leak\"\r\n"
            "closed=true\r\n"
            "[no-connection]\r\n"
            "name=Nothing\r\n"
            "[bad id!]\r\n"
            "connection=Provider=SQLite;Data Source=/x\r\n");
    }
    // Two of the four groups count as accounts. The group without a connection and the one whose
    // id holds a blank and an exclamation mark are passed over without an error, so one bad group
    // does not make the rest of a hand-written file unusable.
    const QList<ledger::catalog::Account> all = ledger::catalog::accounts();
    QCOMPARE(all.size(), 2);
    QCOMPARE(all[0].id, QStringLiteral("demo"));
    QCOMPARE(all[0].name, QStringLiteral("演示公司"));
    QCOMPARE(all[0].connectionString, QStringLiteral("Provider=SQLite;Data Source=/srv/gl/demo.db"));
    QCOMPARE(all[1].id, QStringLiteral("quoted"));
    QCOMPARE(all[1].name, QStringLiteral("quoted"));  // no name: the id
    QCOMPARE(all[1].connectionString,
             QStringLiteral("Driver=PostgreSQL Unicode;Server=db;Database=gl"));  // a password is never used
    QVERIFY(all[1].closed);

    // Replacing the account rewrites its name and connection lines where they stand and adds the
    // two keys the group lacked after its last line, before the blank line that separates it from
    // [quoted]. The setting needs a group that does not exist yet, so [ledger] is added at the end
    // of the file after a blank line.
    ledger::catalog::addAccount(QStringLiteral("demo"), QStringLiteral("Demo"),
                                QStringLiteral("Provider=SQLite;Data Source=/srv/gl/new.db"));
    ledger::catalog::setSetting(QStringLiteral("CanChangeMtsServer"), 0);
    QFile f(ledger::catalog::path());
    QVERIFY(f.open(QIODevice::ReadOnly));
    // Only the changed and new lines are written anew, with the file's line ends.
    QCOMPARE(f.readAll(), QByteArray("# companies of this machine\r\n"
                                     "[demo]\r\n"
                                     "name=Demo\r\n"
                                     "connection=Provider=SQLite;Data Source=/srv/gl/new.db\r\n"
                                     "; keep this comment\r\n"
                                     "owner=accounting\r\n"
                                     "setuptype=Standard\r\n"
                                     "closed=0\r\n"
                                     "\r\n"
                                     "[quoted]\r\n"
                                     "connection=\"Driver=PostgreSQL Unicode;Server=db;Database=gl;PWD=leak\"\r\n"
                                     "closed=true\r\n"
                                     "[no-connection]\r\n"
                                     "name=Nothing\r\n"
                                     "[bad id!]\r\n"
                                     "connection=Provider=SQLite;Data Source=/x\r\n"
                                     "\r\n"
                                     "[ledger]\r\n"
                                     "CanChangeMtsServer=0\r\n"));
    QCOMPARE(ledger::catalog::find(QStringLiteral("demo"))->name, QStringLiteral("Demo"));
    QCOMPARE(ledger::catalog::accounts().size(), 2);
    QCOMPARE(ledger::canChangeMtsServer(), 0);
}

// Without LEDGER_ACCOUNTS the catalog lies in ledger/accounts.ini below XDG_CONFIG_HOME. The test
// does not create that folder, so adding the account has to do it. LEDGER_ACCOUNTS is not put back
// here; init() sets it again before the next test.
void TestSession::catalogDefaultPath() {
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    qunsetenv("LEDGER_ACCOUNTS");
    qputenv("XDG_CONFIG_HOME", dir_.filePath(QStringLiteral("xdg")).toUtf8());
    QCOMPARE(ledger::catalog::path(), dir_.filePath(QStringLiteral("xdg/ledger/accounts.ini")));
    ledger::catalog::addAccount(QStringLiteral("x"), QStringLiteral("X"),
                                QStringLiteral("Provider=SQLite;Data Source=/tmp/x.db"));
    QVERIFY(QFile::exists(dir_.filePath(QStringLiteral("xdg/ledger/accounts.ini"))));
    // qgetenv returns a null array for a variable that is not set and an empty one for a variable
    // set to nothing. Testing for null puts back either state exactly.
    if (saved.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", saved);
}

// Another group's bytes that are not UTF-8 (a GBK name), a changed group's
// other lines, and a last line without a line end come back as they were; the
// file is replaced by a new one (another inode) with the old mode, through the
// link that names it, and nothing else is left in its folder.
void TestSession::catalogRewriteKeepsBytes() {
    namespace cat = ledger::catalog;
    const QString real = dir_.filePath(QStringLiteral("real-accounts.ini"));
    // These bytes are not valid UTF-8. Code that decoded the whole file to text and encoded it
    // again would replace them, so they reveal a rewrite that does not keep untouched lines as raw
    // bytes.
    const QByteArray gbkName = "\xd1\xdd\xca\xbe\xb9\xab\xcb\xbe";  // 演示公司 in GBK
    const QByteArray other = "[gbk]\nname=" + gbkName + "\nconnection=Provider=SQLite;Data Source=/srv/gl/gbk.db\n\n";
    // This group comes last and has no final line end. Before the rewrite can add the missing keys
    // to it, it must end the connection line, or the new key would run on in the same line.
    const QByteArray mine = "[mine]\nnote=" + gbkName + "\nname=Old\nconnection=Provider=SQLite;Data Source=/srv/a.db";
    {
        QFile::remove(real);
        QFile f(real);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(other + mine);
    }
    // The mode is set explicitly, so that the result does not depend on the umask of the test run
    // and the check below has a definite value to find on the new file.
    QVERIFY(::chmod(QFile::encodeName(real).constData(), 0640) == 0);
    QFile::remove(cat::path());
    QVERIFY(QFile::link(real, cat::path()));
    QFile held(real);  // kept open, so its inode cannot come back as the new file's
    QVERIFY(held.open(QIODevice::ReadOnly));
    struct stat before {};
    QVERIFY(::fstat(held.handle(), &before) == 0);

    cat::addAccount(QStringLiteral("mine"), QStringLiteral("New"),
                    QStringLiteral("Provider=SQLite;Data Source=/srv/b.db"));
    cat::addAccount(QStringLiteral("third"), QStringLiteral("Third"),
                    QStringLiteral("Provider=SQLite;Data Source=/srv/c.db"));

    // Reads through the real name and not through the link. The first group must match byte for
    // byte; in the second the note keeps its place while name and connection change around it. The
    // third group is set off by a blank line, and the file now ends with a line end.
    QFile f(real);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(),
             other + "[mine]\nnote=" + gbkName +
                 "\nname=New\nconnection=Provider=SQLite;Data Source=/srv/b.db\nsetuptype=Standard\nclosed=0\n"
                 "\n[third]\nname=Third\nconnection=Provider=SQLite;Data Source=/srv/c.db\n"
                 "setuptype=Standard\nclosed=0\n");
    QVERIFY(QFileInfo(cat::path()).isSymLink());
    struct stat after {};
    QVERIFY(::stat(QFile::encodeName(real).constData(), &after) == 0);
    // A different inode means that a complete new file took the place of the old one. Writing into
    // the existing file would keep the inode, and an interrupted write could then leave half a
    // catalog behind.
    QVERIFY(after.st_ino != before.st_ino);
    QCOMPARE(after.st_mode & 07777, mode_t(0640));
    // The pattern has a wildcard on both sides and hidden files are included, so a temporary file
    // named after the catalog would be listed too. The company file does not match. The list comes
    // sorted by name, which fixes the order of the two expected entries.
    QCOMPARE(QDir(dir_.path()).entryList({QStringLiteral("*accounts.ini*")}, QDir::Files | QDir::Hidden | QDir::System),
             (QStringList{QStringLiteral("accounts.ini"), QStringLiteral("real-accounts.ini")}));
    QCOMPARE(cat::accounts().size(), 3);
    QVERIFY(cat::removeAccount(QStringLiteral("third")));
    // A new QFile is needed here. The one opened above still refers to the file as it was before
    // the removal, because each change puts a new file under the name.
    QFile again(real);
    QVERIFY(again.open(QIODevice::ReadOnly));
    QVERIFY(again.readAll().startsWith(other + "[mine]\nnote=" + gbkName + "\n"));
    QFile::remove(cat::path());
    QFile::remove(real);
}

// A catalog that is there but cannot be read (here a folder in its place; a
// file of mode 200 in tests/proof) is no empty catalog: every change fails
// clearly and leaves it, and so does a read.
void TestSession::catalogNeverRewritesWhatItCannotRead() {
    namespace cat = ledger::catalog;
    QFile::remove(cat::path());
    // Makes a folder under the very name of the catalog file. It exists, so the catalog cannot
    // treat it as "no file yet", but it cannot be read as a file.
    QVERIFY(QDir().mkpath(cat::path()));
    // Runs one change and expects a host::Error with the BadAccount number and a text that says
    // what is wrong. The return in the handler is the way to success; a change that throws nothing
    // falls through to QFAIL. The checks leave just this function when they fail, but the test is
    // marked as failed all the same.
    const auto fails = [](const std::function<void()>& change) {
        try {
            change();
        } catch (const host::Error& e) {
            QCOMPARE(e.number(), cat::BadAccount);
            QVERIFY2(e.description().contains(QStringLiteral("cannot be read")), qPrintable(e.description()));
            return;
        }
        QFAIL("no failure");
    };
    fails([] {
        cat::addAccount(QStringLiteral("a"), QStringLiteral("A"),
                        QStringLiteral("Provider=SQLite;Data Source=/tmp/a.db"));
    });
    fails([] { cat::setSetting(QStringLiteral("CanChangeMtsServer"), 0); });
    fails([] { cat::removeAccount(QStringLiteral("a")); });
    fails([] { cat::accounts(); });
    QVERIFY(QFileInfo(cat::path()).isDir());
    // The folder has to go before the next test. useCatalog() in init() clears the path with
    // QFile::remove, which does not delete folders, so the following tests would find it in place
    // of their catalog.
    QDir(cat::path()).removeRecursively();
}

// The setting is read afresh at each call, so a change takes effect at once. Numbers pass through
// as they are, 7 stays 7 and is not reduced to 1, while a missing setting and a text that is no
// number both give 1.
void TestSession::canChangeMtsServer() {
    auto ask = [] {
        return host::callLibraryFunction(QStringLiteral("lyappsvr.dll"), QStringLiteral("CanChangeMtsServer"));
    };
    QCOMPARE(ask(), Variant(int32_t(1)));  // no setting
    ledger::catalog::setSetting(QStringLiteral("CanChangeMtsServer"), 0);
    QCOMPARE(ask(), Variant(int32_t(0)));
    ledger::catalog::setSetting(QStringLiteral("CanChangeMtsServer"), 7);
    QCOMPARE(ask(), Variant(int32_t(7)));
    ledger::catalog::setSetting(QStringLiteral("CanChangeMtsServer"), QStringLiteral("yes"));
    QCOMPARE(ask(), Variant(int32_t(1)));  // no number: the default
    // Settings and accounts share the file without disturbing each other.
    ledger::catalog::addAccount(QStringLiteral("a"), QStringLiteral("A"),
                                QStringLiteral("Provider=SQLite;Data Source=/tmp/a.db"));
    // The file now holds the [ledger] group and one account. A count of 1 shows that the settings
    // group is not taken for an account.
    QCOMPARE(ledger::catalog::accounts().size(), 1);
}

// Covers the steps from a locale name to a language code: the part after "." or "@" does not
// count, "-" and "_" both separate, and the language must be zh before anything else matters. The
// territories TW, HK and MO then give cht and other Chinese names chs, unless a script is given.
void TestSession::languageForLocale_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("code");
    QTest::newRow("zh_CN") << "zh_CN.UTF-8"
                           << "chs";
    QTest::newRow("zh_SG") << "zh_SG"
                           << "chs";
    QTest::newRow("zh") << "zh"
                        << "chs";
    QTest::newRow("zh_TW") << "zh_TW.UTF-8"
                           << "cht";
    QTest::newRow("zh_HK") << "zh_HK.Big5-HKSCS"
                           << "cht";
    QTest::newRow("zh_MO") << "zh_MO"
                           << "cht";
    QTest::newRow("zh-Hant") << "zh-Hant"
                             << "cht";
    // The script outweighs the territory. SG alone gives chs, as the row zh_SG shows, but with
    // Hant the answer is cht. The next row is the reverse: HK alone would give cht, and Hans turns
    // it into chs.
    QTest::newRow("zh_Hant_SG") << "zh_Hant_SG"
                                << "cht";
    QTest::newRow("zh-Hans-HK") << "zh-Hans-HK"
                                << "chs";
    QTest::newRow("zh_CN modifier") << "zh_CN.GB18030@pinyin"
                                    << "chs";
    QTest::newRow("en_US") << "en_US.UTF-8"
                           << "en";
    // The territory alone must not decide: TW counts for Chinese, and German in Taiwan falls to
    // English like other languages without a translation.
    QTest::newRow("de_TW") << "de_TW"
                           << "en";
    QTest::newRow("ja_JP") << "ja_JP"
                           << "en";
    QTest::newRow("C") << "C.UTF-8"
                       << "en";
    QTest::newRow("POSIX") << "POSIX"
                           << "en";
    QTest::newRow("empty") << ""
                           << "en";
}

void TestSession::languageForLocale() {
    QFETCH(QString, locale);
    QFETCH(QString, code);
    QCOMPARE(ledger::languageForLocale(locale), code);
}

// An empty cell stands for a variable that is not set. LEDGER_LANGUAGE wins if it holds a known
// code; otherwise the locale variables are consulted in the order LC_ALL, LC_MESSAGES, LANG, and
// the first one that is set decides.
void TestSession::currentLanguage_data() {
    QTest::addColumn<QString>("ledgerLanguage");
    QTest::addColumn<QString>("lcAll");
    QTest::addColumn<QString>("lcMessages");
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("code");
    QTest::newRow("variable en over Chinese locale") << "en"
                                                     << "zh_CN.UTF-8"
                                                     << ""
                                                     << ""
                                                     << "en";
    QTest::newRow("variable cht") << "cht"
                                  << "C.UTF-8"
                                  << ""
                                  << ""
                                  << "cht";
    QTest::newRow("variable chs") << "chs"
                                  << "en_US.UTF-8"
                                  << ""
                                  << ""
                                  << "chs";
    // "fr" is no code the ledger knows, so the variable is passed over without an error and LC_ALL
    // decides: zh_TW gives cht. English would be the wrong answer here.
    QTest::newRow("variable unknown: locale") << "fr"
                                              << "zh_TW.UTF-8"
                                              << ""
                                              << ""
                                              << "cht";
    // The three variables lead to three different answers, cht, en and chs, so the result shows
    // which one was used. The next row does the same for LC_MESSAGES against LANG.
    QTest::newRow("LC_ALL first") << ""
                                  << "zh_HK.UTF-8"
                                  << "en_US"
                                  << "zh_CN"
                                  << "cht";
    QTest::newRow("LC_MESSAGES next") << ""
                                      << ""
                                      << "zh_CN.UTF-8"
                                      << "en_US"
                                      << "chs";
    QTest::newRow("LANG last") << ""
                               << ""
                               << ""
                               << "zh_MO.UTF-8"
                               << "cht";
    QTest::newRow("English locale") << ""
                                    << ""
                                    << ""
                                    << "en_GB.UTF-8"
                                    << "en";
}

void TestSession::currentLanguage() {
    QFETCH(QString, ledgerLanguage);
    QFETCH(QString, lcAll);
    QFETCH(QString, lcMessages);
    QFETCH(QString, lang);
    QFETCH(QString, code);
    // Names, values and saved contents belong together by index, so the order here must match the
    // one in the values array.
    const QByteArray names[] = {"LEDGER_LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    const QString values[] = {ledgerLanguage, lcAll, lcMessages, lang};
    QByteArray saved[4];
    for (int i = 0; i < 4; ++i) {
        saved[i] = qgetenv(names[i].constData());
        if (values[i].isEmpty())
            qunsetenv(names[i].constData());
        else
            qputenv(names[i].constData(), values[i].toUtf8());
    }
    // Both results are taken while the variables are in force but compared only after the old ones
    // are back. A failed QCOMPARE leaves the function at once and would otherwise skip the loop
    // that restores the environment.
    const QString direct = ledger::currentLanguage();
    const Variant viaComponent =
        host::get(host::createObject(QStringLiteral("MOXLangInfo.LangInfo")), QStringLiteral("CurrentLanguage"));
    for (int i = 0; i < 4; ++i) {
        if (saved[i].isNull())
            qunsetenv(names[i].constData());
        else
            qputenv(names[i].constData(), saved[i]);
    }
    QCOMPARE(direct, code);
    QCOMPARE(viaComponent, Variant(code));
}

// The expected texts come from the .ts sources, while the loader reads the .qm files made from
// them. A row therefore fails when a compiled file is out of date or lacks a text. A key missing
// from a source file stops the building of rows, with a message that names the key.
void TestSession::loaderEveryText_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");
    for (const QString& code : {QStringLiteral("en"), QStringLiteral("cht")}) {
        const QHash<QString, QString> pairs = tsPairs(code);
        for (const QString& key : kToolTexts) {
            QVERIFY2(pairs.contains(key), qPrintable(code + QStringLiteral(" lacks ") + key));
            QTest::addRow("%s %s", qPrintable(code), qPrintable(key)) << code << key << pairs.value(key);
        }
        QTest::addRow("chs %s", qPrintable(kToolTexts.first())) << "chs" << kToolTexts.first() << kToolTexts.first();
    }
}

void TestSession::loaderEveryText() {
    QFETCH(QString, language);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    QVERIFY(!expected.isEmpty());
    // A translation equal to its key would mean that the text was never translated. Simplified
    // Chinese is exempt, because the keys themselves are written in it and come back unchanged.
    if (language != QLatin1String("chs")) QVERIFY(expected != key);
    host::ObjectRef loader = host::createObject(QStringLiteral("V5ResLoader.Loader"));
    // An empty ResDirectory does not mean the current folder; it selects the loader's standard
    // search folders, which loaderFailures lists.
    host::put(loader, QStringLiteral("ResDirectory"), QString());
    host::put(loader, QStringLiteral("ResFileBaseName"), QStringLiteral("V5Base"));
    host::put(loader, QStringLiteral("LanguageID"), language);
    QCOMPARE(host::call(loader, QStringLiteral("LoadString"), {Arg::byVal(key)}), Variant(expected));
    QCOMPARE(host::call(loader, QStringLiteral("LoadString2"), {Arg::byVal(key)}), Variant(expected));
}

void TestSession::loaderFailures() {
    host::ObjectRef loader = host::createObject(QStringLiteral("V5ResLoader.Loader"));
    // Without settings it looks next to the program, in the base name V5Base.
    host::put(loader, QStringLiteral("LanguageID"), QStringLiteral("en"));
    QCOMPARE(host::call(loader, QStringLiteral("LoadString"), {Arg::byVal(QStringLiteral("系统工具"))}),
             Variant(QStringLiteral("System Tools")));
    // The search folders are not reached through the late-bound interface, so the test goes down
    // to the concrete class. For a program in /opt/x/bin the list is /opt/x/bin/translations
    // followed by /opt/x/share/gltool/translations, the second after cleanPath has resolved the
    // "..".
    const auto* typed = dynamic_cast<ledger::ResLoader*>(loader.get());
    QCOMPARE(typed->searchFolders(), (QStringList{host::process::programFolder() + QStringLiteral("/translations"),
                                                  QDir::cleanPath(host::process::programFolder() +
                                                                  QStringLiteral("/../share/gltool/translations"))}));

    // Gives the number of the failure that LoadString raises, or 0 when it succeeds, as the last
    // check of this test expects. The loader is captured by reference, so each call uses the
    // settings put just before it.
    auto failure = [&](const QString& key) {
        return testsupport::failureNumber([&] { host::call(loader, QStringLiteral("LoadString"), {Arg::byVal(key)}); });
    };
    // A key the files lack.
    QCOMPARE(failure(QStringLiteral("没有这个键")), ledger::ResKeyMissing);
    host::put(loader, QStringLiteral("LanguageID"), QStringLiteral("cht"));
    QCOMPARE(failure(QStringLiteral("没有这个键")), ledger::ResKeyMissing);
    QCOMPARE(failure(QString()), ledger::ResKeyMissing);
    // An unknown language.
    host::put(loader, QStringLiteral("LanguageID"), QStringLiteral("fr"));
    QCOMPARE(failure(QStringLiteral("系统工具")), ledger::ResBadLanguage);
    // A missing folder, and a base name without files.
    host::put(loader, QStringLiteral("LanguageID"), QStringLiteral("en"));
    host::put(loader, QStringLiteral("ResDirectory"), dir_.filePath(QStringLiteral("no-such-folder")));
    QCOMPARE(failure(QStringLiteral("系统工具")), ledger::ResFileMissing);
    // The failure remains available as the current one after the call has returned. Its text must
    // name the file that was looked for, or a missing translation would be hard to trace.
    QVERIFY(host::currentFailure().description.contains(QStringLiteral("V5Base_en.qm")));
    host::put(loader, QStringLiteral("ResDirectory"), QString());
    host::put(loader, QStringLiteral("ResFileBaseName"), QStringLiteral("Other"));
    QCOMPARE(failure(QStringLiteral("系统工具")), ledger::ResFileMissing);
    // A base name that carries a path ends in the same failure as one without files, although
    // V5Base itself exists. The value is expected to be a plain name; folders belong in
    // ResDirectory.
    host::put(loader, QStringLiteral("ResFileBaseName"), QStringLiteral("../V5Base"));
    QCOMPARE(failure(QStringLiteral("系统工具")), ledger::ResFileMissing);
    // Simplified Chinese is the keys' language: no file needed.
    host::put(loader, QStringLiteral("LanguageID"), QStringLiteral("chs"));
    host::put(loader, QStringLiteral("ResDirectory"), dir_.filePath(QStringLiteral("no-such-folder")));
    QCOMPARE(failure(QStringLiteral("系统工具")), 0);
}

void TestSession::toolTranslation_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("chs") << "chs"
                         << "系统工具"
                         << "系统工具";
    QTest::newRow("en") << "en"
                        << "系统工具"
                        << "System Tools";
    // The key has no blanks around it, yet the text does. The translation has to look up the bare
    // text and put the same margins back, here two blanks before and one after.
    QTest::newRow("cht margins") << "cht"
                                 << "  系统工具 "
                                 << "  系統工具 ";
    QTest::newRow("cht refusal") << "cht"
                                 << "当前使用的功能与其他用户有冲突,目前无法使用!"
                                 << "目前使用的功能與其他使用者衝突，暫時無法使用！";
    // Where the loader reports a missing key as a failure, the tool's translation hands the text
    // back unchanged, so a text without a translation is still shown to the user.
    QTest::newRow("en unknown text kept") << "en"
                                          << "未知"
                                          << "未知";
}

// The tool's own translation, over these components, as the programs run it.
void TestSession::toolTranslation() {
    QFETCH(QString, language);
    QFETCH(QString, text);
    QFETCH(QString, expected);
    qputenv("LEDGER_LANGUAGE", language.toUtf8());
    // Clears what the language module remembers, so that the language set above is used and not
    // the one of an earlier row. The second reset, after the variable is removed, does the same
    // for the tests that follow.
    mdlLanguage::ResetForTesting();
    QCOMPARE(mdlLanguage::TranslateText(text), expected);
    qunsetenv("LEDGER_LANGUAGE");
    mdlLanguage::ResetForTesting();
}

// Uses the dictionary in two ways, through its C++ interface and through late-bound calls on a
// second reference to the same object. Values stored one way must be readable the other way.
void TestSession::valueDictionary() {
    std::shared_ptr<host::ValueDictionary> d = host::newValueDictionary();
    const host::ObjectRef dref = d;
    auto probe = std::make_shared<Probe>();
    Variant one(int32_t(1)), ref(probe), text(QStringLiteral("一般"));
    d->SetValue(QStringLiteral("1"), text);
    d->SetValue(QStringLiteral("obj"), ref);
    host::call(dref, QStringLiteral("SetValue"), {Arg::byVal(QStringLiteral("bAdjustVoucher")), Arg::byRef(one)});
    one = Variant(int32_t(9));  // a copy was kept
    QCOMPARE(d->GetValue(QStringLiteral("bAdjustVoucher"), Variant()), Variant(int32_t(1)));
    QCOMPARE(host::call(dref, QStringLiteral("GetValue"), {Arg::byVal(QStringLiteral("1")), Arg::byVal(QString())}),
             Variant(QStringLiteral("一般")));
    QCOMPARE(d->GetValue(QStringLiteral("obj"), Variant()).toObject().get(), static_cast<host::Object*>(probe.get()));
    // For a key that is not there the second argument comes back. It is an empty text here and not
    // an empty variant, so the check shows that the caller's default is used.
    QCOMPARE(d->GetValue(QStringLiteral("missing"), Variant(QString())), Variant(QString()));
    QVERIFY(d->GetValue(QStringLiteral("OBJ"), Variant()).isEmpty());  // letter case counts
    text = Variant(QStringLiteral("新"));
    d->SetValue(QStringLiteral("1"), text);
    QCOMPARE(d->GetValue(QStringLiteral("1"), Variant()), Variant(QStringLiteral("新")));
    // The keys stay in the order in which they were first stored. Setting "1" again replaced its
    // value but did not move it to the end.
    QCOMPARE(dynamic_cast<ledger::ValueDictionary*>(d.get())->keys(),
             (QStringList{QStringLiteral("1"), QStringLiteral("obj"), QStringLiteral("bAdjustVoucher")}));
}

// Blanks around the answer and letter case do not matter, and the Chinese word for yes is accepted
// like "y" and "yes". Everything else is a no, including an empty line, in keeping with the
// capital N in the prompt.
void TestSession::consoleQuestion_data() {
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<bool>("answer");
    QTest::newRow("y") << QByteArray("y\n") << true;
    QTest::newRow("yes") << QByteArray("yes\n") << true;
    QTest::newRow("YES blanks") << QByteArray("  YES \n") << true;
    QTest::newRow("shi") << QStringLiteral("是\n").toUtf8() << true;
    QTest::newRow("n") << QByteArray("n\n") << false;
    QTest::newRow("empty line") << QByteArray("\n") << false;
    QTest::newRow("other word") << QByteArray("sure\n") << false;
}

void TestSession::consoleQuestion() {
    QFETCH(QByteArray, typed);
    QFETCH(bool, answer);
    // Standard input is the terminal; the dialogue goes through the terminal device.
    Pty pty;
    ledger::ConsoleStreams s;
    s.out = std::tmpfile();
    s.err = std::tmpfile();
    // The two settings have different jobs: inputFd decides whether a person is there to be asked,
    // and terminalPath names the device on which the question is shown and answered. Here both
    // lead to the same terminal.
    s.terminalPath = pty.slaveName;
    s.inputFd = pty.slave;
    ledger::ConsoleMessageService ms(s);
    pty.type(typed);
    Variant flag(true);
    QCOMPARE(ms.AskQuestion(QStringLiteral("确定要反过账吗？"), flag), answer);
    // Checks with contains and not for equality, since the terminal can also hold the echo of the
    // typed answer and turn line ends into its own form.
    QVERIFY(pty.output().contains(QStringLiteral("确定要反过账吗？ [y/N] ").toUtf8()));
    QCOMPARE(readAll(s.out), QString());  // standard output stays for results
    QCOMPARE(readAll(s.err), QString());
    std::fclose(s.out);
    std::fclose(s.err);
}

void TestSession::consoleQuestionOnStandardInput() {
    // No terminal device to open, but the standard input is a terminal: asked
    // there, the prompt on standard error.
    Pty pty;
    ledger::ConsoleStreams s;
    s.out = std::tmpfile();
    s.err = std::tmpfile();
    // A file that does not exist, so opening the terminal device fails. This forces the service to
    // use the descriptor of the standard input instead.
    s.terminalPath = dir_.filePath(QStringLiteral("no-tty"));
    s.inputFd = pty.slave;
    ledger::ConsoleMessageService ms(s);
    pty.type("y\n");
    Variant flag(true);
    QVERIFY(ms.AskQuestion(QStringLiteral("Go?"), flag));
    QCOMPARE(readAll(s.err), QStringLiteral("Go? [y/N] "));
    // The end of the input is a no.
    ::close(pty.master);
    // Closing the master hangs up the terminal, so the next read on the slave finds no more input,
    // which must count as a no and not as an error or an endless wait. The -1 keeps the destructor
    // from closing the descriptor again.
    pty.master = -1;
    QVERIFY(!ms.AskQuestion(QStringLiteral("Go?"), flag));
    std::fclose(s.out);
    std::fclose(s.err);
}

void TestSession::consoleQuestionWithoutTerminal() {
    // The standard input is a pipe: no question, even with a terminal device
    // at hand, and the input is never read.
    Pty pty;
    int writeEnd = -1;
    const int input = pipeWithInput("yes\n", writeEnd);
    ledger::ConsoleStreams s;
    s.out = std::tmpfile();
    s.err = std::tmpfile();
    s.terminalPath = pty.slaveName;
    s.inputFd = input;
    ledger::ConsoleMessageService ms(s);
    // A "y" waits on the terminal as well as a "yes" in the pipe. If the service asked after all,
    // on either of them, it would get a yes and the check below would fail.
    pty.type("y\n");
    Variant flag(true);
    QVERIFY(!ms.AskQuestion(QStringLiteral("Go?"), flag));
    QVERIFY(!pty.output().contains("Go?"));
    QCOMPARE(readAll(s.err), QString());
    // A plain file as the standard input is no terminal either.
    QFile plain(dir_.filePath(QStringLiteral("answers.txt")));
    QVERIFY(plain.open(QIODevice::ReadWrite));
    plain.write("y\n");
    plain.flush();
    // Goes back to the start, so that the "y" is there to be read. Left at the end of the file, a
    // service that did read would find nothing and answer no for the wrong reason.
    plain.seek(0);
    s.inputFd = plain.handle();
    QVERIFY(!ledger::ConsoleMessageService(s).AskQuestion(QStringLiteral("Go?"), flag));
    // The answer-yes setting answers without asking.
    ledger::setConsoleAnswerYes(true);
    // The same service refused the question a moment ago, so the setting is looked up when the
    // question is asked and not when the service is made. It holds for the whole process, hence
    // the reset two lines below.
    QVERIFY(ms.AskQuestion(QStringLiteral("Go?"), flag));
    QVERIFY(ledger::consoleAnswerYes());
    ledger::setConsoleAnswerYes(false);
    char buf[8];
    // The text "yes" and its line end make four bytes, and all four must still be in the pipe
    // after the questions above.
    QCOMPARE(::read(input, buf, sizeof buf), ssize_t(4));  // the pipe was never read
    ::close(input);
    ::close(writeEnd);
    std::fclose(s.out);
    std::fclose(s.err);
}

void TestSession::consoleInfoErrorAndNotation() {
    ledger::ConsoleStreams s;
    s.out = std::tmpfile();
    s.err = std::tmpfile();
    ledger::ConsoleMessageService ms(s);
    ms.ShowInfo(QStringLiteral("没有本期已过账的凭证!"));
    // The source is filled in to show that it does not appear: the line on standard error consists
    // of the word error, the number and the description.
    host::Failure f;
    f.number = 16390;
    f.description = QStringLiteral("当前使用的功能与其他用户有冲突,目前无法使用!");
    f.source = QStringLiteral("TaskGate.Request");
    ms.ShowError(f, {});
    QCOMPARE(readAll(s.out), QStringLiteral("没有本期已过账的凭证!\n"));
    QCOMPARE(readAll(s.err), QStringLiteral("error 16390: 当前使用的功能与其他用户有冲突,目前无法使用!\n"));

    // The late-bound ShowError shows the current failure.
    host::setCurrentFailure(f);
    // ShowError is called here by name and without arguments, so it has to fetch the failure set
    // just above. The cast to host::Object selects the late-bound way in.
    host::call(std::static_pointer_cast<host::Object>(std::make_shared<ledger::ConsoleMessageService>(s)),
               QStringLiteral("ShowError"));
    QVERIFY(readAll(s.err).endsWith(QStringLiteral("error 16390: 当前使用的功能与其他用户有冲突,目前无法使用!\n")));
    // The current failure outlives this test, so it is cleared before another test can take it for
    // its own.
    host::clearFailure();

    // Notation: the text exactly as given, no line end added.
    const QString report = QStringLiteral("2024.3 记 - 1 成功反过账\r\n----\r\n成功反过账的凭证共 1 张\r\n\r\n\r\n");
    FILE* out2 = std::tmpfile();
    FILE* err2 = std::tmpfile();
    ledger::ConsoleStreams s2;
    s2.out = out2;
    s2.err = err2;
    host::ObjectRef n = std::make_shared<ledger::ConsoleNotation>(s2);
    host::put(n, QStringLiteral("MaxBuf"), int32_t(100000000));
    host::put(n, QStringLiteral("Text"), report);
    // The title given to ShowDialog is not part of the output. Standard output has to equal the
    // report exactly, so that it can be redirected to a file.
    host::call(n, QStringLiteral("ShowDialog"), {Arg::byVal(QStringLiteral("凭证反过账结果"))});
    QCOMPARE(readAll(out2), report);
    QCOMPARE(readAll(err2), QString());

    // Longer than MaxBuf: cut there, with a note on standard error.
    FILE* out3 = std::tmpfile();
    FILE* err3 = std::tmpfile();
    s2.out = out3;
    s2.err = err3;
    host::ObjectRef cut = std::make_shared<ledger::ConsoleNotation>(s2);
    // MaxBuf counts UTF-16 units. The fourth unit of this text is the first half of a surrogate
    // pair, so a cut at 4 would leave half a character; the output goes back to three units and
    // gives "abc". The property itself still reads 4.
    host::put(cut, QStringLiteral("MaxBuf"), int32_t(4));
    host::put(cut, QStringLiteral("Text"), QStringLiteral("abc\U0001F600def"));  // the cut would split the pair
    host::call(cut, QStringLiteral("ShowDialog"), {Arg::byVal(QStringLiteral("x"))});
    QCOMPARE(readAll(out3), QStringLiteral("abc"));
    QVERIFY(readAll(err3).contains(QStringLiteral("cut")));
    QCOMPARE(host::get(cut, QStringLiteral("MaxBuf")), Variant(int32_t(4)));
    for (FILE* f2 : {s.out, s.err, out2, err2, out3, err3}) std::fclose(f2);
}

void TestSession::consoleNotationStreamed_data() {
    QTest::addColumn<QStringList>("pieces");
    QTest::addColumn<int>("maxBuf");
    const QStringList report{QStringLiteral("2026.12 记 - 1 成功反过账\r\n"),
                             QStringLiteral("2026.12 记 - 2 成功反过账\r\n"),
                             QStringLiteral("----\r\n成功反过账的凭证共 2 张\r\n\r\n\r\n")};
    // A limit of 0 means no limit, not an empty output.
    QTest::newRow("no limit") << report << 0;
    QTest::newRow("limit above the text") << report << 100000000;
    // The first piece is 21 units long, line end included, so a limit of 30 falls nine units into
    // the second piece. The row after this one sets the limit to those 21 units, where the second
    // piece must be dropped as a whole and the note must still appear.
    QTest::newRow("cut inside the second piece") << report << 30;
    QTest::newRow("cut at a piece's end") << report << int(report[0].size());
    // The limit has to be counted across pieces: "ab" and "c" make three units, and the fourth is
    // the first half of the pair. As with the whole text, the output must stop after "abc".
    QTest::newRow("cut inside a surrogate pair")
        << QStringList{QStringLiteral("ab"), QStringLiteral("c\U0001F600def")} << 4;
    QTest::newRow("no text") << QStringList{} << 10;
}

void TestSession::consoleNotationStreamed() {
    // Shown piece by piece, the text and the note are those of the whole text.
    QFETCH(QStringList, pieces);
    QFETCH(int, maxBuf);
    // Shows the same text with new streams, either piece by piece or as a whole, and returns
    // standard output and standard error as a pair. The pair from the whole text serves as the
    // expected value, so the two ways cannot drift apart unnoticed.
    const auto shown = [&](bool streamed) {
        FILE* out = std::tmpfile();
        FILE* err = std::tmpfile();
        ledger::ConsoleStreams s;
        s.out = out;
        s.err = err;
        auto n = std::make_shared<ledger::ConsoleNotation>(s);
        host::put(host::ObjectRef(n), QStringLiteral("MaxBuf"), int32_t(maxBuf));
        if (streamed) {
            n->showStreamed(QStringLiteral("x"), [&](const host::TextWriter& write) {
                for (const QString& p : pieces) write(p);
            });
        } else {
            const host::ObjectRef obj = n;
            host::put(obj, QStringLiteral("Text"), pieces.join(QString()));
            host::call(obj, QStringLiteral("ShowDialog"), {Arg::byVal(QStringLiteral("x"))});
        }
        const QStringList got{readAll(out), readAll(err)};
        std::fclose(out);
        std::fclose(err);
        return got;
    };
    const QStringList whole = shown(false);
    QCOMPARE(shown(true), whole);
    // Guards against both ways wrongly leaving out the note, which the comparison above would not
    // notice. A limit of 0 is excluded because it never cuts.
    if (maxBuf > 0 && pieces.join(QString()).size() > maxBuf) QVERIFY(whole[1].contains(QStringLiteral("cut")));
}

void TestSession::loginSqlite() {
    ledger::catalog::Account acct;
    acct.id = QStringLiteral("demo");
    acct.name = QStringLiteral("演示公司");
    acct.connectionString = company_;
    acct.setupType = QStringLiteral("Standard");
    ledger::catalog::addAccount(acct);
    // The company file is shared with other login tests, so the table may already hold rows. The
    // check further down expects exactly one more than this count.
    const int logBefore = fixture::count(company_, QStringLiteral("SELECT COUNT(*) FROM t_log"));

    auto script = std::make_shared<fixture::ScriptedPrompt::Shared>();
    script->attempts = {fixture::attempt(QStringLiteral("demo"), QStringLiteral("boss"))};
    host::ObjectRef login = std::make_shared<ledger::Login>(fixture::scripted(script));
    QVERIFY(host::get(login, QStringLiteral("PropsString")).toText().isEmpty());
    QCOMPARE(host::get(login, QStringLiteral("LogStatus")), Variant(int32_t(0)));

    Variant canChange(false);
    const Variant ok = host::call(
        login, QStringLiteral("login"),
        {Arg::byVal(QStringLiteral("super")), Arg::byVal(QStringLiteral("系统工具")), Arg::byRef(canChange)});
    QCOMPARE(ok, Variant(true));
    QCOMPARE(script->seen.size(), 1);
    QCOMPARE(script->seen[0].title, QStringLiteral("系统工具"));
    QCOMPARE(script->seen[0].accounts.size(), 1);
    // The prompt is told what the third argument of the call said, here false. loginCancel passes
    // true and checks the opposite.
    QVERIFY(!script->seen[0].canChangeServer);
    QVERIFY(script->seen[0].refusal.isEmpty());

    const QString props = host::get(login, QStringLiteral("PropsString")).toText();
    // The tool cuts the connection string between the first '{' and the first '}'.
    const qsizetype open = props.indexOf(QLatin1Char('{'));
    const qsizetype close = props.indexOf(QLatin1Char('}'));
    QVERIFY(open >= 0 && close > open);
    QCOMPARE(props.mid(open + 1, close - open - 1), company_);
    QVERIFY(props.startsWith(QStringLiteral("ConnectString={")));
    // Reads the string back with the ledger's own parser, so that writing and reading are checked
    // against each other. SubID is expected to be "GL", although neither the account nor the
    // prompt supplied it.
    const ledger::Session s = ledger::parsePropsString(props);
    QCOMPARE(s.userName, QStringLiteral("boss"));
    QCOMPARE(s.userId, 1);
    QCOMPARE(s.acctId, QStringLiteral("demo"));
    QCOMPARE(s.acctName, QStringLiteral("演示公司"));
    QCOMPARE(s.subId, QStringLiteral("GL"));
    QCOMPARE(s.setupType, QStringLiteral("Standard"));
    QVERIFY(!s.acctClosed);

    QCOMPARE(host::get(login, QStringLiteral("UserName")), Variant(QStringLiteral("boss")));
    QCOMPARE(host::get(login, QStringLiteral("LogStatus")), Variant(int32_t(1)));
    QCOMPARE(host::get(login, QStringLiteral("AcctName")), Variant(QStringLiteral("演示公司")));
    QCOMPARE(host::get(login, QStringLiteral("AcctID")), Variant(QStringLiteral("demo")));
    QCOMPARE(host::get(login, QStringLiteral("SubID")), Variant(QStringLiteral("GL")));
    QCOMPARE(host::get(login, QStringLiteral("SetupType")), Variant(QStringLiteral("Standard")));
    QCOMPARE(host::get(login, QStringLiteral("AcctClosed")), Variant(false));

    // One log row, with the user, the machine and a timestamp in the ledger's form.
    QCOMPARE(fixture::count(company_, QStringLiteral("SELECT COUNT(*) FROM t_log")), logBefore + 1);
    {
        host::ConnectionRef c = host::Connection::open(company_);
        QSqlQuery q(c->database());
        // The highest rowid belongs to the row inserted last, which is the one this login wrote.
        // Ordering by the timestamp would be ambiguous for logins within the same second.
        QVERIFY(q.exec(QStringLiteral(
            "SELECT FDate, FUserID, FFunctionID, FDescription, FMachineName FROM t_log ORDER BY rowid DESC LIMIT 1")));
        QVERIFY(q.next());
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$"))
                     .match(q.value(0).toString())
                     .hasMatch(),
                 qPrintable(q.value(0).toString()));
        // The stored text carries no time zone and is read as local time, so the column must be
        // written in local time too. The 120 seconds leave room for a slow machine.
        QCOMPARE(QDateTime::fromString(q.value(0).toString(), Qt::ISODate).secsTo(QDateTime::currentDateTime()) < 120,
                 true);
        QCOMPARE(q.value(1).toInt(), 1);
        QCOMPARE(q.value(2).toString(), QStringLiteral("Login"));
        QVERIFY(q.value(3).toString().contains(QStringLiteral("boss")));
        QCOMPARE(q.value(4).toString(), host::process::computerName());
    }

    // Shutdown ends the login.
    host::call(login, QStringLiteral("Shutdown"));
    QVERIFY(host::get(login, QStringLiteral("PropsString")).toText().isEmpty());
    QCOMPARE(host::get(login, QStringLiteral("LogStatus")), Variant(int32_t(0)));
}

void TestSession::loginRefusalsThenSuccess() {
    ledger::catalog::addAccount(QStringLiteral("demo"), QStringLiteral("Demo"), company_);
    // The file missing.db is never created. Opening it must fail and not make a new, empty
    // company, and the refusal must name the company so that the user knows which one is meant.
    ledger::catalog::addAccount(QStringLiteral("gone"), QStringLiteral("Gone"),
                                ledger::sqliteConnectionString(dir_.filePath(QStringLiteral("missing.db"))));
    auto script = std::make_shared<fixture::ScriptedPrompt::Shared>();
    // One attempt for each reason to refuse, then a good one. The name with ";" is refused because
    // that character separates the entries of the property string. The clerk exists but is no
    // administrator, which the role "super" asks for.
    script->attempts = {
        fixture::attempt(QStringLiteral("demo"), QString()),
        fixture::attempt(QStringLiteral("demo"), QStringLiteral("nobody")),
        fixture::attempt(QStringLiteral("demo"), QStringLiteral("bo;ss")),
        fixture::attempt(QStringLiteral("nosuch"), QStringLiteral("boss")),
        fixture::attempt(QStringLiteral("gone"), QStringLiteral("boss")),
        fixture::attempt(QStringLiteral("demo"), QStringLiteral("clerk")),
        fixture::attempt(QStringLiteral("demo"), QStringLiteral(" boss ")),
    };
    ledger::Login login(fixture::scripted(script));
    QVERIFY(login.login(QStringLiteral("super"), QStringLiteral("T"), false));
    // The prompt is asked once for each of the seven attempts. The last one succeeds, so there is
    // no eighth question.
    QCOMPARE(script->seen.size(), 7);
    // The refusal of an attempt is shown with the next question, so refusal(i) belongs to attempt
    // i - 1. For example, attempt 1 is "nobody", and its refusal stands in refusal(2). The first
    // question has none. The offered list is shifted in the same way.
    auto refusal = [&](int i) { return script->seen[i].refusal; };
    QVERIFY(refusal(0).isEmpty());
    QVERIFY2(refusal(1).contains(QStringLiteral("user name")), qPrintable(refusal(1)));
    QVERIFY2(refusal(2).contains(QStringLiteral("nobody")) && refusal(2).contains(QStringLiteral("not a user")),
             qPrintable(refusal(2)));
    QVERIFY2(refusal(3).contains(QStringLiteral("';'")), qPrintable(refusal(3)));
    QVERIFY2(refusal(4).contains(QStringLiteral("Choose a company")), qPrintable(refusal(4)));
    QVERIFY2(refusal(5).contains(QStringLiteral("Gone")), qPrintable(refusal(5)));
    QVERIFY2(refusal(6).contains(QStringLiteral("not an administrator")), qPrintable(refusal(6)));
    // The previous attempt comes back to the prompt, without its password.
    QCOMPARE(script->offered[2].userName, QStringLiteral("nobody"));
    QCOMPARE(login.session().userName, QStringLiteral("boss"));  // blanks around the name dropped
}

// The role "super" lets in administrators and nobody else, however the role is spelled, while
// another role admits any user of the company. User names are compared with their letter case, so
// "Boss" is not the user "boss".
void TestSession::loginRoles_data() {
    QTest::addColumn<QString>("role");
    QTest::addColumn<QString>("user");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("super, administrator") << "super"
                                          << "boss" << true;
    QTest::newRow("super, not administrator") << "super"
                                              << "clerk" << false;
    QTest::newRow("SUPER, not administrator") << "SUPER"
                                              << "clerk" << false;
    QTest::newRow("other role, not administrator") << "user"
                                                   << "clerk" << true;
    QTest::newRow("name letter case counts") << "user"
                                             << "Boss" << false;
}

void TestSession::loginRoles() {
    QFETCH(QString, role);
    QFETCH(QString, user);
    QFETCH(bool, accepted);
    ledger::catalog::addAccount(QStringLiteral("demo"), QStringLiteral("Demo"), company_);
    const int before = fixture::count(company_, QStringLiteral("SELECT COUNT(*) FROM t_log"));
    // No prompt is needed here, because attempt() checks a single set of entries directly. It
    // returns an empty text when the login succeeds and otherwise the reason for the refusal, so
    // emptiness is the sign of success.
    ledger::Login login;
    const QString refusal = login.attempt(role, fixture::attempt(QStringLiteral("demo"), user), false);
    QCOMPARE(refusal.isEmpty(), accepted);
    QCOMPARE(login.loggedIn(), accepted);
    // An accepted login writes one row to the log and a refused one writes nothing.
    QCOMPARE(fixture::count(company_, QStringLiteral("SELECT COUNT(*) FROM t_log")), before + (accepted ? 1 : 0));
}

void TestSession::loginCancel() {
    ledger::catalog::addAccount(QStringLiteral("demo"), QStringLiteral("Demo"), company_);
    const int before = fixture::count(company_, QStringLiteral("SELECT COUNT(*) FROM t_log"));
    auto script = std::make_shared<fixture::ScriptedPrompt::Shared>();
    script->attempts = {fixture::attempt(QStringLiteral("demo"), QStringLiteral("nobody"))};  // refused, then cancelled
    host::ObjectRef login = std::make_shared<ledger::Login>(fixture::scripted(script));
    QCOMPARE(host::call(login, QStringLiteral("login"),
                        {Arg::byVal(QStringLiteral("super")), Arg::byVal(QStringLiteral("T")), Arg::byVal(true)}),
             Variant(false));
    // The first question gets the unknown user; the second finds the list empty and cancels. The
    // refusal alone must not end the login, and the cancel must end it without an error.
    QCOMPARE(script->seen.size(), 2);
    QVERIFY(script->seen[1].canChangeServer);
    QVERIFY(host::get(login, QStringLiteral("PropsString")).toText().isEmpty());
    QCOMPARE(fixture::count(company_, QStringLiteral("SELECT COUNT(*) FROM t_log")), before);

    // Without a prompt (the console form) a login is always false.
    QCOMPARE(host::call(host::ObjectRef(std::make_shared<ledger::Login>()), QStringLiteral("login"),
                        {Arg::byVal(QStringLiteral("super")), Arg::byVal(QStringLiteral("T")), Arg::byVal(true)}),
             Variant(false));
    // An empty catalog says so.
    fixture::useCatalog(dir_);
    auto empty = std::make_shared<fixture::ScriptedPrompt::Shared>();
    QVERIFY(!ledger::Login(fixture::scripted(empty)).login(QStringLiteral("super"), QString(), false));
    // The message is there at the first question, before any attempt was made, so the user learns
    // at once why there is no company to choose.
    QVERIFY(empty->seen[0].refusal.contains(QStringLiteral("no company")));
}

void TestSession::loginRefusesBrace() {
    // A hand-edited catalog whose connection string holds '}'.
    {
        // The file is written directly because addAccount would refuse this connection string. The
        // login has to check again, since the catalog may be edited by hand and a "}" would cut
        // the string short: everything from "}x" on would be lost.
        QFile f(ledger::catalog::path());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("[bad]\nname=Bad\nconnection=Provider=SQLite;Data Source=%1}x\n")
                    .arg(dir_.filePath(QStringLiteral("b")))
                    .toUtf8());
    }
    ledger::Login login;
    const QString refusal =
        login.attempt(QStringLiteral("super"), fixture::attempt(QStringLiteral("bad"), QStringLiteral("boss")), false);
    QVERIFY2(refusal.contains(QStringLiteral("'}'")), qPrintable(refusal));
    QVERIFY(!login.loggedIn());
}

void TestSession::loginLock() {
    ledger::catalog::addAccount(QStringLiteral("demo"), QStringLiteral("Demo"), company_);
    auto firstLogin = std::make_shared<ledger::Login>();
    auto secondLogin = std::make_shared<ledger::Login>();
    // Second handles on the same two objects: the concrete pointers serve for attempt() and
    // shutdown(), these for the calls by name.
    const host::ObjectRef first = firstLogin, second = secondLogin;
    QVERIFY(
        firstLogin
            ->attempt(QStringLiteral("super"), fixture::attempt(QStringLiteral("demo"), QStringLiteral("boss")), false)
            .isEmpty());
    QVERIFY(
        secondLogin
            ->attempt(QStringLiteral("super"), fixture::attempt(QStringLiteral("demo"), QStringLiteral("boss")), false)
            .isEmpty());

    // Asks for the same function, year and period each time, so the calls compete for one lock.
    // The arguments mix references and values as a late-bound caller may. The result is a handle
    // of at least 1, or 0 when another login holds the lock.
    auto taskexec = [](const host::ObjectRef& l) {
        Variant code(int32_t(1)), task(QStringLiteral("Gl0407")), year(int32_t(2024)), period(int32_t(3));
        return host::call(l, QStringLiteral("taskexec"),
                          {Arg::byRef(code), Arg::byRef(task), Arg::byVal(host::process::computerName()),
                           Arg::byVal(int16_t(3)), Arg::byRef(year), Arg::byRef(period)})
            .toInt32();
    };
    const int32_t handle = taskexec(first);
    QVERIFY(handle >= 1);
    QCOMPARE(taskexec(second), 0);  // held by the first
    Variant h(handle);
    // A handle is good just for the login that received it. The second login knows the number but
    // gets false, and the lock stays until the first one commits it.
    QCOMPARE(host::call(second, QStringLiteral("CommitTask"), {Arg::byRef(h)}), Variant(false));  // not the second's
    QCOMPARE(host::call(first, QStringLiteral("CommitTask"), {Arg::byRef(h)}), Variant(true));
    const int32_t again = taskexec(second);
    QVERIFY(again >= 1);
    // The second login never commits its task, so the success of the first one afterwards proves
    // that Shutdown gives back locks that are still held.
    host::call(second, QStringLiteral("Shutdown"));  // releases what it held
    QVERIFY(taskexec(first) >= 1);
    // The first login took the lock again in the line above. It has to release it here, or the
    // published session further down would get 0.
    firstLogin->shutdown();

    // A login component that never logged in serves the lock of the published session.
    QVERIFY_THROWS_EXCEPTION(host::Error, taskexec(std::make_shared<ledger::Login>()));
    ledger::Session s;
    s.connectionString = company_;
    s.userName = QStringLiteral("boss");
    s.userId = 1;
    // Puts the session where the rest of the process looks for it, under the process id and the
    // name PropsString. The new login component finds its company and user there, although it was
    // never logged in itself.
    ledger::attrs::add(host::process::id(), QStringLiteral("PropsString"), Variant(ledger::makePropsString(s)));
    const host::ObjectRef published = std::make_shared<ledger::Login>();
    QVERIFY(taskexec(published) >= 1);
    // Argument counts: six or seven.
    QVERIFY_THROWS_EXCEPTION(host::Error, host::call(published, QStringLiteral("taskexec"), {Arg::byVal(int32_t(1))}));
}

// The tool's own login module and function lock over this login component:
// the login publishes its nine properties, and the lock goes through the
// published instance.
void TestSession::toolLoginAndLock() {
    ledger::catalog::addAccount(QStringLiteral("demo"), QStringLiteral("Demo"), company_);
    auto script = std::make_shared<fixture::ScriptedPrompt::Shared>();
    script->attempts = {fixture::attempt(QStringLiteral("demo"), QStringLiteral("boss"))};
    // Registers the login component under its name with a scripted prompt, so the tool's module,
    // which makes the component itself, gets one that answers without a window. The factory shares
    // ownership of the script, and the test can still read it afterwards.
    ledger::registerLogin(fixture::scripted(script));
    // The login module keeps its state in statics. It is reset here, so that an earlier login
    // cannot count as this one, and again at the end for the tests that follow.
    MMTS::ResetForTesting();
    qputenv("LEDGER_LANGUAGE", "cht");
    mdlLanguage::ResetForTesting();
    QVERIFY(MMTS::LoginSession(1));
    qunsetenv("LEDGER_LANGUAGE");
    mdlLanguage::ResetForTesting();
    QCOMPARE(script->seen.size(), 1);
    QCOMPARE(script->seen[0].title, QStringLiteral("系統工具"));  // translated for the language in force
    QVERIFY(script->seen[0].canChangeServer);                     // CanChangeMtsServer's default
    const QString props = MMTS::GetPropsString();
    // Cuts the string as the tool does: first everything after the first "{", then what stands
    // before the first "}" of that. The result must be the company's connection string without
    // change.
    QCOMPARE(props.section(QLatin1Char('{'), 1).section(QLatin1Char('}'), 0, 0), company_);
    QCOMPARE(MMTS::GetSharedProperty(QStringLiteral("Setuptype")), Variant(QStringLiteral("Standard")));
    QCOMPARE(MMTS::GetSharedProperty(QStringLiteral("UserName")), Variant(QStringLiteral("boss")));
    QCOMPARE(MMTS::GetLoginObject().get(), MMTS::g_objLogin().get());

    int32_t handle = TaskGate::BeginExclusiveTask(1, QStringLiteral("Gl0407"), 2024, 3);
    QVERIFY(handle >= 1);
    // Another login of the same company (another user's tool) is refused meanwhile.
    ledger::Login other;
    QVERIFY(
        other.attempt(QStringLiteral("super"), fixture::attempt(QStringLiteral("demo"), QStringLiteral("boss")), false)
            .isEmpty());
    // Uses another machine name on purpose, yet asks for the same function, year and period in the
    // same company. The lock lies in the company's data, so the answer is 0 while the tool holds
    // it.
    QCOMPARE(other.taskexec(QStringLiteral("Gl0407"), QStringLiteral("m"), 2024, 3), 0);
    QVERIFY(TaskGate::CommitExclusiveTask(handle));
    // CommitExclusiveTask sets the caller's handle to 0 on success, so a handle that was given
    // back cannot be used again by mistake.
    QCOMPARE(handle, 0);
    const int32_t now = other.taskexec(QStringLiteral("Gl0407"), QStringLiteral("m"), 2024, 3);
    QVERIFY(now >= 1);
    QVERIFY(other.commitTask(now));
    QVERIFY(!MMTS::LoginSession(0));
    MMTS::ResetForTesting();
}

// The session reads a property string's connection string as the tool cuts
// it: the text before the first "}", from after the first "{" in it; a
// string the tool cannot cut, or whose connection string is empty, is refused.
void TestSession::propsStringCutAsTheTool_data() {
    QTest::addColumn<QString>("props");
    QTest::addColumn<QString>("connection");  // empty: refused
    QTest::addColumn<QString>("user");
    const QString c = QStringLiteral("Provider=SQLite;Data Source=/tmp/a.db");
    QTest::newRow("ConnectString={...}") << QStringLiteral("ConnectString={%1};UserName=u").arg(c) << c << "u";
    // Without a "{" the connection string begins at the very start of the text, and the "}" still
    // ends it.
    QTest::newRow("no {") << QStringLiteral("%1};UserName=u;UserID=2").arg(c) << c << "u";
    // Braces after the first "}" do not take part in the cut. They belong to the entries that
    // follow, so the user name keeps them and reads "u{x}".
    QTest::newRow("{ after the first }") << QStringLiteral("%1};UserName=u{x}").arg(c) << c << "u{x}";
    // The text before the first "}" is "a{b{c". What follows the first "{" in it is "b{c", so a
    // second opening brace stays part of the connection string.
    QTest::newRow("several {") << QStringLiteral("a{b{c};UserName=u") << "b{c"
                               << "u";
    QTest::newRow("no }") << QStringLiteral("ConnectString={%1;UserName=u").arg(c) << QString() << QString();
    // The "}" is found, but nothing stands before it. The cut works and yields an empty connection
    // string, which is refused just like the empty braces in the next row.
    QTest::newRow("begins with }") << QStringLiteral("};UserName=u") << QString() << QString();
    QTest::newRow("{}") << QStringLiteral("ConnectString={};UserName=u") << QString() << QString();
}

void TestSession::propsStringCutAsTheTool() {
    QFETCH(QString, props);
    QFETCH(QString, connection);
    QFETCH(QString, user);
    QString description;
    ledger::Session s;
    // The session is assigned inside the guarded call, so after a failure it still holds its
    // initial values. That is why a refused row returns before the comparisons at the end.
    const int32_t number = testsupport::failureNumber([&] { s = ledger::parsePropsString(props); }, &description);
    if (connection.isEmpty()) {
        QCOMPARE(number, -2147220991);
        // The refusal must not repeat the string it was given, because messages are shown to users
        // and a connection string does not belong there.
        QVERIFY2(!description.contains(QStringLiteral("Data Source")), qPrintable(description));
        return;
    }
    QCOMPARE(number, 0);
    QCOMPARE(s.connectionString, connection);
    // Holds the session's parser against the tool's own cutting function on the same input. Both
    // read the same string, so a change to one that is not made to the other would send them to
    // different companies.
    QCOMPARE(s.connectionString, Application::CutConnectionString(props));
    QCOMPARE(s.userName, user);
}

QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"
