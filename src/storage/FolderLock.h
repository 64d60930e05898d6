#pragma once
// One node per storage folder: an exclusive lock on the folder's lock file held for the node's
// life, with the holder's process id written in it for the message a second node gives
// (invariant 2 of NodeFolder.h).

#include <QString>

namespace nookbox {

class FolderLock {
public:
    // Takes the lock at once or throws HvnError: "another nookbox is already serving <folder>
    // (pid N)". The folder must exist.
    explicit FolderLock(const QString &folder);
    ~FolderLock();
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;

private:
    int _fd = -1;
};

}  // namespace nookbox
