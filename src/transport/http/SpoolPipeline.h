#pragma once
// The work behind spool files: the pieces of every upload are written to its file and hashed on
// the CPU threads of the server's executor, in file order per upload, and flushed in the
// background on its disk threads. What the event loop waits for (room for more pieces, the end
// of the work, the end of the flushes) comes back through the executor's mailbox. Internal to
// the HTTP layer; SpoolFile is the one user.

#include "crypto/Crypto.h"
#include "platform/Executor.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nookbox::http::spool {

// The content is handed over in pieces of this size, hashed while they are in the CPU's cache.
inline constexpr std::size_t kPiece = 256 * 1024;

// Buffers of kPiece bytes, kept after the uploads that used them, up to a bound: a buffer that
// is kept is ready to use, while memory taken anew (and given back) costs page faults on every
// upload, and on some virtual machines far more. Any thread.
class PiecePool {
public:
    std::unique_ptr<char[]> take();
    void give(std::unique_ptr<char[]> piece);

private:
    std::mutex _mutex;
    std::vector<std::unique_ptr<char[]>> _free;
};

// What the spool files of one server share. The executor must outlive them.
struct Resources {
    Executor *executor = nullptr;
    std::shared_ptr<PiecePool> pieces;
};

// One spool file's side of the pipeline: its pieces in file order and two lanes through them,
// one that writes them and one that hashes them. Each lane takes its pieces one at a time, in
// order, on whichever worker is free; the two lanes of an upload may run at once. A piece goes
// back to the pool once both lanes are done with it.
class SpoolStream : public std::enable_shared_from_this<SpoolStream> {
public:
    // Writes to fd, which stays the caller's and must stay open until waitWritten() or stop()
    // returned, or whenFinished() reported; -1 writes nowhere (the pieces are only hashed).
    // Callbacks run on the loop of the resources' executor.
    static std::shared_ptr<SpoolStream> create(int fd, const Resources &resources);
    ~SpoolStream();
    SpoolStream(const SpoolStream &) = delete;
    SpoolStream &operator=(const SpoolStream &) = delete;

    // Hashes the pieces from the first on; call before the first submit. False when already on.
    bool startHashing();
    bool hashing() const;
    // Hands a piece of at most kPiece bytes over, behind those handed over before.
    void submit(std::unique_ptr<char[]> data, std::size_t size);
    // No more pieces will come. Further calls do nothing.
    void end();
    // The errno of the first failed write; 0 while none failed. Any thread.
    int writeError() const { return _writeError.load(std::memory_order_relaxed); }

    // See SpoolFile::waitForRoom: resume runs on the executor's loop.
    bool waitForRoom(std::function<void()> resume);
    // After end(): once every piece is written and hashed, done runs on the executor's loop with
    // the digest in lower-case hex (empty unless hashing) and the write error. Never from inside
    // this call, never after stop(). One at a time: throws std::logic_error while one waits.
    void whenFinished(std::function<void(std::string hex, int writeError)> done);
    // Once no background flush runs, done runs on the executor's loop with the errno of the first
    // one that failed, or 0. Never from inside this call, never after stop(). One at a time.
    void whenFlushed(std::function<void(int flushError)> done);
    // After end(): blocks until every piece is written (or skipped after a failed write) and
    // the last background flush is started.
    void waitWritten();
    // Blocks until no background flush runs; the errno of the first one that failed, or 0.
    int waitFlushes();
    // Gives up: pieces not yet done are dropped, no callback runs any more, and the descriptor is
    // no longer used once this returns. Call on the thread the callbacks run on.
    void stop();

private:
    enum class Lane { write, hash };
    struct Piece {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
    };
    struct LaneState {
        std::uint64_t next = 0;  // sequence number of the lane's next piece
        bool scheduled = false;  // waiting for a worker or running on one
        bool running = false;    // a worker uses a piece or the descriptor without the mutex
        bool done = false;       // every piece taken and the lane finished
    };
    struct BackgroundFlush;

    SpoolStream(int fd, const Resources &resources);
    LaneState &_lane(Lane lane) { return lane == Lane::write ? _write : _hash; }
    bool _laneHasPiece(const LaneState &s) const { return s.next < _first + _queue.size(); }
    bool _claim(Lane lane);
    void _schedule(bool write, bool hash);
    void _step(Lane lane);
    void _finishLane(Lane lane, std::unique_lock<std::mutex> &lock);
    int _writePiece(const char *data, std::size_t size);
    bool _startFlush();
    void _recycle();
    void _checkFlushed();
    void _post();
    void _deliver();

    const int _fd;
    Executor &_executor;
    const std::shared_ptr<PiecePool> _pieces;
    mutable std::mutex _mutex;
    std::condition_variable _progress;  // waitWritten and stop wait here
    // Guarded by _mutex, up to the writer's fields below.
    std::deque<Piece> _queue;
    std::uint64_t _first = 0;  // sequence number of _queue.front()
    LaneState _write;
    LaneState _hash;
    bool _hashing = false;
    bool _ended = false;
    bool _stopping = false;
    std::string _hex;
    bool _posted = false;  // handed to the executor's mailbox, not yet delivered
    std::function<void()> _resume;
    std::vector<std::function<void()>> _resumesDue;
    std::function<void(std::string, int)> _finished;
    bool _finishedDue = false;
    std::function<void(int)> _flushed;
    bool _flushedDue = false;
    std::atomic<int> _writeError{0};
    // Used by whichever worker runs the write lane (one at a time).
    std::int64_t _written = 0;
    std::int64_t _flushedFrom = 0;    // end of the bytes the latest background flush covers
    std::int64_t _writeBackFrom = 0;  // start of the bytes whose write-back was not yet started
    std::shared_ptr<BackgroundFlush> _flush;
    // Used by whichever worker runs the hash lane.
    std::optional<crypto::Sha256> _sha;
};

}  // namespace nookbox::http::spool
