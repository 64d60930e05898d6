#include "storage/BlobGcRunner.h"

#include "models/Env.h"
#include "models/Models.h"
#include "storage/BlobStore.h"
#include "storage/MetaDb.h"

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

std::int64_t BlobGcRunner::runOnce()
{
    const auto pairs = _db.collectGarbage(_ttlDays);
    for (const auto &[hash, userId] : pairs) {
        if (_beforeDelete)
            _beforeDelete(hash, userId);
        // The blob was uploaded again after its row was collected: the file is in use.
        if (_db.hasPresentBlob(userId, hash))
            continue;
        try {
            _store.deleteBlob(userId, hash);
        } catch (const InvalidAddressError &) {
            // A row the store cannot address has no file to delete.
        }
    }
    return static_cast<std::int64_t>(pairs.size());
}

}  // namespace nookbox
