// gltool-cli's option table against what reads it from outside the program:
// the bash completion (packaging/gltool-cli.bash) offers, for each command,
// exactly the options of the table that belong to it, and skips every value of
// an option when it looks for the command; the help lists the same options.

#include "cli/args.h"

#include <QProcess>
#include <QSet>
#include <QTest>

namespace {

QString completionFile() {
    return qEnvironmentVariable("GLTOOL_SOURCE_DIR") + QStringLiteral("/packaging/gltool-cli.bash");
}

// What the completion offers for the words, the last one being completed.
QSet<QString> complete(const QStringList& words) {
    const QString script = QStringLiteral(
        "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); "
        "_gltool_cli; printf '%s\\n' \"${COMPREPLY[@]}\"");
    QProcess p;
    p.start(QStringLiteral("bash"),
            QStringList{QStringLiteral("-c"), script, QStringLiteral("bash"), completionFile()} + words);
    if (!p.waitForFinished(30000) || p.exitCode() != 0) return {QStringLiteral("bash failed")};
    QSet<QString> out;
    for (const QString& w : QString::fromUtf8(p.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts)) out << w;
    return out;
}

// The long options a command's completion must offer: its own rows, the session's and --help.
QSet<QString> expectedOptions(cli::Command c) {
    QSet<QString> out;
    for (const cli::Option& o : cli::options()) {
        if (!o.listed) continue;
        const QString name = QLatin1String(o.name);
        if (o.commands == cli::Global) {
            if (o.valueName || name == QLatin1String("--help") ||
                (c == cli::Command::None && name == QLatin1String("--version")))
                out << name;
        } else if (o.commands & cli::bit(c)) {
            out << name;
        }
    }
    return out;
}

// A value the option accepts, for the words before the cursor.
QString sampleValue(const cli::Option& o) {
    const QString name = QLatin1String(o.name);
    if (name == QLatin1String("--format")) return QStringLiteral("json");
    if (name == QLatin1String("--from") || name == QLatin1String("--to")) return QStringLiteral("2026-01-01");
    if (name == QLatin1String("--vouchers") || name == QLatin1String("--seed")) return QStringLiteral("5");
    return QStringLiteral("some-file");
}

}  // namespace

class TestCliOptions : public QObject {
    Q_OBJECT

private slots:
    void completionOffersTheTable_data() {
        QTest::addColumn<int>("command");
        QTest::newRow("no command") << int(cli::Command::None);
        for (const cli::CommandInfo& info : cli::commands()) QTest::newRow(info.name) << int(info.command);
    }
    void completionOffersTheTable() {
        QFETCH(int, command);
        const auto c = cli::Command(command);
        QStringList words{QStringLiteral("gltool-cli")};
        if (c != cli::Command::None) words << cli::commandName(c);
        QCOMPARE(complete(words + QStringList{QStringLiteral("--")}), expectedOptions(c));

        // Every value is skipped: the command is still found behind it, and no value is taken for a command.
        for (const cli::Option& o : cli::options()) {
            if (!o.listed || !o.valueName) continue;
            if (o.commands != cli::Global && !(o.commands & cli::bit(c))) continue;
            if (c == cli::Command::None) continue;
            const QStringList before{QStringLiteral("gltool-cli"), QLatin1String(o.name), sampleValue(o)};
            const QStringList optionFirst = before + QStringList{cli::commandName(c), QStringLiteral("--")};
            if (o.commands == cli::Global) QVERIFY2(complete(optionFirst) == expectedOptions(c), o.name);
            const QStringList commandFirst{QStringLiteral("gltool-cli"), cli::commandName(c), QLatin1String(o.name),
                                           sampleValue(o), QStringLiteral("--")};
            QVERIFY2(complete(commandFirst) == expectedOptions(c), o.name);
            // switch's word: the value is no word of the command
            if (c == cli::Command::Switch) {
                const QStringList word{QStringLiteral("gltool-cli"), cli::commandName(c), QLatin1String(o.name),
                                       sampleValue(o), QString()};
                QVERIFY2(complete(word) == (QSet<QString>{QStringLiteral("on"), QStringLiteral("off")}), o.name);
            }
        }
    }

    // A command's help lists its own rows, and the main help the rest, each once.
    void helpListsTheTable() {
        for (const cli::CommandInfo& info : cli::commands()) {
            const QString help = cli::helpText(info.command);
            for (const cli::Option& o : cli::options()) {
                if (!o.listed) continue;
                const QString head = QStringLiteral("\n  ") + QLatin1String(o.name);
                const bool own = o.commands != cli::Global && (o.commands & cli::bit(info.command));
                QVERIFY2(help.contains(head) == own,
                         qPrintable(QLatin1String(info.name) + u' ' + QLatin1String(o.name)));
            }
            QVERIFY(help.contains(QStringLiteral("gltool-cli --help")));
            QVERIFY(!help.contains(QStringLiteral("GLTOOL_PROPS")));
        }
        const QString main = cli::helpText(cli::Command::None);
        QCOMPARE(main.count(QStringLiteral("GLTOOL_PROPS")), 1);
        for (const cli::Option& o : cli::options())
            if (o.listed && o.commands == cli::Global)
                QVERIFY2(main.contains(QStringLiteral("\n  ") + QLatin1String(o.name)), o.name);
        QVERIFY(main.contains(QStringLiteral("130")));
        QVERIFY(main.contains(QStringLiteral("143")));
    }

    // The table's facts as the parser applies them.
    void parserFollowsTheTable() {
        for (const cli::Option& o : cli::options()) {
            if (!o.listed || o.commands == cli::Global) continue;
            for (const cli::CommandInfo& info : cli::commands()) {
                if (o.commands & cli::bit(info.command)) continue;
                QStringList args{QLatin1String(info.name), QLatin1String(o.name)};
                if (o.valueName) args << sampleValue(o);
                const cli::ParseResult r = cli::parseArguments(args);
                QVERIFY2(r.error.contains(QStringLiteral("belongs to")), qPrintable(args.join(u' ') + u' ' + r.error));
            }
            if (!o.valueName) {
                for (const cli::CommandInfo& info : cli::commands()) {
                    if (!(o.commands & cli::bit(info.command))) continue;
                    const cli::ParseResult r =
                        cli::parseArguments({QLatin1String(info.name), QLatin1String(o.name) + QStringLiteral("=1")});
                    QVERIFY2(r.error.contains(QStringLiteral("takes no value")), o.name);
                }
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestCliOptions)
#include "tst_cli_options.moc"
