#include "storage/SharedFolder.h"

#include "crypto/Crypto.h"
#include "models/Errors.h"
#include "platform/ErrnoResult.h"
#include "platform/Executor.h"
#include "storage/NodeFolder.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace nookbox {

namespace {

constexpr const char *kStagingSuffix = ".qor-upload";
constexpr std::size_t kMaxNameBytes = 255;

[[noreturn]] void fail(const std::string &what, const std::string &relativePath, int err)
{
    throwFileError(err, what + " \"" + relativePath + "\" in the shared folder: " + fileio::errnoText(err));
}

std::vector<std::string> splitPath(const std::string &path)
{
    std::vector<std::string> parts;
    if (path.empty())
        return parts;
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

// A path made only of names: no empty, "." or ".." components and no NUL byte, so that it
// cannot name anything but an entry below the folder it is walked from. Callers hand in
// normalised paths; anything else is refused rather than interpreted.
bool plainRelativePath(const std::string &path)
{
    if (path.find('\0') != std::string::npos)
        return false;
    for (const std::string &name : splitPath(path)) {
        if (name.empty() || name == "." || name == "..")
            return false;
    }
    return true;
}

// Every component fits the file systems' name limit of 255 bytes (in UTF-8, as stored).
bool fitsNameLimit(const std::string &path)
{
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        if (end - start > kMaxNameBytes)
            return false;
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return true;
}

// The name an upload is written under before its rename: the name and a suffix, or, where that
// would pass the name limit, a short one derived from the name (uploads of one path take turns,
// so it is never in use twice at once).
std::string stagingName(const std::string &name)
{
    if (name.size() + std::strlen(kStagingSuffix) <= kMaxNameBytes)
        return name + kStagingSuffix;
    return "." + crypto::Sha256::hex(QByteArray::fromStdString(name)).substr(0, 32) + kStagingSuffix;
}

}  // namespace

// Waits until no other upload holds the path, then holds it.
struct SharedFolder::LockAwaiter {
    SharedFolder *self;
    const std::string &key;
    bool await_ready() const
    {
        PathLock &lock = self->_uploadLocks[key];
        if (lock.held)
            return false;
        lock.held = true;
        return true;
    }
    // The releasing upload hands the lock straight over to the first waiter.
    void await_suspend(std::coroutine_handle<> h) const { self->_uploadLocks[key].waiters.push_back(h); }
    void await_resume() const noexcept {}
};

SharedFolder::PathHold::PathHold(SharedFolder *folder, std::string key)
    : _folder(folder)
    , _key(std::move(key))
{
}

SharedFolder::PathHold::~PathHold()
{
    if (_folder)
        _folder->_release(_key);
}

SharedFolder::PathHold::PathHold(PathHold &&other) noexcept
    : _folder(std::exchange(other._folder, nullptr))
    , _key(std::move(other._key))
{
}

SharedFolder::PathHold &SharedFolder::PathHold::operator=(PathHold &&other) noexcept
{
    if (this != &other) {
        if (_folder)
            _folder->_release(_key);
        _folder = std::exchange(other._folder, nullptr);
        _key = std::move(other._key);
    }
    return *this;
}

SharedFolder::SharedFolder(QString storageFolder, Executor &executor)
    : _storageFolder(std::move(storageFolder))
    , _executor(executor)
{
}

SharedFolder::~SharedFolder() = default;

std::int64_t SharedFolder::countFiles(const std::string &userId) const
{
    if (!_namesFolder(userId))
        return 0;
    return fileio::countFilesBelow(NodeFolder(_storageFolder).sharedFolderOf(userId).toStdString());
}

// ---- confinement ----

bool SharedFolder::_namesFolder(const std::string &userId)
{
    return !userId.empty() && userId != "." && userId != ".." && userId.find('/') == std::string::npos
        && userId.find('\0') == std::string::npos;
}

SharedFolder::WalkResult SharedFolder::_walk(const std::string &userId, const std::vector<std::string> &components,
                                             bool create, UniqueFd &out) const
{
    if (!_namesFolder(userId))
        return WalkResult::link;  // not a folder of its own below the shared folders: treated like an escape
    const QByteArray root = QFile::encodeName(_storageFolder);
    UniqueFd current(fileio::openDirectory(root.constData()));
    if (!current.valid())
        throw HvnError("cannot open the storage folder " + root.toStdString() + ": " + fileio::errnoText(errno));

    std::vector<std::string> steps{std::string(NodeFolder::sharedName()), userId};
    steps.insert(steps.end(), components.begin(), components.end());
    for (const std::string &name : steps) {
        int fd = ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
                fail("cannot create folder", name, errno);
            // The new entry must survive a crash before anything is stored below it.
            if (const int err = fileio::syncFd(current.get()))
                fail("cannot flush the folder of", name, err);
            fd = ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            const int err = errno;
            if (err == ENOENT)
                return WalkResult::missing;
            if (err == ELOOP || err == ENOTDIR) {
                struct stat st {};
                if (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                    return WalkResult::link;
                return err == ELOOP ? WalkResult::link : WalkResult::notFolder;
            }
            fail("cannot open folder", name, err);
        }
        current.reset(fd);
    }
    out = std::move(current);
    return WalkResult::ok;
}

QCoro::Task<void> SharedFolder::_hook(Stage stage, const std::string &relativePath)
{
    if (_testHook)
        co_await _testHook(stage, relativePath);
}

void SharedFolder::_release(const std::string &key)
{
    const auto it = _uploadLocks.find(key);
    if (it == _uploadLocks.end())
        return;
    if (it->second.waiters.empty()) {
        _uploadLocks.erase(it);
        return;
    }
    // The lock stays held and passes to the next waiter, resumed from the event loop rather than
    // from inside this upload's unwinding.
    const std::coroutine_handle<> next = it->second.waiters.front();
    it->second.waiters.pop_front();
    QMetaObject::invokeMethod(QCoreApplication::instance(), [next] { next.resume(); }, Qt::QueuedConnection);
}

// ---- accesses ----

SharedFolder::Listing SharedFolder::list(const std::string &userId, const std::string &relativePath)
{
    // A name beyond the limit: such a folder can be neither listed nor made.
    if (!plainRelativePath(relativePath) || !fitsNameLimit(relativePath))
        return Listing{Access::refused, {}};
    UniqueFd folder;
    const WalkResult walk = _walk(userId, splitPath(relativePath), true, folder);
    if (walk == WalkResult::link)
        return Listing{Access::refused, {}};
    if (walk != WalkResult::ok)
        throw HvnError("cannot list \"" + relativePath + "\" in the shared folder: not a folder");

    UniqueFd dirFd(::dup(folder.get()));
    if (!dirFd.valid())
        fail("cannot list", relativePath, errno);
    DIR *dir = ::fdopendir(dirFd.get());
    if (!dir)
        fail("cannot list", relativePath, errno);
    dirFd.release();  // owned by dir now
    struct Found {
        QString key;
        Entry entry;
    };
    std::vector<Found> found;
    try {
        while (true) {
            errno = 0;
            const struct dirent *d = ::readdir(dir);
            if (!d) {
                if (errno != 0)
                    fail("cannot list", relativePath, errno);
                break;
            }
            const std::string_view name(d->d_name);
            if (name == "." || name == "..")
                continue;
            struct stat st {};
            if (::fstatat(folder.get(), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT)
                    continue;  // removed meanwhile
                fail("cannot read the metadata of an entry of", relativePath, errno);
            }
            if (S_ISLNK(st.st_mode))
                continue;
            const QString text = QString::fromUtf8(d->d_name);
            found.push_back(Found{text.toLower(),
                                  Entry{text.toStdString(), S_ISDIR(st.st_mode),
                                        S_ISREG(st.st_mode) ? std::int64_t(st.st_size) : 0,
                                        std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000}});
        }
    } catch (...) {
        ::closedir(dir);
        throw;
    }
    ::closedir(dir);

    std::stable_sort(found.begin(), found.end(), [](const Found &a, const Found &b) {
        if (a.entry.isDirectory != b.entry.isDirectory)
            return a.entry.isDirectory;
        return a.key < b.key;
    });
    Listing listing;
    listing.entries.reserve(found.size());
    for (Found &f : found)
        listing.entries.push_back(std::move(f.entry));
    return listing;
}

QCoro::Task<SharedFolder::OpenFile> SharedFolder::open(const std::string &userId, const std::string &relativePath)
{
    if (relativePath.empty() || !plainRelativePath(relativePath))
        co_return OpenFile{Access::refused, {}, 0};
    if (!fitsNameLimit(relativePath))  // no file can have such a name
        co_return OpenFile{Access::missing, {}, 0};
    std::vector<std::string> components = splitPath(relativePath);
    const std::string name = components.back();
    components.pop_back();
    UniqueFd parent;
    if (_walk(userId, components, false, parent) != WalkResult::ok)
        co_return OpenFile{Access::missing, {}, 0};
    co_await _hook(Stage::parentOpened, relativePath);

    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
    UniqueFd fd(::openat(parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        const int err = errno;
        if (err == ENOENT || err == ELOOP)
            co_return OpenFile{Access::missing, {}, 0};
        struct stat st {};
        if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
            co_return OpenFile{Access::refused, {}, 0};  // a socket or device cannot be opened like a file
        fail("cannot open", relativePath, err);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        fail("cannot read the metadata of", relativePath, errno);
    if (S_ISDIR(st.st_mode))
        co_return OpenFile{Access::missing, {}, 0};
    if (!S_ISREG(st.st_mode))
        co_return OpenFile{Access::refused, {}, 0};
    co_return OpenFile{Access::ok, std::move(fd), std::int64_t(st.st_size)};
}

QCoro::Task<SharedFolder::Access> SharedFolder::remove(const std::string &userId, const std::string &relativePath)
{
    if (relativePath.empty() || !plainRelativePath(relativePath))
        co_return Access::refused;
    if (!fitsNameLimit(relativePath))  // nothing can exist there
        co_return Access::missing;
    std::vector<std::string> components = splitPath(relativePath);
    const std::string name = components.back();
    components.pop_back();
    UniqueFd parent;
    switch (_walk(userId, components, false, parent)) {
    case WalkResult::ok:
        break;
    case WalkResult::link:
        co_return Access::refused;
    case WalkResult::missing:
    case WalkResult::notFolder:
        co_return Access::missing;  // nothing can exist there
    }
    co_await _hook(Stage::parentOpened, relativePath);

    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            fail("cannot read the metadata of", relativePath, errno);
        co_return Access::missing;
    }
    if (!S_ISREG(st.st_mode))
        co_return Access::refused;  // folders (and links, devices) are not deleted this way
    // Relative to the open parent: a link swapped in for the name is removed itself, never followed.
    if (::unlinkat(parent.get(), name.c_str(), 0) != 0 && errno != ENOENT)
        fail("cannot delete", relativePath, errno);
    // The flush waits for the disk: on a disk thread, while the loop serves others.
    const int parentFd = parent.get();
    auto flush = _executor.run(Executor::Pool::disk, [parentFd] { return ErrnoResult<>::fromErrno(fileio::syncFd(parentFd)); });
    if (const ErrnoResult<> flushed = co_await flush; !flushed)
        fail("cannot flush the folder of", relativePath, flushed.error());
    co_return Access::ok;
}

QCoro::Task<SharedFolder::Upload> SharedFolder::beginUpload(const std::string &userId, const std::string &relativePath)
{
    Upload upload;
    upload._folder = this;
    upload._relativePath = relativePath;
    if (relativePath.empty() || !plainRelativePath(relativePath) || !fitsNameLimit(relativePath))
        co_return upload;

    // One upload per path at a time: both would write the same staging file.
    std::string key = userId + '\0' + relativePath;
    if (const auto it = _uploadLocks.find(key); it != _uploadLocks.end() && it->second.held)
        co_await _hook(Stage::uploadQueued, relativePath);
    co_await LockAwaiter{this, key};
    upload._hold = PathHold(this, std::move(key));

    std::vector<std::string> components = splitPath(relativePath);
    upload._name = components.back();
    upload._staging = stagingName(upload._name);
    components.pop_back();
    WalkResult walk = _walk(userId, components, false, upload._parent);
    if (walk == WalkResult::missing) {
        // Folders to make: made and flushed on a disk thread, as the flushes wait for the disk.
        struct Made {
            WalkResult walk = WalkResult::missing;
            UniqueFd parent;
        };
        auto make = [this, userId, components] {
            Made made;
            made.walk = _walk(userId, components, true, made.parent);
            return made;
        };
        auto making = _executor.run(Executor::Pool::disk, std::move(make));
        Made made = co_await std::move(making);
        walk = made.walk;
        upload._parent = std::move(made.parent);
    }
    if (walk == WalkResult::link)
        co_return upload;
    if (walk != WalkResult::ok)
        throw HvnError("cannot upload \"" + relativePath + "\" in the shared folder: a parent is not a folder");
    co_await _hook(Stage::parentOpened, relativePath);

    struct stat st {};
    if (::fstatat(upload._parent.get(), upload._name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode))
            co_return upload;
        if (S_ISDIR(st.st_mode))
            throw HvnError("cannot upload \"" + relativePath + "\" in the shared folder: it is a folder");
    }
    upload._access = Access::ok;
    co_return upload;
}

// ---- uploads ----

SharedFolder::Upload::~Upload()
{
    // An upload that did not reach its rename leaves no staging file behind.
    if (_staged && _parent.valid())
        ::unlinkat(_parent.get(), _staging.c_str(), 0);
}

void SharedFolder::Upload::stageFile(const QString &path)
{
    _staged = true;
    const QByteArray from = QFile::encodeName(path);
    if (::renameat(AT_FDCWD, from.constData(), _parent.get(), _staging.c_str()) != 0)
        fail("cannot move the upload into place for", _relativePath, errno);
}

QCoro::Task<void> SharedFolder::Upload::stageBytes(QByteArray bytes)
{
    _staged = true;
    // Written and flushed on a disk thread. The upload (its parent folder open) lives until the
    // caller's co_await returns.
    auto write = [parent = _parent.get(), staging = _staging, bytes = std::move(bytes)] {
        UniqueFd out(::openat(parent, staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!out.valid())
            return ErrnoResult<>::failure(errno, "cannot create the staging file of");
        if (!fileio::writeAll(out.get(), bytes.constData(), std::size_t(bytes.size())))
            return ErrnoResult<>::failure(errno, "cannot write the staging file of");
        return ErrnoResult<>::fromErrno(fileio::syncFd(out.get()), "cannot flush the staging file of");
    };
    auto writing = _folder->_executor.run(Executor::Pool::disk, std::move(write));
    if (const ErrnoResult<> written = co_await writing; !written)
        fail(written.step(), _relativePath, written.error());
}

QCoro::Task<void> SharedFolder::Upload::commit()
{
    co_await _folder->_hook(Stage::uploadStaged, _relativePath);
    if (::renameat(_parent.get(), _staging.c_str(), _parent.get(), _name.c_str()) != 0)
        fail("cannot move the upload onto", _relativePath, errno);
    _staged = false;
    const int parent = _parent.get();
    auto flush = _folder->_executor.run(Executor::Pool::disk, [parent] { return ErrnoResult<>::fromErrno(fileio::syncFd(parent)); });
    if (const ErrnoResult<> flushed = co_await flush; !flushed)
        fail("cannot flush the folder of", _relativePath, flushed.error());
}

}  // namespace nookbox
