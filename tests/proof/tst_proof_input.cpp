// Bad input of every kind, one table. Each row gives gltool-cli (or, where a
// user meets it inside the program, the piece itself) one bad input and
// expects a clear failure or the documented fallback, and that nothing
// changed: the bytes of every file involved, and nothing made in the working
// folder. Nothing may crash.
//
// Covered elsewhere and not repeated here: a property string without "}", a
// missing company or props file and a text file as company (tests/cli); a
// missing clip (tests/unpost); a missing translation file of the resource
// loader and a report cut at the result dialog's MaxBuf, console and window
// (tests/ledger/session).

#include "host/components.h"
#include "ledger/tasklock.h"
#include "tests/proof/proofkit.h"
#include "unpost/FrmProcess.h"
#include "unpost/UnpostRun.h"

#include <QApplication>
#include <QMovie>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QWidget>

#include <sys/stat.h>

namespace {

// One row's run.
struct Case {
    // The translation rows replace this with a copy in a folder of its own; the other rows run the
    // built program.
    QString program = proof::cliProgram();
    QStringList args;
    QHash<QString, QString> env;
    // A path here may name a file that does not exist yet, such as a lock file or a demo company
    // the run must not make.
    QStringList watched;    // files whose bytes must stay as they were
    bool asNobody = false;  // when run by root: as the unprivileged user, so file modes count
    QString skip;           // why the row cannot be shown here
    // Runs after the files were read for comparison: a close of any descriptor
    // of a file drops every lock this process holds on it.
    std::function<void()> beforeRun;
};

// A message component that answers no, after looking at the progress window;
// a failure it is given (no company here: the run's first component cannot be
// created) it looks at the window for as well.
class LookingMessages : public host::MessageService {
public:
    // Called from both AskQuestion and ShowError, so the look at the window happens whichever of
    // the two the run reaches first.
    std::function<void()> onAsk;
    bool AskQuestion(const QString&, host::Variant&) override {
        if (onAsk) onAsk();
        return false;
    }
    void ShowInfo(const QString&) override {}
    void ShowError(const host::Failure&, const std::vector<host::Variant>&) override {
        if (onAsk) onAsk();
    }
};

// Stops the whole test program on failure: the callers that build a row return a value, where
// QVERIFY, which returns nothing, cannot be used.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) qFatal("cannot write %s", qPrintable(path));
    f.write(bytes);
}

// A file that cannot be opened reads as empty, so damagedClip checks the size of what it got
// before cutting it up.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Noise that is the same on every run: equal size and seed give equal bytes, so a failing row can
// be repeated. With seed 3 the first state is 3 * 1664525 + 1013904223 = 1018897798, and its top
// byte, 60, is the first byte returned.
QByteArray junk(int size, quint32 seed) {
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i) {
        // Unsigned arithmetic wraps at 32 bits, which the generator relies on; a signed type would
        // overflow with undefined behaviour.
        seed = seed * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after very few
        // steps.
        b[i] = char(seed >> 24);
    }
    return b;
}

QString props(const QString& connection) { return proof::propsFor(connection); }

// Whether another user can reach and run `program` (every folder on its way open to others).
bool othersCanRun(const QString& program) {
    // Looks at the permission bits for "other" alone, as the child will be neither the owner nor
    // in the group. For /a/b/tool it checks the tool, then /a/b, /a and the root; one closed
    // folder is enough to make the answer no.
    QFileInfo at(program);
    if (!(at.permissions() & QFile::ExeOther)) return false;
    for (QDir d = at.absoluteDir();;) {
        if (!(QFileInfo(d.absolutePath()).permissions() & QFile::ExeOther)) return false;
        // Tested after the permission check, so that the root folder is checked too before the
        // walk ends.
        if (d.isRoot() || !d.cdUp()) return true;
    }
}

}  // namespace

// A row is a name. make() turns the name into files, arguments and environment, and badInput()
// runs the program on them and compares. What must stay alive during the run but does not fit in a
// Case is held in the members below until the run is over or cleanup() drops it.
class TestProofInput : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    // Made once and not changed afterwards; the rows damage or lock copies of it.
    QString pristine_;
    // Shared by every kind of numbered file, so names never collide within dir_, though the
    // numbers of one kind may have gaps.
    int made_ = 0;
    std::shared_ptr<host::Connection> writer_;  // a writer holding a company during a row
    std::unique_ptr<ledger::TaskLock> lock_;    // the function lock held during a row
    // Needed because QTemporaryDir makes its folder for the owner alone: a child running as
    // another user could not get into dir_.
    std::unique_ptr<QTemporaryDir> open_;       // a folder others may enter (0755)

    QString path(const QString& name) const { return dir_.filePath(name); }
    // Gives a fresh copy at each call, so a row may alter its company without touching the next
    // row's.
    QString company() { return proof::copyCompany(pristine_, path(QStringLiteral("company%1.db").arg(++made_))); }
    // The connection is local and let go on return, before the caller's file is hashed or handed
    // to the program.
    static void exec(const QString& file, const QString& sql) {
        auto c = host::Connection::open(ledger::sqliteConnectionString(file));
        c->execute(sql);
    }

    // gltool-cli in a program folder of its own, its translations as `kind` says.
    QString programWithTranslations(const QString& kind) {
        const QString folder = path(QStringLiteral("program-%1").arg(kind));
        QDir().mkpath(folder + QStringLiteral("/translations"));
        const QString program = folder + QStringLiteral("/gltool-cli");
        QFile::copy(proof::cliProgram(), program);
        // The tool proper, which the program loads from ../lib/gltool beside its folder.
        const QString library = path(QStringLiteral("lib/gltool/libgltool-cli.so"));
        // The program folders share this one library. QFile::copy does not overwrite, so the copy
        // is made by the first row that needs it and found by the later ones.
        if (!QFileInfo::exists(library)) {
            QDir().mkpath(QFileInfo(library).path());
            QFile::copy(qEnvironmentVariable("GLTOOL_BIN_DIR") + QStringLiteral("/../lib/gltool/libgltool-cli.so"),
                        library);
        }
        const QString built = qEnvironmentVariable("GLTOOL_BIN_DIR") + QStringLiteral("/translations/");
        const QString en = folder + QStringLiteral("/translations/V5Base_en.qm");
        if (kind == QLatin1String("present")) QFile::copy(built + QStringLiteral("V5Base_en.qm"), en);
        if (kind == QLatin1String("corrupt")) writeFile(en, junk(3000, 11));
        if (kind == QLatin1String("truncated"))
            writeFile(en, readFile(built + QStringLiteral("V5Base_en.qm")).left(200));
        return program;
    }

    // Prepares everything a row needs on disk and describes the run; it starts nothing. Some rows
    // also set writer_, lock_ or open_, which have to outlive this call because the run comes
    // later. Files are brought to their bad state here, before badInput() hashes them, so the
    // damage itself does not count as a change.
    Case make(const QString& kind) {
        Case c;
        const QStringList unpost{QStringLiteral("unpost"), QStringLiteral("--yes")};
        // Both helpers fill in the arguments as well as the property string, so a row using one
        // needs no more than the call.
        const auto viaProps = [&](const QString& connection) {
            c.env[QStringLiteral("GLTOOL_PROPS")] = props(connection);
            c.args = unpost;
        };
        // The same property string by way of a file. The file is input too, so it is watched like
        // a company, and its option goes before the command.
        const auto viaPropsFile = [&](const QByteArray& bytes) {
            const QString file = path(QStringLiteral("props%1.txt").arg(++made_));
            writeFile(file, bytes);
            c.watched << file;
            c.args = QStringList{QStringLiteral("--props-file"), file} + unpost;
        };

        // ---- property strings
        if (kind == QLatin1String("props empty")) {
            c.env[QStringLiteral("GLTOOL_PROPS")] = QString(QLatin1String(""));
            c.args = unpost;
        } else if (kind == QLatin1String("props only }")) {
            c.env[QStringLiteral("GLTOOL_PROPS")] = QStringLiteral("}");
            c.args = unpost;
        } else if (kind == QLatin1String("props file empty")) {
            viaPropsFile(QByteArray());
        } else if (kind == QLatin1String("props binary junk")) {
            // The explicit length 4 keeps the zero bytes; without it the piece would end at its
            // first byte and add nothing.
            viaPropsFile(junk(4096, 5) + QByteArray("\0}{\0", 4) + junk(100, 6));
        } else if (kind == QLatin1String("props very long")) {
            // The path is 1 << 20 = 1048576 letters long. It goes through a file because Linux
            // refuses a single environment string of that length.
            viaPropsFile("ConnectString={Provider=SQLite;Data Source=" + QByteArray(1 << 20, 'a') + "};UserName=a");
        } else if (kind == QLatin1String("props naming a company, no }")) {
            // The company is real and usable, so if the unclosed string were accepted after all,
            // the run would de-post it and the byte comparison would show that.
            const QString file = company();
            c.watched << file;
            c.env[QStringLiteral("GLTOOL_PROPS")] =
                QStringLiteral("ConnectString={%1;UserName=administrator").arg(ledger::sqliteConnectionString(file));
            c.args = unpost;
        }
        // ---- connection strings
        else if (kind == QLatin1String("unknown provider")) {
            viaProps(QStringLiteral("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=%1").arg(path("x.mdb")));
        } else if (kind == QLatin1String("unknown driver")) {
            viaProps(QStringLiteral("Driver=No Such Driver;Server=127.0.0.1;Database=x"));
        } else if (kind == QLatin1String("unknown DSN")) {
            viaProps(QStringLiteral("DSN=no_such_dsn_anywhere;UID=a"));
        } else if (kind == QLatin1String("missing file")) {
            viaProps(ledger::sqliteConnectionString(path(QStringLiteral("nowhere/x.db"))));
        } else if (kind == QLatin1String("a directory")) {
            const QString folder = path(QStringLiteral("folder.db"));
            QDir().mkpath(folder);
            viaProps(ledger::sqliteConnectionString(folder));
        } else if (kind == QLatin1String("a corrupt company")) {
            // A real company with pages in its middle overwritten.
            const QString file = company();
            QByteArray bytes = readFile(file);
            // 64 * 1024 = 65536 bytes, replaced by as many from the middle on, so the file keeps
            // its length. Its start stays intact: it still looks like an SQLite database, and the
            // damage comes to light when the pages are read.
            const QByteArray noise = junk(64 * 1024, 9);
            bytes.replace(bytes.size() / 2, noise.size(), noise);
            writeFile(file, bytes);
            c.watched << file;
            viaProps(ledger::sqliteConnectionString(file));
        } else if (kind == QLatin1String("a read-only company")) {
            open_ = std::make_unique<QTemporaryDir>();
            ::chmod(QFile::encodeName(open_->path()).constData(), 0755);
            // The copy lies in open_ and not in dir_, so that the unprivileged child can reach it
            // and fails on the file's mode, not on the way there.
            const QString file = proof::copyCompany(pristine_, open_->filePath(QStringLiteral("ro.db")));
            ::chmod(QFile::encodeName(file).constData(), 0444);
            c.watched << file;
            // Root may write a file whatever its mode says, so under root the row would show
            // nothing without the change of user.
            c.asNobody = ::getuid() == 0;
            c.args = QStringList{QStringLiteral("--company"), file} + unpost;
        } else if (kind == QLatin1String("no ledger tables")) {
            const QString file = path(QStringLiteral("other%1.db").arg(++made_));
            {
                // The inner block ends the life of db before removeDatabase; Qt warns about a
                // connection still in use when a QSqlDatabase object for it remains.
                QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("other"));
                db.setDatabaseName(file);
                if (!db.open()) qFatal("cannot make %s", qPrintable(file));
                // The query is a temporary that is gone at the end of the statement, so none is
                // open when the database is closed.
                QSqlQuery(db).exec(QStringLiteral("CREATE TABLE notes (line TEXT)"));
                QSqlQuery(db).exec(QStringLiteral("INSERT INTO notes VALUES ('not a company')"));
                db.close();
            }
            QSqlDatabase::removeDatabase(QStringLiteral("other"));
            c.watched << file;
            viaProps(ledger::sqliteConnectionString(file));
        } else if (kind == QLatin1String("held by another writer")) {
            const QString file = company();
            c.watched << file;
            // Captures the path by value, as the function is called after this one has returned;
            // the connection goes into writer_ so that it lasts beyond the call.
            c.beforeRun = [this, file] {
                writer_ = host::Connection::open(ledger::sqliteConnectionString(file));
                writer_->beginTransaction();  // the write lock, held through the run
            };
            c.args = QStringList{QStringLiteral("--company"), file} + unpost;
            c.env[QStringLiteral("GLTOOL_LOCK_TIMEOUT")] = QStringLiteral("2");  // the bound, not its length, is shown
        }
        // ---- stored switch values
        else if (kind.startsWith(QLatin1String("switch stored "))) {
            const QString file = company();
            // "switch stored " is 14 characters long; what follows is an SQL literal with its own
            // quotes and goes into the statement as it is. "switch stored NULL" gives FValue =
            // NULL, "switch stored ''" an empty text.
            const QString value = kind.mid(14);
            exec(file, QStringLiteral("UPDATE t_SystemProfile SET FValue = %1 WHERE FCategory='GL' AND "
                                      "FKey='StartNewAcctStd'")
                           .arg(value));
            c.watched << file;
            // The read alone: `switch on|off` rewrites whatever is stored.
            c.args = QStringList{QStringLiteral("--company"), file, QStringLiteral("switch")};
        }
        // ---- translation files (English asked for; the lock held, so the refusal shows)
        else if (kind.startsWith(QLatin1String("translation "))) {
            const QString file = company();
            c.watched << file;
            // "translation " is 12 characters long, so the rest is present, missing, corrupt or
            // truncated.
            c.program = programWithTranslations(kind.mid(12));
            c.env[QStringLiteral("LEDGER_LANGUAGE")] = QStringLiteral("en");
            lock_ = std::make_unique<ledger::TaskLock>(ledger::sqliteConnectionString(file));
            // A result below 1 means the lock was not taken. Going on would let the run through
            // instead of having it refused, and the message whose language the row is about would
            // not appear.
            if (lock_->acquire(QStringLiteral("Gl0407"), QStringLiteral("ELSEWHERE"), 2026, 1) < 1)
                qFatal("cannot take the lock");
            c.args = QStringList{QStringLiteral("--company"), file} + unpost;
        }
        // ---- files of the user and the lock folder
        else if (kind == QLatin1String("catalog unreadable")) {
            // Mode 200: demo --register must neither take it for empty nor rewrite it.
            open_ = std::make_unique<QTemporaryDir>();
            ::chmod(QFile::encodeName(open_->path()).constData(), 0755);
            // A folder inside open_ that can be given to the child's user, while open_ itself
            // stays with the user of the test.
            const QString home = open_->filePath(QStringLiteral("home"));
            QDir().mkpath(home);
            const QString catalog = home + QStringLiteral("/accounts.ini");
            // An entry for some other company: it would be lost if the catalog were taken for
            // empty and written anew.
            writeFile(catalog, "[other]\nname=Other\nconnection=Provider=SQLite;Data Source=/srv/other.db\n");
            ::chmod(QFile::encodeName(catalog).constData(), 0200);
            // The child has to own the catalog, since mode 0200 means "may write, may not read"
            // for the owner alone. It gets the folder as well, so that the folder's permissions
            // are not what stops it.
            if (::getuid() == 0) {
                for (const QString& f : {home, catalog})
                    if (::chown(QFile::encodeName(f).constData(), 65534, 65534) != 0) qFatal("cannot chown");
                c.asNobody = true;
            }
            // Does not exist before the run and is watched because a demo that could not be
            // registered must not be left behind.
            const QString demo = home + QStringLiteral("/new.db");
            c.watched << catalog << demo;
            c.env[QStringLiteral("LEDGER_ACCOUNTS")] = catalog;
            c.args = QStringList{QStringLiteral("demo"), demo, QStringLiteral("--vouchers"), QStringLiteral("10"),
                                 QStringLiteral("--register")};
        } else if (kind.startsWith(QLatin1String("lock folder "))) {
            const QString file = company();
            const QString folder = file + QStringLiteral(".locks");
            // The target for the link row. It is made for the other lock folder rows too, where
            // nothing points to it.
            const QString elsewhere = path(QStringLiteral("elsewhere%1").arg(++made_));
            QDir().mkpath(elsewhere);
            // The lock file is watched in both places, so a lock made through the link would show
            // as well as one made in the folder itself.
            c.watched << file << elsewhere + QStringLiteral("/Gl0407") << folder + QStringLiteral("/Gl0407");
            if (kind.endsWith(QLatin1String("a link"))) {
                // The first argument is what the link points to, the second where it is made.
                QFile::link(elsewhere, folder);
            } else {
                QDir().mkpath(folder);
                // The mode is set by chmod after the folder is made, since the process's umask
                // could take bits away from a mode given at creation.
                if (kind.endsWith(QLatin1String("writable by others")))
                    ::chmod(QFile::encodeName(folder).constData(), 0777);
                else if (::getuid() != 0)
                    c.skip = QStringLiteral("only root can give the folder to another user");
                else if (::chown(QFile::encodeName(folder).constData(), 65534, 65534) != 0)
                    qFatal("cannot chown");
            }
            c.args = QStringList{QStringLiteral("--company"), file} + unpost;
        } else {
            // A name in the table without a branch here stops the program at once, so a misspelt
            // row cannot pass as a run without arguments.
            qFatal("unknown row %s", qPrintable(kind));
        }
        return c;
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        pristine_ = proof::makeDemo(path(QStringLiteral("pristine.db")), 1500);
    }
    // Runs after every row, including those that a failed check or a skip ended early, so no lock
    // or open writer reaches the next row.
    void cleanup() {
        writer_.reset();
        lock_.reset();
        open_.reset();
    }

    void badInput_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("err");  // pattern of the whole of standard error
        QTest::addColumn<QString>("out");  // pattern of the whole of standard output

        const QString none = QStringLiteral("");
        // A row that expects a failure leaves out the last argument: the pattern is then empty
        // and, anchored, matches nothing but an empty standard output.
        const auto row = [](const char* kind, int status, const QString& err, const QString& out = QString()) {
            QTest::newRow(kind) << QString::fromUtf8(kind) << status << err << out;
        };
        const QString usage = QStringLiteral("gltool-cli: no session: .*\\nTry 'gltool-cli --help'\\.\\n");
        // Both parts are pattern text, so special characters in them are escaped by the caller and
        // the number may be a choice, as in "(?:1544|8)". The two-argument form of arg fills both
        // places in one pass, so a percent sign in the text is not taken for a place.
        const auto error = [](const QString& number, const QString& text) {
            return QStringLiteral("error %1: %2\\n").arg(number, text);
        };
        const QString dbFailure = QStringLiteral("-2147467259");

        // An empty property string counts as no session given and ends with the usage hint and
        // status 2. A lone "}" is a string, though a bad one, and ends as an error with status 1.
        row("props empty", 2, usage);
        row("props only }", 1,
            error(QStringLiteral("-2147220991"),
                  QStringLiteral("Invalid login property string: no connection string between '\\{' and '\\}'")));
        // The file's name carries the running number from made_, so the pattern takes any digits.
        row("props file empty", 1,
            error(QStringLiteral("5"), QStringLiteral("the property-string file .*/props\\d+\\.txt is empty")));
        row("props binary junk", 1,
            error(dbFailure, QStringLiteral("The connection string names no Provider, Driver or DSN")));
        row("props very long", 1, error(dbFailure, QStringLiteral("The database file does not exist: a+")));
        row("props naming a company, no }", 1,
            error(QStringLiteral("5"),
                  QStringLiteral("Invalid procedure call or argument \\(the property string holds no \"\\}\"\\)")));

        row("unknown provider", 1,
            error(QStringLiteral("3706"), QStringLiteral("Provider cannot be found\\. It may not be properly "
                                                         "installed: Microsoft\\.Jet\\.OLEDB\\.4\\.0")));
        row("unknown driver", 1,
            error(dbFailure, QStringLiteral("\\[unixODBC\\]\\[Driver Manager\\]Can't open lib 'No Such Driver' : "
                                            "file not found")));
        row("unknown DSN", 1,
            error(dbFailure, QStringLiteral("\\[unixODBC\\]\\[Driver Manager\\]Data source name not found and no "
                                            "default driver specified")));
        row("missing file", 1, error(dbFailure, QStringLiteral("The database file does not exist: .*nowhere/x\\.db")));
        row("a directory", 1, error(dbFailure, QStringLiteral("The database path is not a file: .*folder\\.db")));
        row("a corrupt company", 1, error(dbFailure, QStringLiteral("database disk image is malformed: .*\\.db")));
        // SQLite's own numbers: run by root, the row runs as nobody in a folder
        // it cannot write (1544, read-only for its directory); otherwise 8.
        row("a read-only company", 1,
            error(QStringLiteral("(?:1544|8)"), QStringLiteral("attempt to write a readonly database: .*ro\\.db")));
        row("no ledger tables", 1, error(QStringLiteral("1"), QStringLiteral("no such table: t_SystemProfile")));
        // The 2 s in the text is the value make() puts in GLTOOL_LOCK_TIMEOUT; change them
        // together.
        row("held by another writer", 1,
            error(
                QStringLiteral("1222"),
                QStringLiteral("Another session has locked the data this job needs and did not release it within 2 s; "
                               "the job's open work was rolled back. Try again when the other session is done.")));

        const QString mismatch = QStringLiteral("Type mismatch");
        row("switch stored 'junk'", 1, error(QStringLiteral("13"), mismatch));
        row("switch stored ''", 1, error(QStringLiteral("13"), mismatch));
        // Null is told apart from text that is no truth value: it has an error of its own.
        row("switch stored NULL", 1, error(QStringLiteral("94"), QStringLiteral("Invalid use of Null")));
        // Has the form of a number but lies beyond the range of a double; it is refused like any
        // other text, not read as true.
        row("switch stored '1e999'", 1, error(QStringLiteral("13"), mismatch));
        // Surrounding blanks and letter case do not matter when the stored text is read.
        row("switch stored ' TRUE '", 0, none, QStringLiteral("enabled\\n"));
        row("switch stored '-1'", 0, none, QStringLiteral("enabled\\n"));

        // The text shown when the English file is missing or cannot be used. The three damaged
        // rows expect the same refusal and the same status 3 as the row with a good file, in this
        // language.
        const QString chs = QStringLiteral(u"当前使用的功能与其他用户有冲突,目前无法使用!");
        row("translation present", 3,
            error(QStringLiteral("16390"),
                  QStringLiteral("This function is in use by another user and cannot be used right now.")));
        row("translation missing", 3, error(QStringLiteral("16390"), chs));
        row("translation corrupt", 3, error(QStringLiteral("16390"), chs));
        row("translation truncated", 3, error(QStringLiteral("16390"), chs));

        row("catalog unreadable", 1,
            error(QStringLiteral("-2147217151"), QStringLiteral("The account catalog .*/accounts\\.ini cannot be read: "
                                                                "Permission denied; it is left as it was\\.")));
        const QString lockFolder = QStringLiteral("-2147220970");
        row("lock folder a link", 1,
            error(lockFolder, QStringLiteral("The lock folder .*\\.locks is a symbolic link; it is not used\\.")));
        row("lock folder writable by others", 1,
            error(lockFolder,
                  QStringLiteral("The lock folder .*\\.locks may be written by other users; it is not used\\.")));
        row("lock folder of another user", 1,
            error(lockFolder, QStringLiteral("The lock folder .*\\.locks belongs to another user; it is not used\\.")));
    }
    // The order matters: prepare, hash, take the locks, run, release the locks, then compare. The
    // exit status and the output are checked before the files, so a failed row first reports what
    // the program said.
    void badInput() {
        QFETCH(QString, kind);
        QFETCH(int, status);
        QFETCH(QString, err);
        QFETCH(QString, out);
        const Case c = make(kind);
        if (!c.skip.isEmpty()) QSKIP(qPrintable(c.skip));
        // Concerns the rows that change user. A program the other user cannot reach would fail to
        // start, which says nothing about the bad input.
        if (c.asNobody && !othersCanRun(c.program))
            QSKIP("the program is out of another user's reach, so a read-only file cannot be shown to root");

        QTemporaryDir work;  // the run's working folder: nothing may appear in it
        QHash<QString, QByteArray> before;
        // Done before beforeRun, for the reason given at that field: hashing opens and closes the
        // file.
        for (const QString& f : c.watched) before[f] = proof::fileHash(f);
        if (c.beforeRun) c.beforeRun();

        QProcess p;
        proof::prepare(p, c.env);
        p.setWorkingDirectory(work.path());
        // A plain copy for the child's function to capture, so that it needs nothing else from the
        // row.
        const bool nobody = c.asNobody;
        // Runs in the child between fork and exec, where little more than bare system calls may be
        // used. The new session has no controlling terminal, so the program cannot ask its user
        // anything there.
        p.setChildProcessModifier([nobody] {
            ::setsid();
            // The group goes first: once the user is changed, the process no longer has the right
            // to change its group. _exit leaves without running the exit handlers copied from the
            // test, and 99 is a status no row expects.
            if (nobody && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
        });
        p.start(c.program, c.args);
        QVERIFY(p.waitForStarted(10000));
        // The program sees the end of its input at once and cannot wait for an answer.
        p.closeWriteChannel();
        const proof::Result r = proof::finish(p);
        // Released as soon as the program has ended, so the files are hashed again with no writer
        // or lock of the test on them.
        writer_.reset();
        lock_.reset();

        QVERIFY2(r.status == status, qPrintable(r.describe()));
        // The whole of standard error has to match, not a part of it, so an extra warning fails
        // the row. The dot also takes line ends here, so a longer text that still fits is caught
        // by the line count below.
        const QRegularExpression errPattern(QRegularExpression::anchoredPattern(err),
                                            QRegularExpression::DotMatchesEverythingOption);
        const QRegularExpression outPattern(QRegularExpression::anchoredPattern(out));
        QVERIFY2(errPattern.match(r.errText()).hasMatch(), qPrintable(r.describe()));
        QVERIFY2(outPattern.match(r.outText()).hasMatch(), qPrintable(r.describe()));
        // A failure is one line, not the whole input read back.
        QVERIFY2(r.err.count('\n') <= 2, qPrintable(r.describe()));

        for (const QString& f : c.watched) QVERIFY2(proof::fileHash(f) == before[f], qPrintable(f + " changed"));
        // Hidden entries are listed too, so a file whose name starts with a dot would be noticed.
        QCOMPARE(QDir(work.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    }

    // The progress window's clip, damaged: the window opens and plays what it
    // can (or nothing), and nothing crashes.
    void damagedClip_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("junk") << "junk";
        QTest::newRow("truncated") << "truncated";
        QTest::newRow("empty") << "empty";
        QTest::newRow("header only") << "header";
    }
    // Puts a damaged clip in a folder of its own, points the progress window to it and starts a
    // run inside this process. The run asks its question or reports a failure through
    // LookingMessages, and that is the moment the window is looked at.
    void damagedClip() {
        QFETCH(QString, kind);
        const QString real = qEnvironmentVariable("GLTOOL_BIN_DIR") + QStringLiteral("/LYBook.ANI");
        const QByteArray clip = readFile(real);
        // With more than 100 bytes, both the half and the 13-byte head are real cuts of the clip,
        // neither empty nor whole.
        QVERIFY2(clip.size() > 100, "the built clip LYBook.ANI is missing");
        QTemporaryDir folder;
        // Stays empty for the kind "empty", which has no line below.
        QByteArray bytes;
        if (kind == QLatin1String("junk")) bytes = junk(20000, 3);
        if (kind == QLatin1String("truncated")) bytes = clip.left(clip.size() / 2);
        if (kind == QLatin1String("header")) bytes = clip.left(13);
        writeFile(folder.filePath(QStringLiteral("LYBook.ANI")), bytes);
        frmProcess::setClipFolderForTesting(folder.path());

        auto messages = std::make_shared<LookingMessages>();
        bool shown = false;
        // Called from within runFromToolsWindow, while the window is up; afterwards it would be
        // too late to look.
        messages->onAsk = [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* f = qobject_cast<frmProcess*>(w); f && f->isVisible()) {
                    shown = true;
                    QTest::qWait(300);  // let a clip that opened play on what follows
                }
        };
        host::setMessageServiceFactory([messages] { return messages; });
        unpost::ResetForTesting();
        QWidget owner;
        owner.resize(400, 300);
        owner.show();
        unpost::runFromToolsWindow(&owner, false);
        // Without this the test could pass with the window never opened and the damaged clip never
        // tried.
        QVERIFY(shown);
        unpost::ResetForTesting();
        // The setting outlasts this function, but the temporary folder does not.
        frmProcess::setClipFolderForTesting(QString());
    }
};

// The macro that makes a full QApplication is needed, because damagedClip shows widgets.
QTEST_MAIN(TestProofInput)
#include "tst_proof_input.moc"
