#include "storage/UnrecordedBlobSweep.h"

#include "storage/BlobStore.h"
#include "storage/MetaDb.h"
#include "storage/NodeFolder.h"

namespace nookbox {

UnrecordedBlobSweep::UnrecordedBlobSweep(const BlobStore &store, MetaDb &db)
    : _users(store.usersFolder().toStdString())
    , _store(store)
    , _db(db)
    , _started(std::chrono::steady_clock::now())
{
}

bool UnrecordedBlobSweep::step(int entries)
{
    std::error_code ec;
    if (!_opened) {
        _opened = true;
        if (!std::filesystem::is_directory(_users, ec))
            return false;
        _it = std::filesystem::recursive_directory_iterator(
            _users, std::filesystem::directory_options::skip_permission_denied, ec);
        if (ec)
            return false;
    }
    const std::filesystem::recursive_directory_iterator end;
    // Bounded by time as well: on a cold cache a directory read or an unlink waits for the disk,
    // and requests wait for the step.
    const auto deadline = std::chrono::steady_clock::now() + kStepTime;
    for (int i = 0; i < entries && _it != end && std::chrono::steady_clock::now() < deadline; ++i) {
        const std::filesystem::directory_entry &entry = *_it;
        // <user>/blobs/ab/cd/<hash>
        if (_it.depth() == 4 && entry.is_regular_file(ec))
            _consider(entry.path());
        _it.increment(ec);
        if (ec)  // a folder removed under the walk (a wipe): what is left is looked at next time
            return false;
    }
    return _it != end;
}

double UnrecordedBlobSweep::seconds() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - _started).count();
}

void UnrecordedBlobSweep::_consider(const std::filesystem::path &path)
{
    const std::string hash = path.filename().string();
    const std::filesystem::path relative = path.lexically_relative(_users);
    auto part = relative.begin();
    const std::string user = part->string();
    if (++part == relative.end() || part->string() != NodeFolder::blobsName())
        return;
    if (!BlobStore::isValidHash(hash) || !BlobStore::isValidUserId(user))
        return;  // not a blob file: left alone
    // Every acknowledged upload has its row on disk before its answer (the row is flushed after
    // the file and its folder), so a file without a row after an unclean stop is one that no
    // acknowledged upload can have left: removing it loses nothing anyone was told is kept.
    std::error_code ec;
    if (!_db.statBlob(user, hash) && !_store.isBeingCommitted(user, hash) && std::filesystem::remove(path, ec))
        ++_removed;
}

}  // namespace nookbox
