/*
 * Defines the logging categories and the shape of a log line. Info is the lowest level on by
 * default in each category, so debug lines stay silent until the logging rules enable them.
 */
#include "models/Log.h"

namespace nookbox {

Q_LOGGING_CATEGORY(logPairing, "nookbox.pairing", QtInfoMsg)
Q_LOGGING_CATEGORY(logMdns, "nookbox.mdns", QtInfoMsg)
Q_LOGGING_CATEGORY(logRelay, "nookbox.relay", QtInfoMsg)
Q_LOGGING_CATEGORY(logDiscovery, "nookbox.discovery", QtInfoMsg)
Q_LOGGING_CATEGORY(logControl, "nookbox.control", QtInfoMsg)
Q_LOGGING_CATEGORY(logDesktop, "nookbox.desktop", QtInfoMsg)
Q_LOGGING_CATEGORY(logStorage, "nookbox.storage", QtInfoMsg)
Q_LOGGING_CATEGORY(logHttp, "nookbox.http", QtInfoMsg)
Q_LOGGING_CATEGORY(logTls, "nookbox.tls", QtInfoMsg)
Q_LOGGING_CATEGORY(logService, "nookbox.service", QtInfoMsg)

void installLogFormat()
{
    // Messages logged without a named category get no prefix, only their text.
    qSetMessagePattern(QStringLiteral("%{if-category}%{category}: %{endif}%{message}"));
}

}  // namespace nookbox
