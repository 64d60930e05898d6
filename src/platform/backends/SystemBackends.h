#pragma once
// The operating system's implementations of the platform interfaces that the node's layers
// look up at run time, registered by whoever builds the process (the executable, the test and
// benchmark programs). The key store is not among them: the host picks one per run.

namespace nookbox {

// DNS-SD: Avahi on Linux, the system's dns_sd service on macOS.
void registerSystemBackends();

}  // namespace nookbox
