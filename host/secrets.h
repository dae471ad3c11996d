#pragma once
// Password items (PWD=, Password=) of any connection string that a text
// quotes are never shown: failure texts, log lines and printed values pass
// through this first.

#include <QString>

namespace host {

// `text` with the value of every PWD= / Password= item replaced by ***.
QString hidePasswordItems(QString text);

}  // namespace host
