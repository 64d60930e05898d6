#pragma once
// The blob endpoints of the API: upload, download (whole or by byte range), stat, delete and
// usage. They run after the server has authenticated the request and checked that the user
// in the path is the signer.

#include "storage/BlobLedger.h"
#include "transport/HvnServer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nookbox {

class BlobStore;
class MetaDb;
class StorageSpace;

class BlobEndpoints {
public:
    // Registers the handlers on the server; the three objects must outlive this one.
    BlobEndpoints(HvnServer &server, MetaDb &db, BlobStore &blobStore);
    // The reserve a deletion may give up when the disk is too full to record it. Must outlive
    // this object.
    void setStorageSpace(StorageSpace *space) { _space = space; }

    // Inclusive (start, end) of a "bytes=" range over a blob of the given length, or nothing
    // when the range cannot be served.
    static std::optional<std::pair<std::int64_t, std::int64_t>> _parseByteRange(std::string_view value,
                                                                                 std::int64_t length);

private:
    QCoro::Task<void> _handlePut(HvnRequest &request);
    QCoro::Task<void> _handleGetBlob(HvnRequest &request);
    QCoro::Task<void> _handleDelete(HvnRequest &request);
    QCoro::Task<void> _handleStat(HvnRequest &request);
    QCoro::Task<void> _handleUsage(HvnRequest &request);

    void _audit(AuditOp op, AuditResult result, const std::string &userId,
                const std::optional<std::string> &hash = std::nullopt, std::int64_t size = 0,
                const std::string &detail = "");

    MetaDb &_db;
    BlobStore &_blobStore;
    BlobLedger _ledger;
    StorageSpace *_space = nullptr;
};

}  // namespace nookbox
