#pragma once
// The application-server library lyappsvr.dll: CanChangeMtsServer() gives a
// 32-bit integer, not 0 when the login may change a company's server. It reads
// the ledger setting CanChangeMtsServer of the account catalog's file
// ([ledger] group), 1 when the setting is absent or no number.

#include <cstdint>

namespace ledger {

int32_t canChangeMtsServer();
// Registers lyappsvr.dll!CanChangeMtsServer.
void registerAppServer();

}  // namespace ledger
