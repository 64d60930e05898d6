#pragma once
// An upload as storage operations: whether it is stored at all (the address, a blob already held,
// the quota), then the file put in place with its row and its audit row in one commit. What is
// stored and what is recorded is decided here; the blob endpoints read the request and write the
// answer.

#include "models/Errors.h"
#include "models/Records.h"
#include "storage/BlobStore.h"

#include <QCoroTask>

#include <cstdint>
#include <string>
#include <unordered_map>

namespace nookbox {

class MetaDb;

class BlobLedger;

// The bytes of an admitted upload, counted against its device's quota until the upload is
// recorded (then its row counts) or given up (the reservation goes out of scope).
class UploadReservation {
public:
    UploadReservation() = default;
    UploadReservation(BlobLedger *ledger, std::string userId, std::int64_t bytes);
    UploadReservation(UploadReservation &&other) noexcept;
    UploadReservation &operator=(UploadReservation &&other) noexcept;
    UploadReservation(const UploadReservation &) = delete;
    UploadReservation &operator=(const UploadReservation &) = delete;
    ~UploadReservation() { release(); }
    void release();

private:
    BlobLedger *_ledger = nullptr;
    std::string _userId;
    std::int64_t _bytes = 0;
};

class BlobLedger {
public:
    // Both must outlive the ledger.
    BlobLedger(MetaDb &db, BlobStore &store);

    // The audit detail of an upload over its device's quota.
    static constexpr const char *kQuotaDetail = "per-user quota";

    using Reservation = UploadReservation;

    struct Admission {
        enum class Kind {
            store,          // read the body and put() it
            alreadyStored,  // the blob is there: one more reference was recorded, size is its size
            quotaExceeded,  // over the device's quota: refused and audited
        };
        Kind kind = Kind::store;
        std::int64_t size = 0;
        // For store: the upload's bytes, held against the quota until put() records them.
        Reservation reservation{};
    };
    // Decides, before the body is kept, what becomes of an upload of declaredSize bytes. A blob
    // already stored gets its reference at once, with nothing awaited between the check and the
    // row, so that a garbage pass cannot take the file away between the two. The quota is checked
    // against the device's usage and the uploads of it admitted and not yet recorded, so that
    // uploads at once never store more than the quota together. Throws InvalidAddressError for a
    // user or hash the store cannot address.
    Admission admit(const std::string &userId, const std::string &hash, std::int64_t declaredSize);

    // Stores an admitted upload (see BlobStore::put) of the device paired under userId with
    // pubkey, and records it: the row and its audit row in one commit, with nothing awaited since
    // the file was put in place. Returns the size stored. IntegrityError, audited, when the body is
    // not the blob the hash names. DeviceDisconnectedError when the device is no longer paired,
    // before the file is put in place or once it is (a device disconnected, and perhaps wiped,
    // while its upload was read or written): a disconnected device's upload is not kept. On any
    // failure nothing is left: the row went with its transaction, and the file put in place goes
    // too unless a row records the blob (an upload of the same content acknowledged meanwhile).
    QCoro::Task<std::int64_t> put(std::string userId, std::string pubkey, std::string hash, ReceivedBody body,
                                  Reservation reservation = {});

    // The device's quota in bytes; 0 when it has none.
    std::int64_t quotaBytes(const std::string &userId);

private:
    void _audit(AuditResult result, const std::string &userId, const std::string &hash, std::int64_t size,
                const std::string &detail = "");

    MetaDb &_db;
    BlobStore &_store;
    friend class UploadReservation;
    // Bytes of each device's uploads admitted and not yet recorded.
    std::unordered_map<std::string, std::int64_t> _inFlight;
};

}  // namespace nookbox
