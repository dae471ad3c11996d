#pragma once
// What the ledger's components know of a login: the property string made by
// the login component (or accepted on a command line):
//   ConnectString={<connection string>};UserName=<name>;UserID=<n>;AcctID=<id>;
//   AcctName=<name>;SubID=GL;Setuptype=<kind>;AcctClosed=<0|1>[;Language=<code>]

#include <QString>
#include <cstdint>

namespace ledger {

struct Session {
    QString connectionString;  // before the first '}', after the first '{' before it (if any)
    QString userName;
    int32_t userId = 0;
    QString acctId;
    QString acctName;
    QString subId;
    QString setupType;
    bool acctClosed = false;
    QString language;
};

// Parses a property string; raises a clear failure (no connection string) that
// never contains the connection string itself.
Session parsePropsString(const QString& props);
QString makePropsString(const Session& s);
// The session published for this process (its "PropsString" property);
// raises a clear failure when nothing was published.
Session publishedSession();

}  // namespace ledger
