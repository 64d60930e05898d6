/*
 * Gathers the process environment into one settings object, leaving the age limit and relay
 * settings to their own classes.
 */
#include "app/NodeEnvironment.h"

#include "models/Env.h"
#include "storage/BlobGcRunner.h"

#include <QString>
#include <QtGlobal>

namespace nookbox {

NodeEnvironment NodeEnvironment::fromProcess()
{
    NodeEnvironment env;
    env.gcTtlDays = BlobGcRunner::ttlDaysFromEnvironment();
    // Exactly "1" turns it on; "true" or unset leaves it off.
    env.gcOnStart = qEnvironmentVariable(kEnvGcOnStart) == QStringLiteral("1");
    env.gcIntervalHours = envInteger(kEnvGcIntervalHours, kDefaultGcIntervalHours);
    env.diskReserveBytes = envInteger(kEnvDiskReserveBytes);
    env.relay = HvnRelayEnvConfig::fromPlatform();
    return env;
}

}  // namespace nookbox
