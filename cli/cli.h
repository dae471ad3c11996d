#pragma once
// gltool-cli: the tool's three jobs without a display. main() makes the
// application object and calls run(); the commands live in their cmd_ files.

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace host {
struct Failure;
}

namespace cli {

// Runs gltool-cli with the arguments that follow the program's name and gives
// its exit status (cli::Exit). Registers the ledger's console components first.
int run(const QStringList& arguments);

// "error NUMBER: DESCRIPTION", the form of every failure on standard error. A
// failure of the session's SQLite file names the file when the database's own
// words do not.
QString failureLine(const host::Failure& failure);

// Writes text as UTF-8, byte for byte (no line-end translation).
void writeOut(const QString& text);
void writeErr(const QString& text);
// One JSON document on standard output.
void writeJson(const QJsonObject& document);

// A usage error on standard error ("gltool-cli: MESSAGE" and where to find
// the help); gives the exit status of usage errors.
int usage(const QString& message);

// "key: value\n"
QString line(const QString& key, const QString& value);
QString line(const QString& key, qint64 value);

// The program's name as failures give their source.
inline const QString kSource = QStringLiteral("gltool-cli");

}  // namespace cli
