#pragma once
// Program-wide state of the tool, both texts empty at start: the property
// string of the login and the connection string cut out of it. The program
// entry and the tools window write them; the switch, the run and the log
// clearing read them.

#include <QString>

namespace Application {

QString& g_strPropsString();  // the property string of the login
QString& g_strConnString();   // the database connection string cut out of it

}  // namespace Application
