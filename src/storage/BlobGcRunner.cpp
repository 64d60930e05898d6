/*
 * Collects garbage in bounded steps that share their progress in _pass. beginPass fixes the cutoff
 * and the last rowid, then each passStep has the database remove a batch of rows and deletes the
 * files of that batch. Rows go first, so an interrupted step leaves files without rows, not rows
 * without files.
 */
#include "storage/BlobGcRunner.h"

#include "models/Config.h"
#include "models/Env.h"
#include "models/Errors.h"
#include "storage/BlobStore.h"
#include "storage/MetaDb.h"
#include "storage/StorageSpace.h"

namespace nookbox {

BlobGcRunner::BlobGcRunner(MetaDb &db, BlobStore &store, std::int64_t ttlDays)
    : _db(db)
    , _store(store)
    , _ttlDays(ttlDays)
{
}

std::int64_t BlobGcRunner::ttlDaysFromEnvironment()
{
    return envInteger(kEnvGcTtlDays, 0);
}

void BlobGcRunner::beginPass()
{
    const std::int64_t now = nowSeconds();
    // With a limit of 30 days the cutoff lies 2592000 seconds before now.
    _pass = Pass{true, _ttlDays > 0 ? now - _ttlDays * 86400 : now, 0, _db.lastBlobRowid(), 0};
}

bool BlobGcRunner::passStep()
{
    if (!_pass.running)
        return false;
    MetaDb::GarbageStep step;
    try {
        const auto collect = [&] {
            return _db.collectGarbageStep(_ttlDays, _pass.cutoff, _pass.nextRowid, _pass.lastRowid, kStepScanRows,
                                          kStepMaxRows);
        };
        step = _space ? _space->withRoom(collect) : collect();
    } catch (...) {
        _pass.running = false;
        throw;
    }
    // Progress is stored before the files are deleted, so passRemoved counts these rows even when
    // a deletion throws.
    _pass.nextRowid = step.nextRowid;
    _pass.removed += std::int64_t(step.removed.size());
    _pass.running = !step.done;
    try {
        _deleteFiles(step.removed);
    } catch (...) {
        _pass.running = false;
        throw;
    }
    return _pass.running;
}

void BlobGcRunner::_deleteFiles(const std::vector<std::pair<std::string, std::string>> &pairs)
{
    for (const auto &[hash, userId] : pairs) {
        if (_beforeDelete)
            _beforeDelete(hash, userId);
        // The blob was uploaded again after its row was collected: the file is in use.
        if (_db.hasPresentBlob(userId, hash))
            continue;
        try {
            // A false result is ignored: the file is already gone, or a put of it is under way and
            // keeps it.
            _store.deleteBlob(userId, hash);
        } catch (const InvalidAddressError &) {
            // A row the store cannot address has no file to delete.
        }
    }
}

std::int64_t BlobGcRunner::runOnce()
{
    beginPass();
    while (passStep()) {
    }
    return _pass.removed;
}

}  // namespace nookbox
