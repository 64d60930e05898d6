#include "storage/BlobStore.h"

#include "platform/Executor.h"
#include "platform/FileIo.h"

#include "crypto/Crypto.h"

#include <QDir>
#include <QFileInfo>

#include <QScopeGuard>

#include <algorithm>
#include <atomic>
#include <unordered_set>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nookbox {

namespace {

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

using fileio::errnoText;

[[noreturn]] void fail(const std::string &what, const QString &path, int err)
{
    throwFileError(err, what + " " + path.toStdString() + ": " + errnoText(err));
}

bool isRegularFile(const QString &path)
{
    struct stat st {};
    return ::stat(native(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDirectory(const QString &path)
{
    struct stat st {};
    return ::stat(native(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

QString parentOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

using Fd = UniqueFd;

// A file removed when the scope ends, unless released (it was renamed into place).
class RemoveOnExit {
public:
    RemoveOnExit() = default;
    explicit RemoveOnExit(QString path)
        : _path(std::move(path))
    {
    }
    ~RemoveOnExit()
    {
        if (!_path.isEmpty())
            ::unlink(native(_path).constData());
    }
    RemoveOnExit(const RemoveOnExit &) = delete;
    RemoveOnExit &operator=(const RemoveOnExit &) = delete;
    void reset(QString path) { _path = std::move(path); }
    void release() { _path.clear(); }
    QString take() { return std::exchange(_path, QString()); }

private:
    QString _path;
};

void syncDirectory(const QString &dir)
{
    Fd fd(fileio::openDirectory(native(dir).constData()));
    if (fd.get() < 0)
        fail("cannot open folder", dir, errno);
    if (const int err = fileio::syncFd(fd.get()))
        fail("cannot flush folder", dir, err);
}

}  // namespace

// Folders whose entries are known to be on disk, so that an upload into one flushes nothing but
// its own file and the folder it renames into.
struct BlobStore::DurableFolders {
    std::mutex mutex;
    std::unordered_set<QString> known;
    bool contains(const QString &dir)
    {
        const std::lock_guard lock(mutex);
        return known.contains(dir);
    }
    void add(const QString &dir)
    {
        const std::lock_guard lock(mutex);
        known.insert(dir);
    }
};

namespace {

// Makes dir with its missing ancestors and puts the entries of the chain on disk before an upload
// relies on them. No lock is held across the flushes: an upload that finds a folder another one
// has just made, and is still flushing, flushes the parent itself (a folder with nothing new
// to write flushes at once), so each upload relies only on flushes it saw finish.
void makeFolders(const QString &dir, BlobStore::DurableFolders &durable)
{
    if (durable.contains(dir))
        return;
    // dir and its ancestors below the first known one (the store's root is), deepest first
    std::vector<QString> chain;
    for (QString folder = dir; !durable.contains(folder) && folder != QStringLiteral("/"); folder = parentOf(folder))
        chain.push_back(folder);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!isDirectory(*it) && ::mkdir(native(*it).constData(), 0777) != 0 && !(errno == EEXIST && isDirectory(*it)))
            fail("cannot create folder", *it, errno);
    }
    // Each folder's entry is in its parent: the parents of the chain, from the top down.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        syncDirectory(parentOf(*it));
    for (const QString &folder : chain)
        durable.add(folder);
}

std::int64_t nowMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Creates a new temporary file for the blob in tmpDir, exclusively. The counter keeps names apart
// when two uploads of the same blob start within the same microsecond; O_EXCL guards the rest
// (another process on the same folder).
int createTempFile(const QString &tmpDir, const std::string &hash, QString *path)
{
    static std::atomic<std::uint64_t> counter{0};
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QString name = QString::fromStdString(hash) + u'.' + QString::number(nowMicros()) + u'.'
            + QString::number(counter.fetch_add(1)) + QStringLiteral(".tmp");
        *path = tmpDir + u'/' + name;
        const int fd = ::open(native(*path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST)
            fail("cannot create temporary file", *path, errno);
    }
    fail("cannot create temporary file", *path, EEXIST);
}

void writeAll(int fd, const QByteArray &bytes, const QString &path)
{
    if (!fileio::writeAll(fd, bytes.constData(), std::size_t(bytes.size())))
        fail("cannot write temporary file", path, errno);
}

}  // namespace

ReceivedBody receivedBodyFromBytes(QByteArray bytes)
{
    ReceivedBody body;
    body.size = bytes.size();
    body.sha256Hex = crypto::Sha256::hex(bytes);
    body.bytes = std::move(bytes);
    return body;
}

BlobStore::BlobStore(const QString &storageFolder, Executor &executor)
    : _folder(QDir::cleanPath(QDir(storageFolder).absolutePath()))
    , _executor(executor)
    , _durableFolders(std::make_shared<DurableFolders>())
{
    // The storage folder itself is made durable by whoever made it.
    _durableFolders->add(_folder.path());
}

QString BlobStore::tmpDir() const
{
    return _folder.spool();
}

bool BlobStore::isValidUserId(std::string_view userId)
{
    if (userId.empty() || userId.size() > 128)
        return false;
    for (const char c : userId) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

bool BlobStore::isValidHash(std::string_view hash)
{
    if (hash.size() != 64)
        return false;
    for (const char c : hash) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

QString BlobStore::blobPath(const std::string &userId, const std::string &hash) const
{
    if (!isValidUserId(userId))
        throw InvalidAddressError(InvalidAddressError::badUserId);
    if (!isValidHash(hash))
        throw InvalidAddressError(InvalidAddressError::badHash);
    const QString path = QDir::cleanPath(_folder.blobFile(userId, hash));
    const QString &root = _folder.path();
    const QString prefix = root.endsWith(u'/') ? root : root + u'/';
    if (!path.startsWith(prefix) || path.size() <= prefix.size())
        throw InvalidAddressError(InvalidAddressError::pathEscapes);
    return path;
}

bool BlobStore::exists(const std::string &userId, const std::string &hash) const
{
    return isRegularFile(blobPath(userId, hash));
}

std::unique_ptr<QFile> BlobStore::openBlobFile(const std::string &userId, const std::string &hash) const
{
    const QString path = blobPath(userId, hash);
    if (!isRegularFile(path))
        return nullptr;
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly)) {
        // Deleted between the test and the open: there is no file.
        if (!QFileInfo::exists(path))
            return nullptr;
        throw HvnError("cannot open blob file " + path.toStdString() + ": " + file->errorString().toStdString());
    }
    return file;
}

BlobStore::CommitMark::CommitMark(BlobStore &store, const std::string &userId, QString path)
    : _store(store)
    , _ticket(store._userPuts[userId].gate.enter())
    , _path(std::move(path))
{
    // The user's folder is being removed: nothing may land in it or make it again.
    if (!_ticket)
        throw DeviceDisconnectedError(userId);
    ++_store._committing[_path];
}

BlobStore::CommitMark::~CommitMark()
{
    const auto it = _store._committing.find(_path);
    if (--it->second == 0)
        _store._committing.erase(it);
}

bool BlobStore::isBeingCommitted(const std::string &userId, const std::string &hash) const
{
    return !_committing.empty() && _committing.contains(blobPath(userId, hash));
}

QCoro::Task<PutResult> BlobStore::put(std::string userId, std::string hash, ReceivedBody body)
{
    const bool spooled = !body.spoolPath.isEmpty();
    // The spooled file is ours now: renamed into place or removed on every way out.
    RemoveOnExit spool;
    if (spooled)
        spool.reset(body.spoolPath);

    if (body.sha256Hex != hash)
        throw IntegrityError(hash, body.sha256Hex);
    const QString target = blobPath(userId, hash);
    const PutResult existing{PutOutcome::alreadyExists, body.size};
    if (isRegularFile(target))
        co_return existing;

    // Everything that waits for the disk (folders made and flushed, the data written and flushed,
    // the rename, the folder flushed after it) runs on a disk thread: a flush takes milliseconds,
    // during which the loop serves other requests and, in the desktop application, draws. From
    // here until put returns the blob is marked as being committed, so that nothing on the loop
    // takes its file, once renamed, for one without a row.
    const CommitMark mark(*this, userId, target);
    // True when another upload of the same content got there first.
    auto commit = [durable = _durableFolders, blobFolder = parentOf(target), target, tmp = tmpDir(), hash,
                   spoolPath = spool.take(), bytes = std::move(body.bytes), spooled,
                   needsFlush = !spooled || !body.alreadyFlushed]() mutable {
        RemoveOnExit temp(spoolPath);
        makeFolders(blobFolder, *durable);
        if (!spooled)
            makeFolders(tmp, *durable);
        QString tempPath = spoolPath;
        Fd fd;
        if (!spooled) {
            fd.reset(createTempFile(tmp, hash, &tempPath));
            temp.reset(tempPath);
            writeAll(fd.get(), bytes, tempPath);
            bytes.clear();
        } else if (needsFlush) {
            // fdatasync works on a descriptor opened for reading.
            fd.reset(::open(native(tempPath).constData(), O_RDONLY | O_CLOEXEC));
            if (fd.get() < 0)
                fail("cannot open spooled upload", tempPath, errno);
        }
        if (needsFlush) {
            if (const int err = fileio::syncFd(fd.get(), fileio::Sync::data))
                fail("cannot flush", tempPath, err);
        }
        fd.reset();
        if (::rename(native(tempPath).constData(), native(target).constData()) != 0) {
            const int err = errno;
            // Same bytes, same result.
            if (isRegularFile(target))
                return true;
            fail("cannot move blob into place", target, err);
        }
        temp.release();
        syncDirectory(blobFolder);
        return false;
    };
    auto committing = _executor.run(Executor::Pool::disk, std::move(commit));
    const bool lost = co_await std::move(committing);
    co_return lost ? existing : PutResult{PutOutcome::created, body.size};
}

bool BlobStore::deleteBlob(const std::string &userId, const std::string &hash)
{
    const QString path = blobPath(userId, hash);
    // An upload of these bytes is being committed: its row comes as it returns.
    if (_committing.contains(path))
        return false;
    if (::unlink(native(path).constData()) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    fail("cannot delete blob file", path, errno);
}

QCoro::Task<std::int64_t> BlobStore::deleteUserData(std::string userId)
{
    if (!isValidUserId(userId))
        throw InvalidAddressError(InvalidAddressError::badUserId);
    const QString path = _userFolder(userId);
    // Uploads of this user being written wait for nothing on the loop; the folder goes once they
    // are in place (their callers find the device disconnected and take them away), and none
    // starts until it is gone, so that none recreates a folder after it was removed, or lands in
    // one while it is being emptied.
    UserPuts &puts = _userPuts[userId];
    ++puts.wipes;
    const auto reopen = qScopeGuard([this, userId] {
        // A later upload under this id (from a device paired again) gets a gate of its own, once
        // no wipe of the folder is under way.
        if (const auto it = _userPuts.find(userId); --it->second.wipes == 0)
            _userPuts.erase(it);
    });
    auto settled = puts.gate.closeAndWait();
    co_await std::move(settled);
    if (!QFileInfo(path).isDir())
        co_return 0;
    // Thousands of files for a device that uploaded for years: counted and removed on a disk
    // thread, since that takes seconds.
    struct Removal {
        std::int64_t files = 0;
        bool removed = false;
    };
    auto remove = [path] {
        Removal r;
        r.files = fileio::countFilesBelow(path.toStdString());
        r.removed = QDir(path).removeRecursively();
        return r;
    };
    auto removal = _executor.run(Executor::Pool::disk, std::move(remove));
    const Removal done = co_await std::move(removal);
    if (!done.removed)
        throw HvnError("cannot delete the blobs of user " + userId + " in " + path.toStdString());
    co_return done.files;
}

bool BlobStore::hasUserData(const std::string &userId) const
{
    return isValidUserId(userId) && QFileInfo(_userFolder(userId)).isDir();
}

QString BlobStore::usersFolder() const
{
    return _folder.users();
}

QString BlobStore::_userFolder(const std::string &userId) const
{
    return _folder.userFolder(userId);
}

}  // namespace nookbox
