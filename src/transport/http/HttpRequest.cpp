#include "transport/http/HttpRequest.h"

#include "crypto/Crypto.h"
#include "models/Models.h"

#include <QDir>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace nookbox::http {

namespace {

char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string errnoText(int err)
{
    return std::strerror(err);
}

}  // namespace

TargetParts splitTarget(std::string_view target)
{
    std::string_view rest = target;
    if (!rest.empty() && rest.front() != '/') {
        // Absolute form: skip "scheme://authority".
        const auto scheme = rest.find("://");
        if (scheme != std::string_view::npos) {
            const auto slash = rest.find_first_of("/?#", scheme + 3);
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        }
    }
    const auto fragment = rest.find('#');
    if (fragment != std::string_view::npos)
        rest = rest.substr(0, fragment);
    const auto q = rest.find('?');
    if (q == std::string_view::npos)
        return {rest, {}};
    return {rest.substr(0, q), rest.substr(q + 1)};
}

std::string percentDecode(std::string_view text, bool formEncoding)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += char(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += (formEncoding && c == '+') ? ' ' : c;
    }
    return out;
}

bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// ---- SpoolFile ----

// The flush running on a worker thread. It works on its own duplicate of the descriptor, so the
// spool file may be closed or removed meanwhile. A failure it sees is kept here: the kernel
// reports a write-back error once per open file, and the duplicate shares it with the original.
// The background flushes have threads of their own: sync() may wait for one from a thread of the
// global pool, and must not wait for a flush queued behind it there.
namespace {
QThreadPool &flushPool()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool();
        p->setMaxThreadCount(2);
        return p;
    }();
    return *pool;
}
}  // namespace

struct SpoolFile::BackgroundFlush {
    std::mutex mutex;
    std::condition_variable idle;
    bool running = false;
    int error = 0;
};

std::unique_ptr<SpoolFile> SpoolFile::create(const QString &folder)
{
    if (folder.isEmpty())
        throw HvnError("no folder is set for spooling request bodies");
    // A random name cannot be guessed or collide with a leftover; O_EXCL makes sure of the latter.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const QString path = QDir(folder).filePath(
            QStringLiteral("upload-") + QString::fromStdString(crypto::toHex(crypto::randomBytes(12))) + ".part");
        QByteArray native = QFile::encodeName(path);
        const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0)
            return std::unique_ptr<SpoolFile>(new SpoolFile(path, std::move(native), fd));
        if (errno != EEXIST)
            throw HvnError("cannot create upload spool file in " + folder.toStdString() + ": " + errnoText(errno));
    }
    throw HvnError("cannot create upload spool file in " + folder.toStdString() + ": no free name");
}

// Hashes the spool file on its own thread, through its own descriptor, never past what the
// writer reported as written.
struct SpoolFile::Hasher {
    std::mutex mutex;
    std::condition_variable changed;
    std::int64_t written = 0;  // guarded by mutex, as are the fields below
    bool finishing = false;     // no more bytes will come
    bool stopping = false;      // give up (the file is going away)
    bool done = false;
    int error = 0;
    std::string hex;
    int fd = -1;
    std::thread thread;

    void run()
    {
        // Read back in pieces that stay in the CPU's cache while they are hashed. (Hashing through
        // a mapping of the file instead costs more: page-table work and TLB flushes.)
        constexpr std::size_t kChunk = 256 * 1024;
        std::unique_ptr<char[]> buffer(new char[kChunk]);
        crypto::Sha256 sha;
        std::int64_t hashed = 0;
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stopping || written > hashed || finishing; });
            if (stopping)
                break;
            if (written == hashed) {  // finishing, and everything is hashed
                hex = sha.finishHex();
                break;
            }
            const std::int64_t end = written;
            lock.unlock();
            int readError = 0;
            while (hashed < end) {
                const std::size_t want = std::size_t(std::min<std::int64_t>(end - hashed, kChunk));
                ssize_t got;
                do {
                    got = ::pread(fd, buffer.get(), want, off_t(hashed));
                } while (got < 0 && errno == EINTR);
                if (got <= 0) {
                    readError = got < 0 ? errno : EIO;
                    break;
                }
                sha.update(buffer.get(), std::size_t(got));
                hashed += got;
            }
            lock.lock();
            if (readError) {
                error = readError;
                break;
            }
        }
        done = true;
        changed.notify_all();
    }
};

SpoolFile::SpoolFile(QString path, QByteArray nativePath, int fd)
    : _path(std::move(path))
    , _nativePath(std::move(nativePath))
    , _fd(fd)
{
}

SpoolFile::~SpoolFile()
{
    if (_hasher && _hasher->thread.joinable()) {
        {
            std::lock_guard lock(_hasher->mutex);
            _hasher->stopping = true;
        }
        _hasher->changed.notify_all();
        _hasher->thread.join();
    }
    if (_hasher && _hasher->fd >= 0)
        ::close(_hasher->fd);
    _closeFd();
    if (_owned)
        ::unlink(_nativePath.constData());
}

void SpoolFile::_closeFd()
{
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
}

void SpoolFile::append(const char *data, std::size_t len)
{
    if (_fd < 0)
        throw HvnError("upload spool file is no longer open");
    while (len > 0) {
        const ssize_t n = ::write(_fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw HvnError("cannot write upload spool file " + _path.toStdString() + ": " + errnoText(errno));
        }
        data += n;
        len -= std::size_t(n);
        _size += n;
    }
    if (_hasher) {
        {
            std::lock_guard lock(_hasher->mutex);
            _hasher->written = _size;
        }
        _hasher->changed.notify_one();
    }
    // Every few MiB: flush what arrived in the background, or, while a flush is still running,
    // at least start the write-back of the new bytes (without waiting for it).
    constexpr std::int64_t kFlushStep = 2 << 20;
    constexpr std::int64_t kWriteBackStep = 4 << 20;
    if (_size - _flushedFrom >= kFlushStep)
        flushInBackground();
    if (_size - _writeBackFrom >= kWriteBackStep) {
        ::sync_file_range(_fd, _writeBackFrom, _size - _writeBackFrom, SYNC_FILE_RANGE_WRITE);
        _writeBackFrom = _size;
    }
}

void SpoolFile::startHashing()
{
    if (_hasher)
        throw HvnError("upload spool file is already being hashed");
    if (_fd < 0)
        throw HvnError("upload spool file is no longer open");
    auto hasher = std::make_unique<Hasher>();
    hasher->fd = ::fcntl(_fd, F_DUPFD_CLOEXEC, 0);
    if (hasher->fd < 0)
        throw HvnError("cannot hash upload spool file " + _path.toStdString() + ": " + errnoText(errno));
    hasher->written = _size;
    Hasher *h = hasher.get();
    _hasher = std::move(hasher);
    _hasher->thread = std::thread([h] { h->run(); });
}

std::string SpoolFile::finishHash()
{
    if (!_hasher)
        throw HvnError("upload spool file is not being hashed");
    std::unique_lock lock(_hasher->mutex);
    _hasher->finishing = true;
    _hasher->changed.notify_all();
    _hasher->changed.wait(lock, [this] { return _hasher->done; });
    lock.unlock();
    if (_hasher->thread.joinable())
        _hasher->thread.join();
    if (_hasher->error)
        throw HvnError("cannot read back upload spool file " + _path.toStdString() + ": " + errnoText(_hasher->error));
    return _hasher->hex;
}

void SpoolFile::flushInBackground()
{
    if (_fd < 0)
        return;
    if (!_flush)
        _flush = std::make_shared<BackgroundFlush>();
    {
        std::lock_guard lock(_flush->mutex);
        if (_flush->running)
            return;
        _flush->running = true;
    }
    const int fd = ::fcntl(_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        std::lock_guard lock(_flush->mutex);
        _flush->running = false;
        return;  // only an optimisation: the final flush does the work
    }
    _flushedFrom = _writeBackFrom = _size;
    flushPool().start([state = _flush, fd] {
        int err = 0;
        while (::fdatasync(fd) != 0) {
            if (errno != EINTR) {
                err = errno;
                break;
            }
        }
        ::close(fd);
        std::lock_guard lock(state->mutex);
        if (err && !state->error)
            state->error = err;
        state->running = false;
        state->idle.notify_all();
    });
}

void SpoolFile::sync()
{
    if (_fd < 0)
        return;
    int err = 0;
    if (::fsync(_fd) != 0)
        err = errno;
    if (_flush) {
        std::unique_lock lock(_flush->mutex);
        _flush->idle.wait(lock, [this] { return !_flush->running; });
        if (!err)
            err = _flush->error;
    }
    if (err)
        throw HvnError("cannot flush upload spool file " + _path.toStdString() + ": " + errnoText(err));
}

QCoro::Task<void> SpoolFile::syncOffLoop()
{
    QFuture<std::string> done = QtConcurrent::run([this]() -> std::string {
        try {
            sync();
            return {};
        } catch (const std::exception &e) {
            return e.what();
        }
    });
    const std::string error = co_await done;
    if (!error.empty())
        throw HvnError(error);
}

void SpoolFile::moveTo(const QString &target)
{
    if (!_owned)
        throw HvnError("upload spool file was already moved or released");
    sync();
    const QByteArray nativeTarget = QFile::encodeName(target);
    if (::rename(_nativePath.constData(), nativeTarget.constData()) != 0)
        throw HvnError("cannot move upload to " + target.toStdString() + ": " + errnoText(errno));
    _owned = false;
    _closeFd();
}

QString SpoolFile::release()
{
    _owned = false;
    _closeFd();
    return _path;
}

// ---- HttpRequest ----

std::optional<std::string_view> HttpRequest::header(std::string_view name) const
{
    for (const HeaderRef &h : _headers) {
        if (h.nameLength == name.size()
            && iequals(std::string_view(_headerText).substr(h.nameOffset, h.nameLength), name))
            return std::string_view(_headerText).substr(h.valueOffset, h.valueLength);
    }
    return std::nullopt;
}

std::string_view HttpRequest::headerName(std::size_t i) const
{
    const HeaderRef &h = _headers.at(i);
    return std::string_view(_headerText).substr(h.nameOffset, h.nameLength);
}

std::string_view HttpRequest::headerValue(std::size_t i) const
{
    const HeaderRef &h = _headers.at(i);
    return std::string_view(_headerText).substr(h.valueOffset, h.valueLength);
}

void HttpRequest::_reset()
{
    _method = "";
    _target.clear();
    _pathOffset = _pathLength = _queryOffset = _queryLength = 0;
    _major = _minor = 1;
    _isHead = _chunked = _hasContentLength = false;
    _contentLength = 0;
    _headerText.clear();
    _headers.clear();
    tag = 0;
    _bodyRead = false;
    _bodyLength = 0;
    _bodySha256.clear();
    _body.resize(0);
    _bodyFile.reset();
}

}  // namespace nookbox::http
