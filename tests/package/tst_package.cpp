// The Debian package, made by CPack from this build tree, unpacked with
// dpkg-deb into a scratch folder (nothing is installed on the machine), and
// the unpacked programs run there: gltool-cli on a demo company with the
// installed translations, a program in the installed bin/ with the installed
// clip; the desktop entry, the man pages and the bash completion checked with
// the tools a Debian system uses.

#include "tests/support/processrun.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Plain-text form of a testproc::Result, so the checks can compare strings. The status starts at
// -1, so a Result that was never filled in cannot pass for a successful run.
struct Result {
    int status = -1;
    QString out;
    QString err;
    // The two texts go in through one arg() call, which replaces %2 and %3 together. With chained
    // calls, a "%3" printed by the program itself would be taken for a placeholder.
    QString describe() const { return QStringLiteral("status %1\nstdout:\n%2\nstderr:\n%3").arg(status).arg(out, err); }
};

// Runs a program through the tests' one process starter, in the language the
// caller's locale gives (LEDGER_LANGUAGE removed unless `env` sets it).
Result run(const QString& program, const QStringList& args, const QHash<QString, QString>& env = {}) {
    // The null value stands for removal. Inserting `env` afterwards replaces equal keys, so a
    // caller that passes LEDGER_LANGUAGE wins over this default.
    QHash<QString, QString> e{{QStringLiteral("LEDGER_LANGUAGE"), QString()}};
    e.insert(env);
    const testproc::Result r = testproc::run(program, args, e, 240000);
    return {r.status, r.outText(), r.errText()};
}

// On a mismatch QVERIFY2 returns from the enclosing function, so this belongs in functions that
// return void; helpers such as field() and complete() test the status themselves.
#define CHECK_RUN(result, expected) QVERIFY2((result).status == (expected), qPrintable((result).describe()))

// GL_VERSION has to be a macro that expands to a string literal, as QStringLiteral takes nothing
// else. The same text is expected in the package's file name and control field, the --version
// output, the desktop entry and both man pages.
const QString kVersion = QStringLiteral(GL_VERSION);

// Every file the package installs, under /usr.
const QStringList kFiles = {
    QStringLiteral("bin/gltool"),
    QStringLiteral("bin/gltool-cli"),
    QStringLiteral("lib/gltool/libgltool-cli.so"),
    QStringLiteral("share/gltool/LYBook.ANI"),
    QStringLiteral("share/gltool/translations/V5Base_en.qm"),
    QStringLiteral("share/gltool/translations/V5Base_cht.qm"),
    QStringLiteral("share/gltool/translations/ledger_ui_chs.qm"),
    QStringLiteral("share/gltool/translations/ledger_ui_cht.qm"),
    QStringLiteral("share/applications/gltool.desktop"),
    QStringLiteral("share/icons/hicolor/32x32/apps/gltool.png"),
    QStringLiteral("share/icons/hicolor/64x64/apps/gltool.png"),
    QStringLiteral("share/icons/hicolor/128x128/apps/gltool.png"),
    QStringLiteral("share/icons/hicolor/256x256/apps/gltool.png"),
    QStringLiteral("share/man/man1/gltool.1.gz"),
    QStringLiteral("share/man/man1/gltool-cli.1.gz"),
    QStringLiteral("share/bash-completion/completions/gltool-cli"),
};

// The long options a help text names.
QSet<QString> longOptions(const QString& text) {
    // The lookbehind rejects a match that begins inside a word or after another dash, and the
    // final [a-z] leaves out a trailing dash. "--dry-run" is found whole, "---x" not at all, and
    // in "--format=json" only "--format" is taken. A name needs at least two letters.
    static const QRegularExpression option(QStringLiteral("(?<![\\w-])--[a-z][a-z-]*[a-z]"));
    QSet<QString> found;
    for (auto it = option.globalMatch(text); it.hasNext();) found.insert(it.next().captured());
    return found;
}

// The long options of a help text's synopsis and option list: the lines that
// begin with "Usage:", with the program's name or with an option.
QSet<QString> listedOptions(const QString& text) {
    QSet<QString> found;
    for (const QString& line : text.split(u'\n')) {
        const QString t = line.trimmed();
        // Indentation is ignored for the choice of lines, but a chosen line is searched whole, so
        // an option named in the description beside a listed one counts too. A wrapped description
        // line that starts with an ordinary word is skipped.
        if (t.startsWith(QLatin1String("Usage:")) || t.startsWith(QLatin1String("gltool-cli ")) ||
            t.startsWith(QLatin1String("--")))
            found.unite(longOptions(line));
    }
    return found;
}

}  // namespace

// initTestCase() builds and unpacks the package once, and the other slots depend on the paths it
// leaves in deb_ and root_; Qt Test runs it first and skips the tests if it fails. Slots with a
// _data partner run once per row. Everything is written below scratch_, whose destructor removes
// the folder.
class tst_package : public QObject {
    Q_OBJECT

    QTemporaryDir scratch_;
    // Path of the built .deb, for the tests that query the archive itself instead of the unpacked
    // tree.
    QString deb_;
    QString root_;  // the unpacked package
    // Ends with a slash, so callers append paths without a leading one, in the same form as the
    // entries of kFiles.
    QString usr() const { return root_ + QStringLiteral("/usr/"); }
    QString cli() const { return usr() + QStringLiteral("bin/gltool-cli"); }

    // Returns a null string when dpkg-deb fails, so the failure shows up in the caller's
    // comparison. In depends() it gives no groups at all, and the final search for the package
    // then fails.
    QString field(const QString& name) {
        const Result r = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), deb_, name});
        return r.status == 0 ? r.out.trimmed() : QString();
    }

    // What the installed completion offers for the words, the last one being completed.
    QStringList complete(const QStringList& words) {
        // Sets up by hand what bash hands to a completion function. For the words gltool-cli,
        // switch and an empty one, the shift leaves three arguments, so COMP_CWORD is 2 and points
        // at the empty word, the one being completed.
        QString script = QStringLiteral(
            "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); "
            "_gltool_cli; printf '%s\\n' \"${COMPREPLY[@]}\"");
        // With -c, bash takes the first argument after the script as $0. The extra "bash" fills
        // that place, so that the completion file arrives as $1 and the words follow it.
        QStringList args{QStringLiteral("-c"), script, QStringLiteral("bash"),
                         usr() + QStringLiteral("share/bash-completion/completions/gltool-cli")};
        args << words;
        const Result r = run(QStringLiteral("bash"), args);
        // The failure is returned as an offer, so completion()'s comparison prints the reason
        // rather than an unexplained empty list.
        if (r.status != 0) return {QStringLiteral("failed: ") + r.describe()};
        // With no offers, printf still prints one empty line; skipping empty parts turns that into
        // an empty list.
        QStringList out = r.out.split(u'\n', Qt::SkipEmptyParts);
        // The order of the offers is not under test. The expected lists in completion_data() must
        // therefore be written in sorted order.
        out.sort();
        return out;
    }

private slots:
    void initTestCase() {
        QVERIFY(scratch_.isValid());
        // Looks for the tools before anything is built, so a missing one is reported by name and
        // not as a failed run halfway through the tests.
        for (const char* tool : {"dpkg-deb", "dpkg", "desktop-file-validate", "man", "bash"})
            QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(),
                     qPrintable(QStringLiteral("%1 is missing (scripts/install-deps installs it)").arg(tool)));

        const QString out = scratch_.filePath(QStringLiteral("out"));
        // -B sends the package to the scratch folder instead of the place set in the CPack
        // configuration.
        const Result made = run(QStringLiteral(GL_CPACK), {QStringLiteral("--config"), QStringLiteral(GL_CPACK_CONFIG),
                                                           QStringLiteral("-B"), out});
        CHECK_RUN(made, 0);

        const Result arch = run(QStringLiteral("dpkg"), {QStringLiteral("--print-architecture")});
        CHECK_RUN(arch, 0);
        // The name is put together from version and architecture, ending in "_amd64.deb" on an
        // amd64 machine. If the package's file name pattern changes, this has to follow; the check
        // below then shows what cpack printed.
        deb_ = out + QStringLiteral("/gltool_%1_%2.deb").arg(kVersion, arch.out.trimmed());
        QVERIFY2(QFile::exists(deb_), qPrintable(QStringLiteral("no %1; cpack said:\n%2").arg(deb_, made.out)));

        root_ = scratch_.filePath(QStringLiteral("root"));
        // -x only extracts the files: it runs no maintainer scripts and does not touch the dpkg
        // database.
        CHECK_RUN(run(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), deb_, root_}), 0);
    }

    // The package holds exactly the installed files, owned by root, programs
    // executable, the rest readable by everyone.
    void contents() {
        const Result r = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-c"), deb_});
        CHECK_RUN(r, 0);
        QStringList files;
        for (const QString& line : r.out.split(u'\n', Qt::SkipEmptyParts)) {
            // A line reads like tar's verbose listing: mode, owner/group, size, date, time, path.
            // That makes at least six fields, with the path last; a path containing a space would
            // be cut, so installed names must have none.
            const QStringList f = line.split(u' ', Qt::SkipEmptyParts);
            QVERIFY2(f.size() >= 6, qPrintable(line));
            QCOMPARE(f[1], QStringLiteral("root/root"));
            // Directories are checked for owner and mode only. They are not in kFiles, which lists
            // files.
            if (f[0].startsWith(u'd')) {
                QCOMPARE(f[0], QStringLiteral("drwxr-xr-x"));
                continue;
            }
            QString path = f.last();
            QVERIFY2(path.startsWith(QStringLiteral("./usr/")), qPrintable(line));
            // Drops the six characters of "./usr/", so "./usr/bin/gltool" becomes "bin/gltool",
            // the form used in kFiles.
            path = path.mid(6);
            // Only what lies in bin/ may carry the execute bit; the shared library under lib/ is
            // expected as a plain readable file.
            QCOMPARE(f[0], path.startsWith(QStringLiteral("bin/")) ? QStringLiteral("-rwxr-xr-x")
                                                                   : QStringLiteral("-rw-r--r--"));
            files << path;
        }
        files.sort();
        QStringList expected = kFiles;
        expected.sort();
        // Compares whole sorted lists, so an extra file fails as well as a lacking one. A newly
        // installed file needs its entry in kFiles.
        QCOMPARE(files, expected);
    }

    void control() {
        QCOMPARE(field(QStringLiteral("Package")), QStringLiteral("gltool"));
        // The match is exact: a Debian revision appended to the version would fail here.
        QCOMPARE(field(QStringLiteral("Version")), kVersion);
    }

    // Depends: the shared libraries of the programs (dpkg-shlibdeps) and what
    // they load at run time; every entry names a package this machine has.
    void depends_data() {
        QTest::addColumn<QString>("package");
        for (const char* p :
             {"libc6", "libstdc++6", "libqt6core6", "libqt6gui6", "libqt6widgets6", "libqt6sql6", "libsqlite3-0",
              "libodbc2", "libqt6sql6-sqlite", "libqt6sql6-odbc", "odbc-postgresql", "tdsodbc", "fonts-wqy-microhei"})
            QTest::newRow(p) << QString::fromLatin1(p);
    }
    void depends() {
        QFETCH(QString, package);
        QStringList names;
        // Commas separate requirements that must all be met, and "|" separates alternatives of
        // which one is enough. Taking the first word drops a version condition: "a | b (>= N)"
        // gives "a" and "b".
        for (const QString& group : field(QStringLiteral("Depends")).split(u',', Qt::SkipEmptyParts)) {
            QStringList alternatives;
            for (const QString& alt : group.split(u'|')) alternatives << alt.trimmed().section(u' ', 0, 0);
            names << alternatives;
            bool installedOne = false;
            for (const QString& name : alternatives) {
                const Result q = run(QStringLiteral("dpkg-query"),
                                     {QStringLiteral("-W"), QStringLiteral("-f=${db:Status-Status}"), name});
                // Both tests are needed: an unknown name makes dpkg-query fail, while a removed
                // package whose configuration files remain is reported with status 0 but another
                // word than "installed".
                installedOne = installedOne || (q.status == 0 && q.out == QLatin1String("installed"));
            }
            QVERIFY2(installedOne, qPrintable(QStringLiteral("no package of \"%1\" is installed here").arg(group)));
        }
        // `names` holds the alternatives of all groups, so the row's package may be named in any
        // position.
        QVERIFY2(names.contains(package), qPrintable(names.join(u' ')));
    }

    // The unpacked gltool-cli works on its own: version, a demo company, its
    // state, and a run whose report comes in the language asked for, from the
    // installed resource files (the program's folder has none).
    void installedCli_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("deposted");
        QTest::newRow("en") << QStringLiteral("en") << QStringLiteral("Unposted");
        QTest::newRow("cht") << QStringLiteral("cht") << QStringLiteral(u"已取消過帳");
        QTest::newRow("chs") << QStringLiteral("chs") << QStringLiteral("成功反过账");
    }
    void installedCli() {
        QFETCH(QString, language);
        QFETCH(QString, deposted);
        QVERIFY(!QFileInfo::exists(usr() + QStringLiteral("bin/translations")));
        const Result version = run(cli(), {QStringLiteral("--version")});
        CHECK_RUN(version, 0);
        QCOMPARE(version.out, QStringLiteral("gltool-cli %1\n").arg(kVersion));

        // Each language gets a company file of its own, because the unpost run changes it and the
        // next row must start from a fresh one.
        const QString company = scratch_.filePath(language + QStringLiteral(".db"));
        const QHash<QString, QString> env{
            {QStringLiteral("LEDGER_LANGUAGE"), language},
            {QStringLiteral("LEDGER_ACCOUNTS"), scratch_.filePath(QStringLiteral("accounts.ini"))}};
        CHECK_RUN(run(cli(),
                      {QStringLiteral("demo"), company, QStringLiteral("--vouchers"), QStringLiteral("30"),
                       QStringLiteral("--seed"), QStringLiteral("7")},
                      env),
                  0);
        const Result status = run(cli(), {QStringLiteral("--company"), company, QStringLiteral("status")}, env);
        CHECK_RUN(status, 0);
        // The newlines on both sides demand a complete line. The text is the same for all three
        // languages, so this line of the status output is expected untranslated.
        QVERIFY2(status.out.contains(QStringLiteral("\nswitch: disabled\n")), qPrintable(status.out));
        const Result unpost =
            run(cli(), {QStringLiteral("--company"), company, QStringLiteral("unpost"), QStringLiteral("--yes")}, env);
        CHECK_RUN(unpost, 0);
        QVERIFY2(unpost.out.contains(deposted), qPrintable(unpost.describe()));
    }

    // A program in the installed bin/ finds the installed clip and plays it.
    void installedClip() {
        const QString probe = usr() + QStringLiteral("bin/tst_package_clip_probe");
        // The expected clip path lies in the unpacked tree, so the probe has to run from there and
        // not from the build folder. GLTOOL_BIN_DIR must be set by whoever starts the test, or the
        // copy fails. QFile::copy also refuses to overwrite an existing file.
        QVERIFY(QFile::copy(qEnvironmentVariable("GLTOOL_BIN_DIR") + QStringLiteral("/tst_package_clip_probe"), probe));
        const Result r = run(probe, {}, {{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen")}});
        // Removed before the status is checked, since a failing CHECK_RUN returns at once and
        // would leave the probe among the installed programs.
        QFile::remove(probe);
        CHECK_RUN(r, 0);
        const QStringList lines = r.out.split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0], usr() + QStringLiteral("share/gltool/LYBook.ANI"));
        // The probe prints 0 when it has no clip, and text that is no number also converts to 0.
        // Asking for more than one frame rules out a still picture too.
        QVERIFY2(lines[1].toInt() > 1, qPrintable(r.out));
    }

    void desktopEntry() {
        const QString entry = usr() + QStringLiteral("share/applications/gltool.desktop");
        const Result r = run(QStringLiteral("desktop-file-validate"), {entry});
        CHECK_RUN(r, 0);
        // The validator can print warnings or hints and still exit with 0, so its output has to be
        // empty as well.
        QCOMPARE(r.out + r.err, QString());
        QFile f(entry);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n');
        // These are compared with whole lines: "Exec=gltool" followed by an argument would not
        // match.
        for (const QString& line : {QStringLiteral("Exec=gltool"), QStringLiteral("Icon=gltool"),
                                    QStringLiteral("X-GLTool-Version=") + kVersion})
            QVERIFY2(lines.contains(line), qPrintable(line));
    }

    // Each man page formats without a warning in a UTF-8 and an ASCII locale,
    // and names every option of the program's help and of the planned synopsis.
    void manPages_data() {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("gltool") << QStringLiteral("gltool")
                                << QStringList{QStringLiteral("PROPERTY-STRING"),
                                               QStringLiteral("EXIT STATUS"),
                                               QStringLiteral("LEDGER_LANGUAGE"),
                                               QStringLiteral("LEDGER_ACCOUNTS"),
                                               QStringLiteral("/usr/share/gltool/LYBook.ANI"),
                                               kVersion};
        QTest::newRow("gltool-cli") << QStringLiteral("gltool-cli")
                                    << QStringList{QStringLiteral("demo"),
                                                   QStringLiteral("status"),
                                                   QStringLiteral("switch"),
                                                   QStringLiteral("unpost"),
                                                   QStringLiteral("clear-log"),
                                                   QStringLiteral("--format json"),
                                                   QStringLiteral("--dry-run"),
                                                   QStringLiteral("--archive"),
                                                   QStringLiteral("--version"),
                                                   QStringLiteral("SESSION demo"),
                                                   QStringLiteral("GLTOOL_PROPS"),
                                                   QStringLiteral("LEDGER_LANGUAGE"),
                                                   QStringLiteral("LEDGER_ACCOUNTS"),
                                                   QStringLiteral("130"),
                                                   QStringLiteral("143"),
                                                   QStringLiteral("EXIT STATUS"),
                                                   QStringLiteral("FILES"),
                                                   kVersion};
    }
    void manPages() {
        QFETCH(QString, page);
        QFETCH(QStringList, names);
        const QString file = usr() + QStringLiteral("share/man/man1/%1.1.gz").arg(page);
        QString text;
        for (const QString& locale : {QStringLiteral("C.UTF-8"), QStringLiteral("C")}) {
            // The pages are searched as plain text later, so the wide setting keeps names such as
            // "--format json" from being split by a line break as easily, and cat stands in for an
            // interactive pager.
            const Result r = run(QStringLiteral("man"), {QStringLiteral("--warnings"), QStringLiteral("-l"), file},
                                 {{QStringLiteral("LC_ALL"), locale},
                                  {QStringLiteral("MANWIDTH"), QStringLiteral("200")},
                                  {QStringLiteral("MANPAGER"), QStringLiteral("cat")}});
            CHECK_RUN(r, 0);
            // man reports formatting warnings on standard error without failing, so the exit
            // status alone would not show them.
            QVERIFY2(r.err.isEmpty(), qPrintable(locale + QStringLiteral(": ") + r.err));
            if (locale == QLatin1String("C.UTF-8")) text = r.out;
        }
        if (page == QLatin1String("gltool-cli")) {
            const Result help = run(cli(), {QStringLiteral("--help")});
            CHECK_RUN(help, 0);
            // Extends this row's own copy of the names, so an option added to the program's help
            // fails the test until the man page mentions it. longOptions() reads the whole help,
            // running text included, which asks for more than listedOptions() does.
            for (const QString& option : longOptions(help.out)) names << option;
            for (const char* command : {"demo", "status", "switch", "unpost", "clear-log"}) {
                const Result h = run(cli(), {QString::fromLatin1(command), QStringLiteral("--help")});
                CHECK_RUN(h, 0);
                for (const QString& option : longOptions(h.out)) names << option;
            }
        }
        for (const QString& name : names) QVERIFY2(text.contains(name), qPrintable(name));
    }

    // The completion offers the commands, each command's options (every long
    // option of its help among them) and the values it knows.
    void completion_data() {
        QTest::addColumn<QStringList>("words");
        QTest::addColumn<QStringList>("expected");
        // An empty last word is the state after typing a space: nothing is entered yet, so every
        // choice for that position is expected.
        const QString none;
        QTest::newRow("command") << QStringList{QStringLiteral("gltool-cli"), none}
                                 << QStringList{QStringLiteral("clear-log"), QStringLiteral("demo"),
                                                QStringLiteral("help"),      QStringLiteral("repost"),
                                                QStringLiteral("runs"),      QStringLiteral("status"),
                                                QStringLiteral("switch"),    QStringLiteral("unpost")};
        // The session option and its value come before the command here; the completion has to
        // step over both to see that "cl" is the start of a command.
        QTest::newRow("after a session") << QStringList{QStringLiteral("gltool-cli"), QStringLiteral("--company"),
                                                        QStringLiteral("x.db"), QStringLiteral("cl")}
                                         << QStringList{QStringLiteral("clear-log")};
        QTest::newRow("top options") << QStringList{QStringLiteral("gltool-cli"), QStringLiteral("--v")}
                                     << QStringList{QStringLiteral("--version")};
        QTest::newRow("switch state") << QStringList{QStringLiteral("gltool-cli"), QStringLiteral("switch"), none}
                                      << QStringList{QStringLiteral("off"), QStringLiteral("on")};
        QTest::newRow("format") << QStringList{QStringLiteral("gltool-cli"), QStringLiteral("status"),
                                               QStringLiteral("--format"), none}
                                << QStringList{QStringLiteral("json")};
        QTest::newRow("unpost option") << QStringList{QStringLiteral("gltool-cli"), QStringLiteral("unpost"),
                                                      QStringLiteral("--d")}
                                       << QStringList{QStringLiteral("--dry-run")};
    }
    void completion() {
        QFETCH(QStringList, words);
        QFETCH(QStringList, expected);
        // Equality, not inclusion: a new command or value that the completion offers must be added
        // to its row.
        QCOMPARE(complete(words), expected);
    }

    void completionCoversHelp() {
        for (const char* command : {"demo", "status", "switch", "unpost", "clear-log"}) {
            const Result help = run(cli(), {QString::fromLatin1(command), QStringLiteral("--help")});
            CHECK_RUN(help, 0);
            // A bare "--" as the last word asks for the long options of the command.
            const QStringList offered =
                complete({QStringLiteral("gltool-cli"), QString::fromLatin1(command), QStringLiteral("--")});
            // Checks one direction only; the completion may offer more than the help lists. The
            // narrower listedOptions() keeps an option that is merely mentioned in running text
            // from being demanded.
            for (const QString& option : listedOptions(help.out))
                QVERIFY2(offered.contains(option), qPrintable(QStringLiteral("%1 %2").arg(command, option)));
        }
    }
};

// Creates a QCoreApplication, so the test needs no display; the one part that opens a window runs
// in the probe's own process.
QTEST_GUILESS_MAIN(tst_package)
#include "tst_package.moc"
