#pragma once
// Where the user's per-application data lives on this platform.

#include <QString>

namespace nookbox {

class UserFolders {
public:
    virtual ~UserFolders() = default;
    // The per-user application-support folder (~/.local/share on Linux, ~/Library/Application
    // Support on macOS); the application adds its own folder below it.
    virtual QString appSupportFolder() const = 0;
};

// QStandardPaths' generic data location.
class StandardUserFolders : public UserFolders {
public:
    QString appSupportFolder() const override;
};

}  // namespace nookbox
