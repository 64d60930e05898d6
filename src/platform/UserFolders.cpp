/*
 * Asks Qt for the per-user data folder on each call, caching nothing.
 */
#include "platform/UserFolders.h"

#include <QStandardPaths>

namespace nookbox {

QString StandardUserFolders::appSupportFolder() const
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

}  // namespace nookbox
