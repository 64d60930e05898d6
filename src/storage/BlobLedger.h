#pragma once
// An upload as storage operations: whether it is stored at all (the address, a blob already held,
// the quota), then the file put in place with its row and its audit row in one commit. What is
// stored and what is recorded is decided here; the blob endpoints read the request and write the
// answer.

#include "models/Errors.h"
#include "storage/BlobStore.h"

#include <QCoroTask>

#include <cstdint>
#include <string>

namespace nookbox {

class MetaDb;

class BlobLedger {
public:
    // Both must outlive the ledger.
    BlobLedger(MetaDb &db, BlobStore &store);

    // The audit detail of an upload over its device's quota.
    static constexpr const char *kQuotaDetail = "per-user quota";

    struct Admission {
        enum class Kind {
            store,          // read the body and put() it
            alreadyStored,  // the blob is there: one more reference was recorded, size is its size
            quotaExceeded,  // over the device's quota: refused and audited
        };
        Kind kind = Kind::store;
        std::int64_t size = 0;
    };
    // Decides, before the body is kept, what becomes of an upload of declaredSize bytes. A blob
    // already stored gets its reference at once, with nothing awaited between the check and the
    // row, so that a garbage pass cannot take the file away between the two. Throws
    // InvalidAddressError for a user or hash the store cannot address.
    Admission admit(const std::string &userId, const std::string &hash, std::int64_t declaredSize);

    // Stores an admitted upload (see BlobStore::put) of the device paired under userId with
    // pubkey, and records it: the row and its audit row in one commit, with nothing awaited since
    // the file was put in place. Returns the size stored. IntegrityError, audited, when the body is
    // not the blob the hash names. DeviceDisconnectedError when the device is no longer paired,
    // before the file is put in place or once it is (a device disconnected, and perhaps wiped,
    // while its upload was read or written): a disconnected device's upload is not kept. On any
    // failure nothing is left: the row went with its transaction, and the file put in place goes
    // too unless a row records the blob (an upload of the same content acknowledged meanwhile).
    QCoro::Task<std::int64_t> put(std::string userId, std::string pubkey, std::string hash, ReceivedBody body);

    // The device's quota in bytes; 0 when it has none.
    std::int64_t quotaBytes(const std::string &userId);

private:
    void _audit(const std::string &result, const std::string &userId, const std::string &hash, std::int64_t size,
                const std::string &detail = "");

    MetaDb &_db;
    BlobStore &_store;
};

}  // namespace nookbox
