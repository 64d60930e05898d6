#include "transport/http/SpoolPipeline.h"

#include "platform/FileIo.h"
#include "platform/SystemCalls.h"

#include <QSocketNotifier>
#include <QThreadPool>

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
// memory for the cache, which some virtual machines back only when first touched, at up to ten
// times the cost.
constexpr std::size_t kWriteSize = 64 * 1024;
// Pieces handed over and not yet done that make the writer of the content wait; it may go on
// once half of them are done.
constexpr std::size_t kMaxQueued = 8;
constexpr std::size_t kResumeBelow = kMaxQueued / 2;
// A background flush starts every kFlushStep bytes written, unless kFlushesAtOnce of the upload's
// flushes still run; then the write-back of every kWriteBackStep further bytes is at least
// started. Two flushes at once keep the disk busy while one of them waits for the disk's cache
// to be emptied: on a virtual disk, uploads of 64 MiB went 3-8 % faster than with one (three runs
// of eight, alternating); three were no better than two.
constexpr std::int64_t kFlushStep = 2 << 20;
constexpr std::int64_t kWriteBackStep = 4 << 20;
constexpr int kFlushesAtOnce = 2;
// The background flushes have threads of their own: sync() may wait for one from a thread of
// the global pool, and must not wait for a flush queued behind it there; and a flush that waits
// for the disk must not hold up the writing and hashing of other uploads.
constexpr int kFlushThreads = kFlushesAtOnce;

QThreadPool &flushPool()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool();
        p->setMaxThreadCount(kFlushThreads);
        return p;
    }();
    return *pool;
}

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

}  // namespace

std::unique_ptr<char[]> takePiece()
{
    return PiecePool::instance().take();
}

void givePiece(std::unique_ptr<char[]> piece)
{
    if (piece)
        PiecePool::instance().give(std::move(piece));
}

// ---- the workers ----

// The threads every upload's lanes run on, started as work arrives and kept for the life of the
// process. Twice the cores: hashing keeps a core busy, while a write may wait for the disk. A
// lane takes one piece per turn and then queues again behind the others, so that many uploads
// move on together and none waits for another to end.
class WorkerPool {
public:
    static WorkerPool &instance()
    {
        static WorkerPool *pool = new WorkerPool();  // lives as long as the process
        return *pool;
    }

    static int limit()
    {
        static const int threads = std::clamp(2 * int(std::thread::hardware_concurrency()), 4, 32);
        return threads;
    }

    // fromWorker: a worker queues the lane it just ran; it takes the next task itself, so no
    // other needs waking.
    void schedule(std::shared_ptr<SpoolStream> stream, SpoolStream::Lane lane, bool fromWorker)
    {
        bool wake = false;
        {
            std::lock_guard lock(_mutex);
            _tasks.push_back(Task{std::move(stream), lane});
            if (fromWorker)
                return;
            wake = _idle > 0;
            if (std::size_t(_idle) < _tasks.size() && _threads < limit()) {
                try {
                    std::thread([this] { _work(); }).detach();
                    ++_threads;
                } catch (const std::system_error &) {
                    // The task waits for a worker there is; with none, the caller fails.
                    if (_threads == 0)
                        throw;
                }
            }
        }
        if (wake)
            _wake.notify_one();
    }

private:
    struct Task {
        std::shared_ptr<SpoolStream> stream;
        SpoolStream::Lane lane;
    };

    void _work()
    {
        std::unique_lock lock(_mutex);
        for (;;) {
            ++_idle;
            _wake.wait(lock, [this] { return !_tasks.empty(); });
            --_idle;
            Task task = std::move(_tasks.front());
            _tasks.pop_front();
            lock.unlock();
            task.stream->_step(task.lane);
            task.stream.reset();  // possibly the last reference: not under the pool's mutex
            lock.lock();
        }
    }

    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<Task> _tasks;
    int _threads = 0;
    int _idle = 0;
};

int maxThreads()
{
    return WorkerPool::limit() + kFlushThreads;
}

// ---- back to the event loop ----

// Hands streams with something due (a resume, the end of the work) back to the event loop of
// one thread: one wake-up of that loop for all that became due since it last looked. One per
// thread, while any of its streams waits for something.
class LoopMailbox : public std::enable_shared_from_this<LoopMailbox> {
public:
    static std::shared_ptr<LoopMailbox> forThisThread()
    {
        thread_local std::weak_ptr<LoopMailbox> current;
        std::shared_ptr<LoopMailbox> mailbox = current.lock();
        if (!mailbox) {
            mailbox = std::make_shared<LoopMailbox>();
            current = mailbox;
        }
        return mailbox;
    }

    LoopMailbox()
        : _notifier(std::make_unique<QSocketNotifier>(_wakeUp.readFd(), QSocketNotifier::Read))
    {
        QObject::connect(_notifier.get(), &QSocketNotifier::activated, [this] { _deliver(); });
    }

    // Any thread.
    void post(std::weak_ptr<SpoolStream> stream)
    {
        std::lock_guard lock(_mutex);
        const bool wake = _due.empty();
        _due.push_back(std::move(stream));
        if (wake)
            _wakeUp.signal();
    }

private:
    void _deliver()
    {
        // A callback may end the last stream that keeps this mailbox: it goes when this is over.
        const std::shared_ptr<LoopMailbox> self = shared_from_this();
        _wakeUp.drain();
        std::vector<std::weak_ptr<SpoolStream>> due;
        {
            std::lock_guard lock(_mutex);
            due.swap(_due);
        }
        for (const std::weak_ptr<SpoolStream> &weak : due) {
            if (const std::shared_ptr<SpoolStream> stream = weak.lock())
                stream->_deliver();
        }
    }

    std::mutex _mutex;
    std::vector<std::weak_ptr<SpoolStream>> _due;
    sys::WakeUpFd _wakeUp;
    std::unique_ptr<QSocketNotifier> _notifier;
};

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

std::shared_ptr<SpoolStream> SpoolStream::create(int fd)
{
    return std::shared_ptr<SpoolStream>(new SpoolStream(fd));
}

SpoolStream::SpoolStream(int fd)
    : _fd(fd)
    , _flush(std::make_shared<BackgroundFlush>())
{
}

SpoolStream::~SpoolStream()
{
    for (Piece &piece : _queue)
        givePiece(std::move(piece.data));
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
        WorkerPool::instance().schedule(shared_from_this(), Lane::write, false);
    if (hash)
        WorkerPool::instance().schedule(shared_from_this(), Lane::hash, false);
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
        WorkerPool::instance().schedule(shared_from_this(), lane, true);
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
    flushPool().start([state = _flush, fd = dup.release()] {
        UniqueFd owned(fd);
        const int err = fileio::syncFd(owned.get(), fileio::Sync::data);
        owned.reset();
        std::lock_guard lock(state->mutex);
        if (err && !state->error)
            state->error = err;
        --state->running;
        state->idle.notify_all();
    });
    return true;
}

// With _mutex held: recycles the pieces both lanes are done with, and lets the owner know when
// it waits for room and there is enough now.
void SpoolStream::_recycle()
{
    while (!_queue.empty() && _write.next > _first && (!_hashing || _hash.next > _first)) {
        givePiece(std::move(_queue.front().data));
        _queue.pop_front();
        ++_first;
    }
    if (_resume && _queue.size() < kResumeBelow) {
        _resumesDue.push_back(std::exchange(_resume, nullptr));
        _post();
    }
}

// With _mutex held.
void SpoolStream::_post()
{
    if (_posted || !_mailbox)
        return;
    _posted = true;
    _mailbox->post(weak_from_this());
}

// On the mailbox's thread: runs what is due, each callback only while the stream is not stopped
// (a callback may stop it).
void SpoolStream::_deliver()
{
    for (;;) {
        std::function<void()> resume;
        std::function<void(std::string, int)> finished;
        std::string hex;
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
            } else {
                return;
            }
        }
        if (resume)
            resume();
        else
            finished(std::move(hex), writeError());
    }
}

bool SpoolStream::waitForRoom(std::function<void()> resume)
{
    std::lock_guard lock(_mutex);
    if (_queue.size() < kMaxQueued)
        return false;
    if (!_mailbox)
        _mailbox = LoopMailbox::forThisThread();
    _resume = std::move(resume);
    return true;
}

void SpoolStream::whenFinished(std::function<void(std::string hex, int writeError)> done)
{
    std::lock_guard lock(_mutex);
    if (!_mailbox)
        _mailbox = LoopMailbox::forThisThread();
    _finished = std::move(done);
    if (_write.done && (!_hashing || _hash.done)) {
        _finishedDue = true;
        _post();
    }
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
    std::shared_ptr<LoopMailbox> mailbox;
    std::function<void()> resume;
    std::vector<std::function<void()>> resumesDue;
    std::function<void(std::string, int)> finished;
    {
        std::unique_lock lock(_mutex);
        _stopping = true;
        _progress.wait(lock, [this] { return !_write.running && !_hash.running; });
        // What the owner's callbacks hold goes here, on the owner's thread.
        mailbox = std::move(_mailbox);
        resume = std::move(_resume);
        resumesDue.swap(_resumesDue);
        finished = std::move(_finished);
    }
    _progress.notify_all();
}

}  // namespace nookbox::http::spool
