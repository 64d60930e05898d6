#pragma once
// Moving a stopped node's data to another folder, on the same file system or another, so that a
// cut at any moment leaves the old folder whole and in use (invariant 12 of NodeFolder.h): the
// new folder gets a mark first, then every entry of the node (hard links on the same file
// system, flushed copies on another), then every folder is flushed, and the mark goes last. The
// caller then names the new folder in the settings (the moment the move takes) and removes the
// old entries.
//
// Moved: what the node keeps (the database at rest, the blob and shared-file trees, the key file
// of insecure key mode, the previous encrypted copy). Not moved: the lock, the spool and the
// space reserve, which a node makes anew, and anything in the folder the node did not make.
//
// Blocking file work: run it on a disk thread.

#include <QString>

#include <cstdint>
#include <functional>

namespace nookbox {

struct MoveFigures {
    std::int64_t bytesDone = 0;
    std::int64_t bytesTotal = 0;
    std::int64_t filesDone = 0;
    std::int64_t filesTotal = 0;
    // Hard links on one file system: nothing is copied.
    bool linked = false;
};

namespace folder_move {

// Whether a folder may receive a move: it does not exist, is empty, or holds only entries a node
// makes together with the mark of a move that was cut short.
bool canReceive(const QString &to);

// Puts the node's entries of from into to as described above. progress is called from the
// calling thread now and then (at most about ten times a second) and at the end. Throws HvnError
// (StorageFullError when to's file system fills), leaving to with its mark.
void copyNodeFolder(const QString &from, const QString &to, const std::function<void(const MoveFigures &)> &progress);

// After the move took: removes the moved entries from the old folder, and the folder itself when
// nothing else is left in it. Best effort: what cannot be removed is named in the log.
void removeMovedEntries(const QString &from);

// A move given up: removes what it put in to (the mark last), and to itself when it made it and
// nothing else is there.
void discardIncomplete(const QString &to);

}  // namespace folder_move
}  // namespace nookbox
