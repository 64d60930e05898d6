#include "transport/http/SpoolPipeline.h"

#include "platform/FileIo.h"
#include "platform/SystemCalls.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <thread>
#include <utility>

namespace nookbox::http::spool {

namespace {

// Pieces are written in aligned writes of this size: the page cache takes them markedly faster
// than the odd sizes a socket delivers. Larger writes make the kernel take larger blocks of
// memory for the cache, which some virtual machines back only when first touched, at a far
// higher cost.
constexpr std::size_t kWriteSize = 64 * 1024;
// Pieces handed over and not yet done that make the writer of the content wait; it may go on
// once half of them are done.
constexpr std::size_t kMaxQueued = 8;
constexpr std::size_t kResumeBelow = kMaxQueued / 2;
// A background flush starts every kFlushStep bytes written, unless kFlushesAtOnce of the upload's
// flushes still run; then the write-back of every kWriteBackStep further bytes is at least
// started. Two flushes at once keep the disk busy while one of them waits for the disk's cache
// to be emptied: on a virtual disk, large uploads went faster than with one, and three were no
// better than two (the 64 MiB upload of bench/run-bench). The flushes run on the executor's disk
// threads, so that a flush that waits for the disk holds up no hashing or writing.
constexpr std::int64_t kFlushStep = 2 << 20;
constexpr std::int64_t kWriteBackStep = 4 << 20;
constexpr int kFlushesAtOnce = 2;
// Buffers a pool keeps.
constexpr std::size_t kKeptPieces = 4 * kMaxQueued;

}  // namespace

std::unique_ptr<char[]> PiecePool::take()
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

void PiecePool::give(std::unique_ptr<char[]> piece)
{
    if (!piece)
        return;
    std::lock_guard lock(_mutex);
    if (_free.size() < kKeptPieces)
        _free.push_back(std::move(piece));
}

// ---- one stream ----

// The flushes of one upload running on the flush threads. Each works on its own duplicate of the
// descriptor, so the spool file may be closed or removed meanwhile. A failure one sees is kept
// here: the kernel reports a write-back error once per open file, and the duplicates share it
// with the original.
struct SpoolStream::BackgroundFlush {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;  // flushes started and not yet done
    int error = 0;
};

std::shared_ptr<SpoolStream> SpoolStream::create(int fd, const Resources &resources)
{
    return std::shared_ptr<SpoolStream>(new SpoolStream(fd, resources));
}

SpoolStream::SpoolStream(int fd, const Resources &resources)
    : _fd(fd)
    , _executor(*resources.executor)
    , _pieces(resources.pieces)
    , _flush(std::make_shared<BackgroundFlush>())
{
}

SpoolStream::~SpoolStream()
{
    for (Piece &piece : _queue)
        _pieces->give(std::move(piece.data));
}

bool SpoolStream::startHashing()
{
    std::lock_guard lock(_mutex);
    if (_hashing)
        return false;
    _hashing = true;
    _sha.emplace();
    return true;
}

bool SpoolStream::hashing() const
{
    std::lock_guard lock(_mutex);
    return _hashing;
}

void SpoolStream::submit(std::unique_ptr<char[]> data, std::size_t size)
{
    bool write = false;
    bool hash = false;
    {
        std::lock_guard lock(_mutex);
        _queue.push_back(Piece{std::move(data), size});
        write = _claim(Lane::write);
        hash = _hashing && _claim(Lane::hash);
    }
    _schedule(write, hash);
}

void SpoolStream::end()
{
    bool write = false;
    bool hash = false;
    {
        std::lock_guard lock(_mutex);
        if (_ended)
            return;
        _ended = true;
        write = _claim(Lane::write);
        hash = _hashing && _claim(Lane::hash);
    }
    _schedule(write, hash);
}

// With _mutex held: marks the lane scheduled unless it is (or has nothing more to do); true
// when the caller is to hand it to the workers.
bool SpoolStream::_claim(Lane lane)
{
    LaneState &s = _lane(lane);
    if (s.scheduled || s.done || _stopping)
        return false;
    s.scheduled = true;
    return true;
}

// Without _mutex: a woken worker must not find it still held here.
void SpoolStream::_schedule(bool write, bool hash)
{
    if (write)
        _executor.start(Executor::Pool::cpu, [self = shared_from_this()] { self->_step(Lane::write); });
    if (hash)
        _executor.start(Executor::Pool::cpu, [self = shared_from_this()] { self->_step(Lane::hash); });
}

// One turn of a lane on a worker: one piece, or the lane's end once every piece is taken.
void SpoolStream::_step(Lane lane)
{
    std::unique_lock lock(_mutex);
    LaneState &s = _lane(lane);
    if (!_stopping && _laneHasPiece(s)) {
        const Piece &piece = _queue[std::size_t(s.next - _first)];
        const char *data = piece.data.get();
        const std::size_t size = piece.size;
        // After a failed write, and for a body kept nowhere, the pieces are only recycled.
        const bool skip = lane == Lane::write && (writeError() != 0 || _fd < 0);
        s.running = true;
        lock.unlock();
        int err = 0;
        if (lane == Lane::hash)
            _sha->update(data, size);
        else if (!skip)
            err = _writePiece(data, size);
        lock.lock();
        s.running = false;
        _progress.notify_all();
        if (err)
            _writeError.store(err, std::memory_order_relaxed);
        ++s.next;
        _recycle();
    }
    if (!_stopping && !s.done && _ended && !_laneHasPiece(s))
        _finishLane(lane, lock);
    if (!_stopping && !s.done && _laneHasPiece(s)) {
        lock.unlock();
        // Behind the other uploads' lanes, so that many move on together and none waits for
        // another to end.
        _executor.requeue([self = shared_from_this(), lane] { self->_step(lane); });
        return;
    }
    s.scheduled = false;
    _progress.notify_all();
}

// With _mutex held (released meanwhile to start the last flush).
void SpoolStream::_finishLane(Lane lane, std::unique_lock<std::mutex> &lock)
{
    LaneState &s = _lane(lane);
    if (lane == Lane::write) {
        if (writeError() == 0 && _fd >= 0 && _written > _flushedFrom) {
            s.running = true;
            lock.unlock();
            _startFlush();  // the last one starts at once; sync() waits for it
            lock.lock();
            s.running = false;
            _progress.notify_all();
            if (_stopping)
                return;
        }
    } else {
        _hex = _sha->finishHex();
    }
    s.done = true;
    if (_write.done && (!_hashing || _hash.done) && _finished) {
        _finishedDue = true;
        _post();
    }
}

// 0 or the errno of the failed write.
int SpoolStream::_writePiece(const char *data, std::size_t size)
{
    for (std::size_t at = 0; at < size; at += kWriteSize) {
        if (!fileio::writeAll(_fd, data + at, std::min(kWriteSize, size - at)))
            return errno;
    }
    _written += std::int64_t(size);
    if (_written - _flushedFrom >= kFlushStep && !_startFlush() && _written - _writeBackFrom >= kWriteBackStep) {
        sys::startWriteBack(_fd, _writeBackFrom, _written - _writeBackFrom);
        _writeBackFrom = _written;
    }
    return 0;
}

// Starts a flush of what is written so far, unless kFlushesAtOnce are running; false then.
bool SpoolStream::_startFlush()
{
    {
        std::lock_guard lock(_flush->mutex);
        if (_flush->running >= kFlushesAtOnce)
            return false;
        ++_flush->running;
    }
    UniqueFd dup(::fcntl(_fd, F_DUPFD_CLOEXEC, 0));
    if (!dup.valid()) {
        std::lock_guard lock(_flush->mutex);
        --_flush->running;
        return true;  // only an optimisation: the final flush does the work
    }
    _flushedFrom = _writeBackFrom = _written;
    auto flush = [state = _flush, fd = std::make_shared<UniqueFd>(std::move(dup)), stream = weak_from_this()] {
        const int err = fileio::syncFd(fd->get(), fileio::Sync::data);
        fd->reset();
        bool idle = false;
        {
            std::lock_guard lock(state->mutex);
            if (err && !state->error)
                state->error = err;
            idle = --state->running == 0;
            state->idle.notify_all();
        }
        if (idle) {
            if (const std::shared_ptr<SpoolStream> owner = stream.lock()) {
                std::lock_guard lock(owner->_mutex);
                owner->_checkFlushed();
            }
        }
    };
    try {
        _executor.start(Executor::Pool::disk, std::move(flush));
    } catch (const std::system_error &) {
        std::lock_guard lock(_flush->mutex);
        --_flush->running;
    }
    return true;
}

// With _mutex held: recycles the pieces both lanes are done with, and lets the owner know when
// it waits for room and there is enough now.
void SpoolStream::_recycle()
{
    while (!_queue.empty() && _write.next > _first && (!_hashing || _hash.next > _first)) {
        _pieces->give(std::move(_queue.front().data));
        _queue.pop_front();
        ++_first;
    }
    if (_resume && _queue.size() < kResumeBelow) {
        _resumesDue.push_back(std::exchange(_resume, nullptr));
        _post();
    }
}

// With _mutex held (taken before the flush state's): the flushed callback is due once no
// background flush runs.
void SpoolStream::_checkFlushed()
{
    if (!_flushed || _flushedDue || _stopping)
        return;
    {
        std::lock_guard lock(_flush->mutex);
        if (_flush->running > 0)
            return;
    }
    _flushedDue = true;
    _post();
}

// With _mutex held.
void SpoolStream::_post()
{
    if (_posted)
        return;
    _posted = true;
    _executor.post([stream = weak_from_this()] {
        if (const std::shared_ptr<SpoolStream> self = stream.lock())
            self->_deliver();
    });
}

// On the executor's loop: runs what is due, each callback only while the stream is not stopped
// (a callback may stop it).
void SpoolStream::_deliver()
{
    for (;;) {
        std::function<void()> resume;
        std::function<void(std::string, int)> finished;
        std::function<void(int)> flushed;
        std::string hex;
        int flushError = 0;
        {
            std::lock_guard lock(_mutex);
            _posted = false;
            if (_stopping)
                return;
            if (!_resumesDue.empty()) {
                resume = std::move(_resumesDue.front());
                _resumesDue.erase(_resumesDue.begin());
            } else if (_finishedDue) {
                _finishedDue = false;
                finished = std::exchange(_finished, nullptr);
                hex = _hex;
            } else if (_flushedDue) {
                _flushedDue = false;
                flushed = std::exchange(_flushed, nullptr);
                std::lock_guard flushLock(_flush->mutex);
                flushError = _flush->error;
            } else {
                return;
            }
        }
        if (resume)
            resume();
        else if (finished)
            finished(std::move(hex), writeError());
        else
            flushed(flushError);
    }
}

bool SpoolStream::waitForRoom(std::function<void()> resume)
{
    std::lock_guard lock(_mutex);
    if (_queue.size() < kMaxQueued)
        return false;
    _resume = std::move(resume);
    return true;
}

void SpoolStream::whenFinished(std::function<void(std::string hex, int writeError)> done)
{
    std::lock_guard lock(_mutex);
    if (_finished || _finishedDue)
        throw std::logic_error("a spool stream reports its end to one waiter at a time");
    _finished = std::move(done);
    if (_write.done && (!_hashing || _hash.done)) {
        _finishedDue = true;
        _post();
    }
}

void SpoolStream::whenFlushed(std::function<void(int flushError)> done)
{
    std::lock_guard lock(_mutex);
    if (_flushed || _flushedDue)
        throw std::logic_error("a spool stream reports its flushes to one waiter at a time");
    _flushed = std::move(done);
    _checkFlushed();
}

void SpoolStream::waitWritten()
{
    std::unique_lock lock(_mutex);
    _progress.wait(lock, [this] { return _write.done || _stopping; });
}

int SpoolStream::waitFlushes()
{
    std::unique_lock lock(_flush->mutex);
    _flush->idle.wait(lock, [this] { return _flush->running == 0; });
    return _flush->error;
}

void SpoolStream::stop()
{
    std::function<void()> resume;
    std::vector<std::function<void()>> resumesDue;
    std::function<void(std::string, int)> finished;
    std::function<void(int)> flushed;
    {
        std::unique_lock lock(_mutex);
        _stopping = true;
        _progress.wait(lock, [this] { return !_write.running && !_hash.running; });
        // What the owner's callbacks hold goes here, on the owner's thread.
        resume = std::move(_resume);
        resumesDue.swap(_resumesDue);
        finished = std::move(_finished);
        flushed = std::move(_flushed);
    }
    _progress.notify_all();
}

}  // namespace nookbox::http::spool
