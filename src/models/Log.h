#pragma once
// Logging categories of the node. Lines go to standard error as "<category>: <message>";
// QT_LOGGING_RULES switches categories off (for example "nookbox.mdns=false").

#include <QLoggingCategory>

namespace nookbox {

Q_DECLARE_LOGGING_CATEGORY(logPairing)
Q_DECLARE_LOGGING_CATEGORY(logMdns)
Q_DECLARE_LOGGING_CATEGORY(logRelay)
Q_DECLARE_LOGGING_CATEGORY(logDiscovery)
Q_DECLARE_LOGGING_CATEGORY(logControl)
Q_DECLARE_LOGGING_CATEGORY(logDesktop)
Q_DECLARE_LOGGING_CATEGORY(logStorage)
Q_DECLARE_LOGGING_CATEGORY(logHttp)
Q_DECLARE_LOGGING_CATEGORY(logTls)
Q_DECLARE_LOGGING_CATEGORY(logService)

// The message pattern above, for the process's default message handler.
void installLogFormat();

}  // namespace nookbox
