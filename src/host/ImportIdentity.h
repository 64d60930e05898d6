#pragma once
// `nookbox import-identity FILE ...`: puts the identity of a key backup into the key store of
// this account, for the copy of the node's storage folder that comes with it.

#include "host/Options.h"

namespace nookbox {

// 0 when the key store holds the backup's identity afterwards, 1 with the reason on standard
// error otherwise (nothing changed then).
int runImportIdentity(const HostOptions &options);

}  // namespace nookbox
