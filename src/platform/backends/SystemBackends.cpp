/*
 * Chooses at compile time which DNS-SD advertiser the process uses and registers a factory for it,
 * so the registration itself builds no advertiser.
 */
#include "platform/backends/SystemBackends.h"

#include "platform/DnsSdAdvertiser.h"

#ifdef __APPLE__
#include "platform/backends/DnsSdServiceAdvertiser.h"
#else
#include "platform/backends/AvahiAdvertiser.h"
#endif

namespace nookbox {

void registerSystemBackends()
{
#ifdef __APPLE__
    setDnsSdBackend([] { return std::make_unique<DnsSdServiceAdvertiser>(); });
#else
    setDnsSdBackend([] { return std::make_unique<AvahiAdvertiser>(); });
#endif
}

}  // namespace nookbox
