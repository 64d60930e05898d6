#include "transport/http/SpoolFile.h"

#include "crypto/Crypto.h"
#include "models/Models.h"
#include "platform/FileIo.h"
#include "platform/SystemCalls.h"

#include <QDir>
#include <QFile>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace nookbox::http {

namespace {

// The content is handed over in pieces of this size, hashed while they are in the CPU's cache.
constexpr std::size_t kPiece = 256 * 1024;
// Pieces are written in aligned writes of this size: the page cache takes them markedly faster
// than the odd sizes a socket delivers. Larger writes make the kernel take larger blocks of
// memory for the cache, which some virtual machines back only when first touched, at up to ten
// times the cost.
constexpr std::size_t kWriteSize = 64 * 1024;
// Pieces handed to the worker threads and not yet done that make the writer of the content
// wait; it may go on once half of them are done.
constexpr std::size_t kMaxQueued = 8;
constexpr std::size_t kResumeBelow = kMaxQueued / 2;
// A background flush starts every kFlushStep bytes written; while one is still running, the
// write-back of every kWriteBackStep further bytes is at least started.
constexpr std::int64_t kFlushStep = 2 << 20;
constexpr std::int64_t kWriteBackStep = 4 << 20;

// The background flushes have threads of their own: sync() may wait for one from a thread of
// the global pool, and must not wait for a flush queued behind it there.
QThreadPool &flushPool()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool();
        p->setMaxThreadCount(2);
        return p;
    }();
    return *pool;
}

// Piece buffers outlive the uploads that used them, up to a bound: a buffer the process keeps is
// ready to use, while memory taken anew (and given back) costs page faults on every upload, and
// on some virtual machines far more.
class PiecePool {
public:
    static PiecePool &instance()
    {
        static PiecePool *pool = new PiecePool();
        return *pool;
    }
    std::unique_ptr<char[]> take()
    {
        {
            std::lock_guard lock(_mutex);
            if (!_free.empty()) {
                std::unique_ptr<char[]> buffer = std::move(_free.back());
                _free.pop_back();
                return buffer;
            }
        }
        return std::make_unique_for_overwrite<char[]>(kPiece);
    }
    void give(std::unique_ptr<char[]> buffer)
    {
        std::lock_guard lock(_mutex);
        if (_free.size() < kKept)
            _free.push_back(std::move(buffer));
    }

private:
    static constexpr std::size_t kKept = 4 * kMaxQueued;
    std::mutex _mutex;
    std::vector<std::unique_ptr<char[]>> _free;
};

// 0 or the errno of the failed write.
int writeAt(int fd, const char *data, std::size_t size, std::int64_t offset)
{
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, off_t(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO;
        data += n;
        size -= std::size_t(n);
        offset += n;
    }
    return 0;
}

}  // namespace

// A flush running on a worker thread. It works on its own duplicate of the descriptor, so the
// spool file may be closed or removed meanwhile. A failure it sees is kept here: the kernel
// reports a write-back error once per open file, and the duplicate shares it with the original.
struct SpoolFile::BackgroundFlush {
    std::mutex mutex;
    std::condition_variable idle;
    bool running = false;
    int error = 0;
};

// The pieces handed over by append(), in file order, and the two threads that work through
// them: one writes them to the file, the other hashes them. A piece goes back to the pool once
// both are done with it.
struct SpoolFile::Pipeline {
    struct Piece {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
    };

    int fd = -1;  // the spool file's; closed only after the threads ended
    std::mutex mutex;
    std::condition_variable work;      // the threads wait here for pieces, the end or a stop
    std::condition_variable progress;  // the owner waits here for the threads to finish
    std::deque<Piece> queue;           // guarded by mutex, as are the fields up to `resume`
    std::uint64_t first = 0;  // sequence number of queue.front()
    std::uint64_t nextWrite = 0;
    std::uint64_t nextHash = 0;
    bool hashing = false;
    bool ended = false;     // no more pieces will come
    bool stopping = false;  // give up: the file is going away
    bool writerDone = false;
    bool hasherDone = false;
    std::string hex;
    std::function<void()> resume;
    std::atomic<int> writeError{0};    // set by the writer only; read without the mutex too
    std::unique_ptr<QObject> context;  // resume runs on its thread
    std::thread writer;
    std::thread hasher;
    // Used by the writer thread only.
    std::int64_t written = 0;
    std::int64_t flushedFrom = 0;    // end of the bytes the latest background flush covers
    std::int64_t writeBackFrom = 0;  // start of the bytes whose write-back was not yet started
    std::shared_ptr<BackgroundFlush> flush = std::make_shared<BackgroundFlush>();

    ~Pipeline()
    {
        for (Piece &piece : queue)
            PiecePool::instance().give(std::move(piece.data));
    }

    // With mutex held: recycles the pieces both threads are done with, and wakes the owner
    // when it waits for room and there is enough now.
    void recycle()
    {
        while (!queue.empty() && nextWrite > first && (!hashing || nextHash > first)) {
            PiecePool::instance().give(std::move(queue.front().data));
            queue.pop_front();
            ++first;
        }
        if (resume && queue.size() < kResumeBelow)
            QMetaObject::invokeMethod(context.get(), std::exchange(resume, nullptr), Qt::QueuedConnection);
    }

    // Starts a flush of what is written so far, unless one is running; false then.
    bool startFlush()
    {
        {
            std::lock_guard lock(flush->mutex);
            if (flush->running)
                return false;
            flush->running = true;
        }
        const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (dup < 0) {
            std::lock_guard lock(flush->mutex);
            flush->running = false;
            return true;  // only an optimisation: the final flush does the work
        }
        flushedFrom = writeBackFrom = written;
        flushPool().start([state = flush, dup] {
            const int err = fileio::syncFd(dup, fileio::Sync::data);
            ::close(dup);
            std::lock_guard lock(state->mutex);
            if (err && !state->error)
                state->error = err;
            state->running = false;
            state->idle.notify_all();
        });
        return true;
    }

    void runWriter()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            work.wait(lock, [&] { return stopping || ended || nextWrite < first + queue.size(); });
            if (stopping)
                break;
            if (nextWrite == first + queue.size()) {  // ended, and everything is written
                if (!writeError && written > flushedFrom) {
                    lock.unlock();
                    startFlush();  // the last one starts at once; sync() waits for it
                    lock.lock();
                }
                break;
            }
            const Piece &piece = queue[std::size_t(nextWrite - first)];
            const char *data = piece.data.get();
            const std::size_t size = piece.size;
            // After a failure, and for a body kept nowhere, the pieces are only recycled.
            const bool skip = writeError != 0 || fd < 0;
            lock.unlock();
            int err = 0;
            for (std::size_t at = 0; !skip && !err && at < size; at += kWriteSize)
                err = writeAt(fd, data + at, std::min(kWriteSize, size - at), written + std::int64_t(at));
            if (!skip && !err) {
                written += std::int64_t(size);
                if (written - flushedFrom >= kFlushStep && !startFlush() && written - writeBackFrom >= kWriteBackStep) {
                    sys::startWriteBack(fd, writeBackFrom, written - writeBackFrom);
                    writeBackFrom = written;
                }
            }
            lock.lock();
            if (err) {
                writeError.store(err, std::memory_order_relaxed);
            }
            ++nextWrite;
            recycle();
        }
        writerDone = true;
        progress.notify_all();
    }

    void runHasher()
    {
        crypto::Sha256 sha;
        std::unique_lock lock(mutex);
        for (;;) {
            work.wait(lock, [&] { return stopping || ended || nextHash < first + queue.size(); });
            if (stopping)
                break;
            if (nextHash == first + queue.size()) {
                hex = sha.finishHex();
                break;
            }
            const Piece &piece = queue[std::size_t(nextHash - first)];
            const char *data = piece.data.get();
            const std::size_t size = piece.size;
            lock.unlock();
            sha.update(data, size);
            lock.lock();
            ++nextHash;
            recycle();
        }
        hasherDone = true;
        progress.notify_all();
    }

    void startThreads()
    {
        if (!writer.joinable())
            writer = std::thread([this] { runWriter(); });
        if (hashing && !hasher.joinable())
            hasher = std::thread([this] { runHasher(); });
    }

    void stop()
    {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        work.notify_all();
        if (writer.joinable())
            writer.join();
        if (hasher.joinable())
            hasher.join();
    }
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
            throw HvnError("cannot create upload spool file in " + folder.toStdString() + ": " + fileio::errnoText(errno));
    }
    throw HvnError("cannot create upload spool file in " + folder.toStdString() + ": no free name");
}

std::unique_ptr<SpoolFile> SpoolFile::createHashOnly()
{
    std::unique_ptr<SpoolFile> spool(new SpoolFile(QString(), QByteArray(), -1));
    spool->_hashOnly = true;
    spool->_owned = false;
    return spool;
}

SpoolFile::SpoolFile(QString path, QByteArray nativePath, int fd)
    : _path(std::move(path))
    , _nativePath(std::move(nativePath))
    , _fd(fd)
    , _pipeline(std::make_unique<Pipeline>())
{
    _pipeline->fd = fd;
}

SpoolFile::~SpoolFile()
{
    _pipeline->stop();
    if (_fill)
        PiecePool::instance().give(std::move(_fill));
    if (QObject *context = _pipeline->context.release()) {
        // Deleted on its own thread, a pending resume goes with it.
        if (context->thread() == QThread::currentThread())
            delete context;
        else
            context->deleteLater();
    }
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
    if (_fd < 0 && !_hashOnly)
        throw HvnError("upload spool file is no longer open");
    if (_ended)
        throw HvnError("upload spool file is already complete");
    if (const int err = _pipeline->writeError.load(std::memory_order_relaxed))
        throw HvnError("cannot write upload spool file " + _path.toStdString() + ": " + fileio::errnoText(err));
    _size += std::int64_t(len);
    if (_fill && data == _fill.get() + _fillSize && len <= kPiece - _fillSize) {
        // Read into appendSpace(): already in place.
        _fillSize += len;
        if (_fillSize == kPiece)
            _submitFill();
        return;
    }
    while (len > 0) {
        if (!_fill)
            _fill = PiecePool::instance().take();
        const std::size_t n = std::min(len, kPiece - _fillSize);
        std::memcpy(_fill.get() + _fillSize, data, n);
        _fillSize += n;
        data += n;
        len -= n;
        if (_fillSize == kPiece)
            _submitFill();
    }
}

std::pair<char *, std::size_t> SpoolFile::appendSpace()
{
    if (!_fill)
        _fill = PiecePool::instance().take();
    return {_fill.get() + _fillSize, kPiece - _fillSize};
}

void SpoolFile::_submitFill()
{
    if (_fillSize == 0)
        return;
    {
        std::lock_guard lock(_pipeline->mutex);
        _pipeline->queue.push_back(Pipeline::Piece{std::move(_fill), _fillSize});
        _pipeline->startThreads();
    }
    _fillSize = 0;
    _pipeline->work.notify_all();
}

void SpoolFile::_endInput()
{
    if (_ended)
        return;
    _submitFill();
    if (_fill)
        PiecePool::instance().give(std::move(_fill));
    _ended = true;
    {
        std::lock_guard lock(_pipeline->mutex);
        _pipeline->ended = true;
        _pipeline->startThreads();
    }
    _pipeline->work.notify_all();
}

bool SpoolFile::waitForRoom(std::function<void()> resume)
{
    Pipeline &p = *_pipeline;
    if (!p.context)
        p.context = std::make_unique<QObject>();
    std::lock_guard lock(p.mutex);
    if (p.queue.size() < kMaxQueued)
        return false;
    p.resume = std::move(resume);
    return true;
}

void SpoolFile::startHashing()
{
    std::lock_guard lock(_pipeline->mutex);
    if (_pipeline->hashing)
        throw HvnError("upload spool file is already being hashed");
    if (_size > 0 || _ended)
        throw HvnError("upload spool file must be hashed from its first byte");
    _pipeline->hashing = true;
}

std::string SpoolFile::finishHash()
{
    Pipeline &p = *_pipeline;
    {
        std::lock_guard lock(p.mutex);
        if (!p.hashing)
            throw HvnError("upload spool file is not being hashed");
    }
    _endInput();
    std::unique_lock lock(p.mutex);
    p.progress.wait(lock, [&] { return p.hasherDone && p.writerDone; });
    if (const int err = p.writeError.load())
        throw HvnError("cannot write upload spool file " + _path.toStdString() + ": " + fileio::errnoText(err));
    return p.hex;
}

void SpoolFile::_waitWritten()
{
    _endInput();
    Pipeline &p = *_pipeline;
    std::unique_lock lock(p.mutex);
    p.progress.wait(lock, [&] { return p.writerDone; });
}

void SpoolFile::sync()
{
    if (_fd < 0)
        return;
    _waitWritten();
    int err = _pipeline->writeError.load();
    if (const int flushErr = fileio::syncFd(_fd); flushErr && !err)
        err = flushErr;
    {
        BackgroundFlush &flush = *_pipeline->flush;
        std::unique_lock lock(flush.mutex);
        flush.idle.wait(lock, [&] { return !flush.running; });
        if (!err)
            err = flush.error;
    }
    if (err)
        throw HvnError("cannot flush upload spool file " + _path.toStdString() + ": " + fileio::errnoText(err));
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
        throw HvnError("cannot move upload to " + target.toStdString() + ": " + fileio::errnoText(errno));
    _owned = false;
    _closeFd();
}

QString SpoolFile::release()
{
    _waitWritten();
    _owned = false;
    _closeFd();
    return _path;
}

}  // namespace nookbox::http
