/*
 * Decides whether an upload may be stored and records the ones that are. A caller goes through
 * admit first, which either settles the upload at once or hands out a reservation to pass to put
 * with the received body. Reservations and admit share the per-user byte counts in _inFlight, so
 * bytes still on their way count against the quota until the row is committed or the reservation
 * is destroyed. The only wait in put is the store's write, which is why pairing is checked on both
 * sides of it.
 */
#include "storage/BlobLedger.h"

#include "models/Config.h"
#include "storage/MetaDb.h"

#include <QFile>

#include <optional>
#include <utility>

#include <unistd.h>

namespace nookbox {

BlobLedger::BlobLedger(MetaDb &db, BlobStore &store)
    : _db(db)
    , _store(store)
{
}

void BlobLedger::_audit(AuditResult result, const std::string &userId, const std::string &hash,
                        std::int64_t size, const std::string &detail)
{
    _db.appendAudit(AuditOp::put, result, userId, nowSeconds(), detail, hash, size);
}

std::int64_t BlobLedger::quotaBytes(const std::string &userId)
{
    // No quota, zero and negative values all come out as 0, which admit takes as unlimited.
    const auto quota = _db.peerQuota(userId);
    return quota && *quota > 0 ? *quota : 0;
}

BlobLedger::Admission BlobLedger::admit(const std::string &userId, const std::string &hash, std::int64_t declaredSize)
{
    // Called only for its exception: a bad user id or hash is refused before anything is looked up
    // or recorded.
    _store.blobPath(userId, hash);
    if (_store.exists(userId, hash)) {
        // A file can be present without a row; the declared size then stands in.
        const std::int64_t size = _db.statBlob(userId, hash).value_or(declaredSize);
        _db.insertBlob(userId, hash, size, nowSeconds());
        return {Admission::Kind::alreadyStored, size};
    }
    const auto inFlight = _inFlight.find(userId);
    const std::int64_t pending = inFlight == _inFlight.end() ? 0 : inFlight->second;
    // With a quota of 100, 60 recorded and 30 pending, an upload of 10 is admitted, since 100 is
    // not over 100, and one of 11 is refused.
    if (const std::int64_t quota = quotaBytes(userId);
        quota > 0 && _db.userUsage(userId).first + pending + declaredSize > quota) {
        _audit(AuditResult::quotaExceeded, userId, hash, declaredSize, kQuotaDetail);
        return {Admission::Kind::quotaExceeded, declaredSize};
    }
    return {Admission::Kind::store, declaredSize, Reservation(this, userId, declaredSize)};
}

UploadReservation::UploadReservation(BlobLedger *ledger, std::string userId, std::int64_t bytes)
    : _ledger(ledger)
    , _userId(std::move(userId))
    , _bytes(bytes)
{
    _ledger->_inFlight[_userId] += _bytes;
}

// The source loses its ledger pointer, so the bytes are taken off once, by the new owner.
UploadReservation::UploadReservation(UploadReservation &&other) noexcept
    : _ledger(std::exchange(other._ledger, nullptr))
    , _userId(std::move(other._userId))
    , _bytes(other._bytes)
{
}

UploadReservation &UploadReservation::operator=(UploadReservation &&other) noexcept
{
    if (this != &other) {
        // The bytes held so far must be given back first, or they would stay counted with no
        // owner.
        release();
        _ledger = std::exchange(other._ledger, nullptr);
        _userId = std::move(other._userId);
        _bytes = other._bytes;
    }
    return *this;
}

void UploadReservation::release()
{
    if (!_ledger)
        return;
    const auto it = _ledger->_inFlight.find(_userId);
    // A count that reaches zero is erased; admit reads a missing entry as 0.
    if (it != _ledger->_inFlight.end() && (it->second -= _bytes) <= 0)
        _ledger->_inFlight.erase(it);
    // Makes a second release do nothing, as when put releases and the destructor follows.
    _ledger = nullptr;
}

QCoro::Task<std::int64_t> BlobLedger::put(std::string userId, std::string pubkey, std::string hash, ReceivedBody body,
                                          Reservation reservation)
{
    if (!_db.isPairedIdentity(userId, pubkey)) {
        // Disconnected while the body was read or flushed: not even a folder is made for it.
        if (!body.spoolPath.isEmpty())
            ::unlink(QFile::encodeName(body.spoolPath).constData());
        throw DeviceDisconnectedError(userId);
    }
    std::optional<IntegrityError> integrity;
    std::optional<PutResult> stored;
    try {
        stored = co_await _store.put(userId, hash, std::move(body));
        // Disconnected while the file was written: a wipe that ran meanwhile waited for this
        // upload, whose file goes now, before any row could name it.
        if (!_db.isPairedIdentity(userId, pubkey))
            throw DeviceDisconnectedError(userId);
        MetaDb::Transaction tx(_db);
        _db.insertBlob(userId, hash, stored->size, nowSeconds());
        _audit(AuditResult::ok, userId, hash, stored->size);
        tx.commit();
        reservation.release();  // the row counts from here on
    } catch (const IntegrityError &e) {
        integrity = e;
    } catch (...) {
        // Only a file this upload created may be removed; one that already existed belongs to
        // another upload. The transaction has been unwound by now, so a row found here is not this
        // upload's own.
        if (stored && stored->outcome == PutOutcome::created) {
            try {
                if (!_db.hasPresentBlob(userId, hash))
                    _store.deleteBlob(userId, hash);
            } catch (const std::exception &) {
                // Left for the sweep of unrecorded files.
            }
        }
        // Passes on the original error, even when removing the file failed too.
        throw;
    }
    if (integrity) {
        _audit(AuditResult::integrity, userId, hash, 0, integrity->what());
        throw *integrity;
    }
    co_return stored->size;
}

}  // namespace nookbox
