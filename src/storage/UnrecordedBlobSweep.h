#pragma once
// Blob files that no row records (invariants 9 and 11 of NodeFolder.h): an upload that a crash
// cut off between the rename of its file and the insert of its row (never acknowledged), or a
// collection that deleted the row but not yet the file. Looked for in steps after the node listens: each step reads a few hundred
// directory entries and, without any suspension, looks each file up and removes it when no row
// records it. The file of an upload being committed (renamed into place on a disk thread, its
// row recorded as the store's put returns) is left alone.

#include <chrono>
#include <filesystem>
#include <string>

namespace nookbox {

class BlobStore;
class MetaDb;

class UnrecordedBlobSweep {
public:
    // Both must outlive the sweep.
    UnrecordedBlobSweep(const BlobStore &store, MetaDb &db);

    // One step over at most that many directory entries, and for at most about kStepTime (a
    // clock read is nothing next to an unlink); true while entries remain.
    bool step(int entries = 512);
    static constexpr std::chrono::milliseconds kStepTime{4};

    int removed() const { return _removed; }
    double seconds() const;

private:
    void _consider(const std::filesystem::path &path);

    std::filesystem::path _users;
    const BlobStore &_store;
    MetaDb &_db;
    std::chrono::steady_clock::time_point _started;
    bool _opened = false;
    std::filesystem::recursive_directory_iterator _it;
    int _removed = 0;
};

}  // namespace nookbox
