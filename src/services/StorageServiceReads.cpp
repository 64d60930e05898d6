// What the storage service reports of the node it runs: devices, history, usage and space.

#include "services/StorageService.h"
#include "services/LanAddresses.h"

#include "app/StorageApp.h"
#include "storage/MetaDb.h"

#include <QDir>

#include <algorithm>

namespace nookbox {

// Answers a front-end's questions from the node that exists at the moment of the call. The device,
// history and usage reads query its database afresh, and without a node they return empty, zero or
// absent values instead of failing. lowOnSpace differs: it judges the figures kept in _space,
// while spaceFigures asks the node for current ones. The default folder and the reachable
// addresses come from the options and need no node.
std::vector<StorageService::PeerReport> StorageService::peerReports() const
{
    std::vector<PeerReport> out;
    if (!_app)
        return out;
    MetaDb &db = _app->db();
    for (Peer &p : db.listPeers()) {
        const auto [bytes, files] = db.userUsage(p.userUuid);
        auto last = db.peerLastAccess(p.userUuid);
        const auto seen = _app->lastSeen(p);
        // The peer is moved into the report, so the lookups that need it or its id have to come
        // before this.
        out.push_back(PeerReport{std::move(p), bytes, files, last, seen});
    }
    return out;
}

std::vector<Peer> StorageService::listPeers() const
{
    return _app ? _app->db().listPeers() : std::vector<Peer>{};
}

bool StorageService::knowsDevice(const std::string &userId, bool orItsBlobs) const
{
    if (!_app)
        return false;
    const auto peers = _app->db().listPeers();
    // The leftover blobs are checked only when the id is not in the peer list and the caller asked
    // for them.
    return std::any_of(peers.begin(), peers.end(), [&](const Peer &p) { return p.userUuid == userId; })
        || (orItsBlobs && _app->hasBlobsLeft(userId));
}

std::vector<AuditEntry> StorageService::listAudit(const MetaDb::AuditQuery &query) const
{
    return _app ? _app->db().listAudit(query) : std::vector<AuditEntry>{};
}

std::optional<StorageSpace::Figures> StorageService::spaceFigures() const
{
    return _app ? _app->space().figures() : std::nullopt;
}

bool StorageService::lowOnSpace() const
{
    // Unknown figures count as not low. Dividing before multiplying keeps the product from
    // overflowing. With 100 GiB in total the limit is about 5 GiB, so 4 GiB free is low; below
    // about 20 GiB in total the fixed 1 GiB decides.
    return _space && (_space->freeBytes < kLowSpaceBytes || _space->freeBytes < _space->totalBytes / 100 * kLowSpacePercent);
}

std::pair<std::int64_t, std::int64_t> StorageService::globalUsage() const
{
    return _app ? _app->db().globalUsage() : std::pair<std::int64_t, std::int64_t>{0, 0};
}

std::pair<std::int64_t, std::int64_t> StorageService::peerUsage(const std::string &userId) const
{
    return _app ? _app->db().userUsage(userId) : std::pair<std::int64_t, std::int64_t>{0, 0};
}

std::optional<std::int64_t> StorageService::peerLastAccess(const std::string &userId) const
{
    return _app ? _app->db().peerLastAccess(userId) : std::nullopt;
}

QString StorageService::defaultStoragePath(const UserFolders &folders)
{
    return QDir(folders.appSupportFolder()).filePath(QStringLiteral("nookbox/data"));
}

QString StorageService::defaultFolder() const
{
    return _options.userFolders ? defaultStoragePath(*_options.userFolders) : defaultStoragePath();
}

std::vector<std::string> StorageService::reachableAddresses() const
{
    // The namespace is spelled out because this member hides the free function of the same name.
    return nookbox::reachableAddresses(_options.bindHost);
}

}  // namespace nookbox
