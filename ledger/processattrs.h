#pragma once
// AttrDepot.ProcessAttrs: the shared property store of a process. Every
// instance reads and writes the one store of ledger/attrs.h, so a value added
// through one instance is read back through any later one. Object references
// are kept as references (the same object comes back).
//
//   addproperty(processId, name, value)   stores value under (processId, name)
//   getProperty(processId, name)          the value last added; Empty when never added

#include "host/object.h"

namespace ledger {

class ProcessAttrs : public host::Dispatch {
public:
    ProcessAttrs();
    QString className() const override { return QStringLiteral("AttrDepot.ProcessAttrs"); }
};

// Registers AttrDepot.ProcessAttrs.
void registerProcessAttrs();

}  // namespace ledger
