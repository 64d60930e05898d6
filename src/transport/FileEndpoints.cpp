#include "transport/FileEndpoints.h"

#include "crypto/Crypto.h"
#include "transport/JsonReply.h"
#include "transport/PathToken.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nookbox {

using nlohmann::ordered_json;

namespace {

constexpr const char *kOctetStream = "application/octet-stream";
constexpr const char *kStagingSuffix = ".qor-upload";
constexpr qsizetype kMaxComponentLength = 255;

[[noreturn]] void fail(const std::string &what, const std::string &relativePath, int err)
{
    throw HvnError(what + " \"" + relativePath + "\" in the shared folder: " + fileio::errnoText(err));
}

// Every component fits the file systems' name limit of 255 bytes (in UTF-8, as stored).
bool fitsNameLimit(const std::string &path)
{
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        if (end - start > std::size_t(kMaxComponentLength))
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
    if (name.size() + std::strlen(kStagingSuffix) <= std::size_t(kMaxComponentLength))
        return name + kStagingSuffix;
    return "." + crypto::Sha256::hex(QByteArray::fromStdString(name)).substr(0, 32) + kStagingSuffix;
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

using fileio::syncFd;

std::string isoUtc(const struct timespec &t)
{
    const qint64 ms = qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs).toStdString();
}

}  // namespace

// Waits until no other upload holds the path, then holds it.
struct FileEndpoints::LockAwaiter {
    FileEndpoints *self;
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

class FileEndpoints::UploadGuard {
public:
    UploadGuard(FileEndpoints *self, std::string key)
        : _self(self)
        , _key(std::move(key))
    {
    }
    ~UploadGuard() { _self->_releaseUpload(_key); }
    UploadGuard(const UploadGuard &) = delete;
    UploadGuard &operator=(const UploadGuard &) = delete;

private:
    FileEndpoints *_self;
    std::string _key;
};

FileEndpoints::FileEndpoints(HvnServer &server, const QString &storageFolder)
    : _storageFolder(storageFolder)
{
    server.setRouteHandler(HvnRoute::listFiles, [this](HvnRequest &r) { return _handleListFiles(r); });
    server.setRouteHandler(HvnRoute::getSharedFile, [this](HvnRequest &r) { return _handleGetSharedFile(r); });
    server.setRouteHandler(HvnRoute::putSharedFile, [this](HvnRequest &r) { return _handlePutSharedFile(r); });
    server.setRouteHandler(HvnRoute::deleteSharedFile, [this](HvnRequest &r) { return _handleDeleteSharedFile(r); });
}

FileEndpoints::~FileEndpoints() = default;

// ---- confinement ----

FileEndpoints::WalkResult FileEndpoints::_sharedEntity(const std::string &userId,
                                                       const std::vector<std::string> &components, bool create,
                                                       Fd &out) const
{
    if (userId.empty() || userId == "." || userId == ".." || userId.find('/') != std::string::npos)
        return WalkResult::link;  // not a folder inside "shared": treated like an escape
    const QByteArray root = QFile::encodeName(_storageFolder);
    Fd current(fileio::openDirectory(root.constData()));
    if (current.get() < 0)
        throw HvnError("cannot open the storage folder " + root.toStdString() + ": " + fileio::errnoText(errno));

    std::vector<std::string> steps{"shared", userId};
    steps.insert(steps.end(), components.begin(), components.end());
    for (const std::string &name : steps) {
        if (name.empty() || name == ".")
            continue;
        int fd = ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
                fail("cannot create folder", name, errno);
            // The new entry must survive a crash before anything is stored below it.
            if (const int err = syncFd(current.get()))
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
    out.reset(current.release());
    return WalkResult::ok;
}

void FileEndpoints::_invalidSharedPath(HvnRequest &request) const
{
    replyError(*request.exchange, 400, "bad_request", "invalid file path");
}

QCoro::Task<void> FileEndpoints::_hook(Stage stage, const std::string &relativePath)
{
    if (_testHook)
        co_await _testHook(stage, relativePath);
}

void FileEndpoints::_releaseUpload(const std::string &key)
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

// ---- handlers ----

QCoro::Task<void> FileEndpoints::_handleListFiles(HvnRequest &request)
{
    const auto path = pathtoken::decode(request.fileToken);
    if (!path) {
        _invalidSharedPath(request);
        co_return;
    }
    if (!fitsNameLimit(*path)) {  // such a folder can be neither listed nor made
        _invalidSharedPath(request);
        co_return;
    }
    Fd folder;
    const WalkResult walk = _sharedEntity(request.userId, splitPath(*path), true, folder);
    if (walk == WalkResult::link) {
        _invalidSharedPath(request);
        co_return;
    }
    if (walk != WalkResult::ok)
        throw HvnError("cannot list \"" + *path + "\" in the shared folder: not a folder");

    Fd dirFd(::dup(folder.get()));
    if (dirFd.get() < 0)
        fail("cannot list", *path, errno);
    DIR *dir = ::fdopendir(dirFd.get());
    if (!dir)
        fail("cannot list", *path, errno);
    dirFd.release();  // owned by dir now
    struct Entry {
        QString name;
        QString key;
        bool isDirectory;
        std::int64_t size;
        std::string modifiedAt;
    };
    std::vector<Entry> entries;
    try {
        while (true) {
            errno = 0;
            const struct dirent *d = ::readdir(dir);
            if (!d) {
                if (errno != 0)
                    fail("cannot list", *path, errno);
                break;
            }
            const std::string_view name(d->d_name);
            if (name == "." || name == "..")
                continue;
            struct stat st {};
            if (::fstatat(folder.get(), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT)
                    continue;  // removed meanwhile
                fail("cannot read the metadata of an entry of", *path, errno);
            }
            if (S_ISLNK(st.st_mode))
                continue;
            const QString text = QString::fromUtf8(d->d_name);
            entries.push_back(Entry{text, text.toLower(), S_ISDIR(st.st_mode),
                                    S_ISREG(st.st_mode) ? std::int64_t(st.st_size) : 0, isoUtc(st.st_mtim)});
        }
    } catch (...) {
        ::closedir(dir);
        throw;
    }
    ::closedir(dir);

    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        if (a.isDirectory != b.isDirectory)
            return a.isDirectory;
        return a.key < b.key;
    });
    ordered_json list = ordered_json::array();
    for (const Entry &e : entries) {
        const std::string name = e.name.toStdString();
        list.push_back(ordered_json{{"name", name},
                                    {"path_token", pathtoken::encode(path->empty() ? name : *path + "/" + name)},
                                    {"is_directory", e.isDirectory},
                                    {"size", e.size},
                                    {"modified_at", e.modifiedAt}});
    }
    replyJson(*request.exchange, 200, ordered_json{{"path_token", pathtoken::encode(*path)}, {"entries", std::move(list)}});
}

QCoro::Task<void> FileEndpoints::_handleGetSharedFile(HvnRequest &request)
{
    http::Exchange &exchange = *request.exchange;
    const auto path = pathtoken::decode(request.fileToken);
    if (!path || path->empty()) {
        _invalidSharedPath(request);
        co_return;
    }
    const auto notFound = [&] {
        replyError(exchange, 404, "not_found", "file");
    };
    if (!fitsNameLimit(*path)) {  // no file can have such a name
        notFound();
        co_return;
    }
    std::vector<std::string> components = splitPath(*path);
    const std::string name = components.back();
    components.pop_back();
    Fd parent;
    if (_sharedEntity(request.userId, components, false, parent) != WalkResult::ok) {
        notFound();
        co_return;
    }
    co_await _hook(Stage::parentOpened, *path);

    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
    Fd fd(::openat(parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        const int err = errno;
        if (err == ENOENT || err == ELOOP) {
            notFound();
            co_return;
        }
        struct stat st {};
        if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
            _invalidSharedPath(request);  // a socket or device cannot be opened like a file
            co_return;
        }
        fail("cannot open", *path, err);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        fail("cannot read the metadata of", *path, errno);
    if (S_ISDIR(st.st_mode)) {
        notFound();
        co_return;
    }
    if (!S_ISREG(st.st_mode)) {
        _invalidSharedPath(request);
        co_return;
    }
    auto file = std::make_unique<QFile>();
    if (!file->open(fd.get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        throw HvnError("cannot open \"" + *path + "\" in the shared folder: " + file->errorString().toStdString());
    fd.release();
    std::string shownName;
    std::remove_copy(name.begin(), name.end(), std::back_inserter(shownName), '"');
    const std::string disposition = "attachment; filename=\"" + shownName + "\"";
    exchange.sendFile(200, kOctetStream, std::move(file), 0, std::int64_t(st.st_size),
                      {{"content-disposition", disposition}});
}

QCoro::Task<void> FileEndpoints::_handlePutSharedFile(HvnRequest &request)
{
    http::Exchange &exchange = *request.exchange;
    http::HttpRequest &http = exchange.request();
    const auto path = pathtoken::decode(request.fileToken);
    if (!path || path->empty() || !fitsNameLimit(*path)) {
        _invalidSharedPath(request);
        co_return;
    }

    // One upload per path at a time: both would write the same staging file.
    const std::string key = request.userId + '\0' + *path;
    if (const auto it = _uploadLocks.find(key); it != _uploadLocks.end() && it->second.held)
        co_await _hook(Stage::uploadQueued, *path);
    co_await LockAwaiter{this, key};
    UploadGuard guard(this, key);

    std::vector<std::string> components = splitPath(*path);
    const std::string name = components.back();
    const std::string staging = stagingName(name);
    components.pop_back();
    Fd parent;
    const WalkResult walk = _sharedEntity(request.userId, components, true, parent);
    if (walk == WalkResult::link) {
        _invalidSharedPath(request);
        co_return;
    }
    if (walk != WalkResult::ok)
        throw HvnError("cannot upload \"" + *path + "\" in the shared folder: a parent is not a folder");
    co_await _hook(Stage::parentOpened, *path);

    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
            _invalidSharedPath(request);
            co_return;
        }
        if (S_ISDIR(st.st_mode))
            throw HvnError("cannot upload \"" + *path + "\" in the shared folder: it is a folder");
    }

    const std::int64_t size = http.bodyLength();
    if (auto spooled = http.takeBodyFile()) {
        // A large body is already on disk below the storage folder: flush it off the event loop
        // and move it into place instead of copying it.
        co_await spooled->syncOffLoop();
        const QByteArray spoolPath = QFile::encodeName(spooled->path());
        if (::renameat(AT_FDCWD, spoolPath.constData(), parent.get(), staging.c_str()) != 0)
            fail("cannot move the upload into place for", *path, errno);
        spooled->release();
    } else {
        Fd out(::openat(parent.get(), staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (out.get() < 0)
            fail("cannot create the staging file of", *path, errno);
        const QByteArray &bytes = http.body();
        if (!fileio::writeAll(out.get(), bytes.constData(), std::size_t(bytes.size())))
            fail("cannot write the staging file of", *path, errno);
        if (const int err = syncFd(out.get()))
            fail("cannot flush the staging file of", *path, err);
    }
    co_await _hook(Stage::uploadStaged, *path);

    if (::renameat(parent.get(), staging.c_str(), parent.get(), name.c_str()) != 0)
        fail("cannot move the upload onto", *path, errno);
    if (const int err = syncFd(parent.get()))
        fail("cannot flush the folder of", *path, err);
    replyJson(exchange, 200, ordered_json{{"ok", true}, {"size", size}});
}

QCoro::Task<void> FileEndpoints::_handleDeleteSharedFile(HvnRequest &request)
{
    http::Exchange &exchange = *request.exchange;
    const auto path = pathtoken::decode(request.fileToken);
    if (!path || path->empty()) {
        _invalidSharedPath(request);
        co_return;
    }
    const auto ok = [&] { replyJson(exchange, 200, ordered_json{{"ok", true}}); };
    if (!fitsNameLimit(*path)) {  // nothing can exist there
        ok();
        co_return;
    }
    std::vector<std::string> components = splitPath(*path);
    const std::string name = components.back();
    components.pop_back();
    Fd parent;
    switch (_sharedEntity(request.userId, components, false, parent)) {
    case WalkResult::ok:
        break;
    case WalkResult::link:
        _invalidSharedPath(request);
        co_return;
    case WalkResult::missing:
    case WalkResult::notFolder:
        ok();  // nothing can exist there
        co_return;
    }
    co_await _hook(Stage::parentOpened, *path);

    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            fail("cannot read the metadata of", *path, errno);
        ok();
        co_return;
    }
    if (!S_ISREG(st.st_mode)) {
        _invalidSharedPath(request);  // folders (and links, devices) are not deleted through the API
        co_return;
    }
    // Relative to the open parent: a link swapped in for the name is removed itself, never followed.
    if (::unlinkat(parent.get(), name.c_str(), 0) != 0 && errno != ENOENT)
        fail("cannot delete", *path, errno);
    if (const int err = syncFd(parent.get()))
        fail("cannot flush the folder of", *path, err);
    ok();
}

}  // namespace nookbox
