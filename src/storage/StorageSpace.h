#pragma once
// Room on the storage folder's file system: its free space, the room every upload must leave
// free, and a small file kept in reserve that is given up when a write finds the disk full, so
// that the database can still record deletions (and the node can free space) on a full disk.

#include <QString>

#include <cstdint>
#include <optional>
#include <type_traits>

#include "models/Errors.h"

namespace nookbox {

class StorageSpace {
public:
    // Uploads leave at least the larger of this and kUploadReservePercent of the file system free.
    static constexpr std::int64_t kMinUploadReserve = 256ll * 1024 * 1024;
    static constexpr std::int64_t kUploadReservePercent = 1;
    // The reserve file (invariant 7 of NodeFolder.h): enough for the database to commit deletions
    // and to be encrypted at a stop on a full disk. Not a blob or a shared file; nothing lists,
    // counts or sweeps it.
    static constexpr std::int64_t kReserveFileSize = 8ll * 1024 * 1024;

    // uploadReserve: the room uploads must leave free instead of the default (a node on a small
    // disk, tests).
    explicit StorageSpace(QString storageFolder, std::optional<std::int64_t> uploadReserve = std::nullopt);

    struct Figures {
        std::int64_t freeBytes = 0;   // what the node can still write
        std::int64_t totalBytes = 0;  // the file system's size
    };
    // The folder's file system now (one statvfs); nullopt when it cannot be read or reports no
    // size (zero blocks).
    std::optional<Figures> figures() const;
    // The room an upload must leave on a file system of this size: the larger of 256 MiB and 1 %.
    static std::int64_t defaultUploadReserve(std::int64_t totalBytes);
    std::int64_t uploadReserve(const Figures &figures) const;
    // Whether an upload of this many bytes leaves the reserve free (true when the figures
    // cannot be read: the write itself then tells).
    bool hasRoomFor(std::int64_t length) const;

    QString reserveFilePath() const;
    bool hasReserveFile() const;
    // Creates the reserve file when it is missing and the file system holds it twice over;
    // true when it is there afterwards. Never fails: a file that cannot be made is not made.
    bool keepReserveFile();
    // Deletes the reserve file; true when there was one to delete.
    bool releaseReserveFile();

    // Runs fn; when it fails for lack of space and the reserve file can be given up, runs it once
    // more. fn must leave nothing changed when it fails (one transaction).
    template <class Fn>
    auto withRoom(Fn &&fn) -> std::invoke_result_t<Fn &>
    {
        try {
            return fn();
        } catch (const StorageFullError &) {
            if (!releaseReserveFile())
                throw;
        }
        return fn();
    }

private:
    QString _folder;
    std::optional<std::int64_t> _uploadReserve;
};

}  // namespace nookbox
