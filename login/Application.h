#pragma once
// Program-wide state of the tool, both texts empty at start: the property
// string of the login and the connection string cut out of it. The program
// entry and the tools window write them; the switch, the run and the log
// clearing read them.

#include <QString>

namespace Application {

QString& g_strPropsString();  // the property string of the login
QString& g_strConnString();   // the database connection string cut out of it

// The connection string of a property string: what stands after the first "{"
// of the text before the first "}" (the whole of that text when it has no "{").
// A property string without "}" is an invalid argument (failure 5).
QString CutConnectionString(const QString& propsString);

// A start with a property string (the tool's command line, gltool-cli): a
// login component instance takes it (its member AttachSession), becomes the
// login of this process, and the login's properties are published as after a
// login of the tool's own, so the ledger's components and the function lock
// find the session.
void AttachCommandLineSession(const QString& propsString);

}  // namespace Application
