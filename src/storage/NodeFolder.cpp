/*
 * Joins a storage folder path with fixed entry names, and tells whether a name directly in the
 * folder is one the node makes. The single-entry getters go through _at, and the paths of users,
 * blobs and shared trees are built on top of those getters. The table in _entries feeds both
 * entryKind and the header's forEachEntry, so a name that gets a getter but no row there is
 * unknown to both. The functions only build and compare strings and do not touch the disk.
 */
#include "storage/NodeFolder.h"

#include <iterator>

namespace nookbox {

namespace {

// The names, spelled here and nowhere else (see the invariants in NodeFolder.h).
constexpr const char *kLock = ".lock";
constexpr const char *kCleanStop = ".clean-stop";
constexpr const char *kSpaceReserve = ".space-reserve";
constexpr const char *kSpool = ".tmp";
constexpr const char *kDatabase = "meta.db";
constexpr const char *kDatabaseLog = "meta.db-wal";
constexpr const char *kDatabaseLogIndex = "meta.db-shm";
constexpr const char *kDatabaseStaging = "meta.db.tmp";
constexpr const char *kEncryptedDatabase = "meta.db.enc";
constexpr const char *kEncryptedDatabaseStaging = "meta.db.enc.tmp";
constexpr const char *kPreviousEncryptedDatabase = "meta.db.enc.prev";
constexpr const char *kInsecureSeed = "keys.json";
constexpr const char *kUsers = "users";
constexpr const char *kBlobs = "blobs";
constexpr const char *kShared = "shared";
constexpr const char *kMoveIncomplete = ".move-incomplete";

}  // namespace

// kBlobs has no row because it names a folder inside each user's folder, not an entry directly in
// the storage folder. The table is static, so the returned pointer stays valid after the call.
// count is written unconditionally and must not be null.
const NodeFolder::Entry *NodeFolder::_entries(std::size_t *count)
{
    static constexpr Entry kEntries[] = {
        {kLock, Kind::file},
        {kDatabase, Kind::file},
        {kDatabaseLog, Kind::file},
        {kDatabaseLogIndex, Kind::file},
        {kDatabaseStaging, Kind::file},
        {kEncryptedDatabase, Kind::file},
        {kEncryptedDatabaseStaging, Kind::file},
        {kPreviousEncryptedDatabase, Kind::file},
        {kInsecureSeed, Kind::file},
        {kSpaceReserve, Kind::file},
        {kSpool, Kind::folder},
        {kUsers, Kind::folder},
        {kShared, Kind::folder},
        {kCleanStop, Kind::file},
        {kMoveIncomplete, Kind::file},
    };
    *count = std::size(kEntries);
    return kEntries;
}

NodeFolder::NodeFolder(QString path)
    : _path(std::move(path))
{
}

QString NodeFolder::_at(std::string_view name) const
{
    QString out = _path;
    // An empty path gives the bare name, relative to the working directory, instead of "/meta.db"
    // at the root. "/data" and "/data/" both give "/data/meta.db".
    if (!out.isEmpty() && !out.endsWith(u'/'))
        out += u'/';
    return out + QString::fromUtf8(name.data(), qsizetype(name.size()));
}

QString NodeFolder::lockFile() const { return _at(kLock); }
QString NodeFolder::database() const { return _at(kDatabase); }
QString NodeFolder::databaseLog() const { return _at(kDatabaseLog); }
QString NodeFolder::databaseLogIndex() const { return _at(kDatabaseLogIndex); }
QString NodeFolder::databaseStaging() const { return _at(kDatabaseStaging); }
QString NodeFolder::encryptedDatabase() const { return _at(kEncryptedDatabase); }
QString NodeFolder::encryptedDatabaseStaging() const { return _at(kEncryptedDatabaseStaging); }
QString NodeFolder::previousEncryptedDatabase() const { return _at(kPreviousEncryptedDatabase); }
QString NodeFolder::insecureSeedFile() const { return _at(kInsecureSeed); }
QString NodeFolder::spaceReserve() const { return _at(kSpaceReserve); }
QString NodeFolder::spool() const { return _at(kSpool); }
QString NodeFolder::users() const { return _at(kUsers); }
QString NodeFolder::shared() const { return _at(kShared); }
QString NodeFolder::cleanStopMark() const { return _at(kCleanStop); }
QString NodeFolder::moveIncompleteMark() const { return _at(kMoveIncomplete); }

QString NodeFolder::userFolder(std::string_view userId) const
{
    return users() + u'/' + QString::fromUtf8(userId.data(), qsizetype(userId.size()));
}

QString NodeFolder::blobFile(std::string_view userId, std::string_view hash) const
{
    const QString h = QString::fromLatin1(hash.data(), qsizetype(hash.size()));
    // The first four characters of the hash make two folder levels: user "u1" and hash "abcdef"
    // give "users/u1/blobs/ab/cd/abcdef" below the storage folder. left and mid accept a shorter
    // hash and return what there is, so a wrong length is not noticed here.
    return userFolder(userId) + u'/' + QLatin1String(kBlobs) + u'/' + h.left(2) + u'/' + h.mid(2, 2) + u'/' + h;
}

QString NodeFolder::sharedFolderOf(std::string_view userId) const
{
    return shared() + u'/' + QString::fromUtf8(userId.data(), qsizetype(userId.size()));
}

std::string_view NodeFolder::sharedName() { return kShared; }
std::string_view NodeFolder::blobsName() { return kBlobs; }

std::optional<NodeFolder::Kind> NodeFolder::entryKind(QStringView name)
{
    std::size_t count = 0;
    const Entry *entries = _entries(&count);
    // The whole name must match, case included: "meta.db-wal" finds its own row, while "Meta.db"
    // and "meta.db.old" find none.
    for (std::size_t i = 0; i < count; ++i)
        if (name == QLatin1String(entries[i].name))
            return entries[i].kind;
    return std::nullopt;
}

}  // namespace nookbox
