#pragma once
// The session of one gltool-cli run: where its property string comes from, and
// publishing it for this process the way the tool's start with a property
// string does, so the function lock and the ledger's components find it.

#include "cli/command.h"

#include <QString>
#include <optional>

namespace cli {

// Where the property string comes from, or nothing when no session was given
// (a usage error): --company, --props-file, else the variable GLTOOL_PROPS.
enum class SessionSource { Company, PropsFile, Environment };
std::optional<SessionSource> sessionSource(const SessionOptions& session);

// The property string of the session. Raises a clear failure for a company file
// or props file that does not exist or cannot be read; never creates a file.
QString sessionPropsString(const SessionOptions& session);

// The property string made for an SQLite company file: its connection string,
// the user ($USER when that user is an administrator of the company, else the
// company's first administrator), AcctID and AcctName from the file's name.
QString companyPropsString(const QString& path);

// Makes `props` the program's property string, cuts the connection string out
// of it and publishes the session for this process (the shared properties and
// a login component instance).
void startSession(const QString& props);

}  // namespace cli
