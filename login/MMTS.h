#pragma once
// Login through the accounting system's login component, and the login's
// properties shared with the other components of this process.

#include "host/object.h"

#include <QString>
#include <cstdint>

namespace MMTS {

// Non-zero logs in, 0 ends the login. True when a login succeeded.
bool LoginSession(int32_t lngLogin);
QString GetPropsString();
host::ObjectRef GetLoginObject();
host::Variant GetSharedProperty(const QString& strPropName);
void PublishSessionProperties();

// Program-wide state (both empty at start, kept until the process ends).
host::ObjectRef& g_objLogin();
host::ObjectRef& g_objPropStore();

// For tests: drop both references.
void ResetForTesting();

}  // namespace MMTS
