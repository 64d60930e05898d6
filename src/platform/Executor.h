#pragma once
// The one way work leaves the event loop: a few threads for CPU work (hashing, signature checks,
// encryption), a few for the disk (flushes and other blocking file work), and one mailbox that
// hands results back to the loop of the thread that made the executor, with one wake-up for all
// that arrived since the loop last looked. The node makes one and hands it to whatever needs it,
// so that a test can bound its threads; nothing in the process keeps threads of its own.
//
// Jobs never wait for other jobs of the same executor (a job that did could wait for one queued
// behind it): a job that needs the result of another awaits it on the loop instead.

#include "platform/SystemCalls.h"

#include <condition_variable>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

class QSocketNotifier;

namespace nookbox {

class Executor {
public:
    enum class Pool {
        cpu,   // work that keeps a core busy; also a file write that rarely waits
        disk,  // work that waits for the disk (a flush) or runs long on files
        // The flush of the database log, one at a time on a thread of its own: it is what every
        // acknowledgement waits for, so it never queues behind the files of uploads.
        log,
    };
    struct Limits {
        int cpuThreads = defaultCpuThreads();
        // Small uploads at once each wait for flushes of their own files: with four in flight
        // together they share more of the file system's journal commits than with two (more than
        // four gained nothing in the small-upload benchmark).
        int diskThreads = 4;
        // Runs on each thread of the executor as it ends (for per-thread state of libraries).
        std::function<void()> threadExit;
    };
    // Twice the cores, within [4, 32]: hashing keeps a core busy, while a write may wait for the
    // disk.
    static int defaultCpuThreads();

    // Results come back on the loop of the calling thread, which must run a Qt event loop.
    // Threads start as work arrives, up to the limits.
    Executor();
    explicit Executor(Limits limits);
    // Runs the jobs already queued, then ends the threads. Results still on their way to the loop
    // are dropped: a coroutine that waits for one is not resumed.
    ~Executor();
    Executor(const Executor &) = delete;
    Executor &operator=(const Executor &) = delete;

    // Jobs that nobody awaits (start, requeue, post, a strand's start) must not throw: there is
    // no one to hand the exception to, so one that escapes such a job ends the process
    // (std::terminate) rather than leave behind whatever the job was doing half done. Awaited
    // jobs (run, below) may throw.

    // Any thread. job runs on a thread of the pool.
    void start(Pool pool, std::function<void()> job);
    // From a job of the CPU pool: job queues behind the others and is taken by the next free
    // thread (this one, once its job returns) without waking another.
    void requeue(std::function<void()> job);
    // Any thread. job runs on the loop thread, after those posted before it.
    void post(std::function<void()> job);

    // Jobs that run one at a time, in the order given, on the CPU threads: for a stream of short
    // jobs whose threads would otherwise crowd out the loop's own (signature checks: with one at
    // a time the loop and the checks share the cores evenly, and small signed requests go faster
    // than with a check on every CPU thread: bench_sign's 4 KiB GETs). Jobs queued
    // when the strand goes still run.
    class Strand {
    public:
        explicit Strand(Executor &executor);
        // Any thread; job must not throw (see above).
        void start(std::function<void()> job);

    private:
        struct State;
        std::shared_ptr<State> _state;
    };

    // co_await executor.run(fn) (or run(Pool::disk, fn), or run(strand, fn)): fn runs on a thread
    // of the pool (or of the strand); the coroutine continues on the loop thread with its result
    // (fn may return void). An exception fn throws is caught on that thread and thrown again,
    // unchanged, where the coroutine awaits the job; the thread goes on with the next job.
    // A job whose lambda captures by value anything with a destructor is named before it is
    // awaited (auto job = executor.run(...); co_await job;): g++ 12 destroys the captures of a
    // lambda written inside a co_await expression twice, once more than it made them.
    template <class Fn>
    auto run(Fn fn)
    {
        return run(Pool::cpu, std::move(fn));
    }
    template <class Fn>
    auto run(Pool pool, Fn fn)
    {
        return _awaiter(std::move(fn), [this, pool](std::function<void()> job) { start(pool, std::move(job)); });
    }
    template <class Fn>
    auto run(Strand &strand, Fn fn)
    {
        return _awaiter(std::move(fn), [&strand](std::function<void()> job) { strand.start(std::move(job)); });
    }

    // Threads the executor runs at most.
    int maxThreads() const { return _limits.cpuThreads + _limits.diskThreads + 1; }
    // Threads started so far (they are kept until the executor ends).
    int threadsStarted() const;

private:
    template <class Fn, class Start>
    auto _awaiter(Fn fn, Start startJob)
    {
        using Result = decltype(fn());
        using Kept = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
        struct Awaiter {
            Executor *executor;
            Start startJob;
            Fn fn;
            std::optional<Kept> result;
            // What fn threw, made on the job's thread and thrown on the loop's.
            std::exception_ptr failure;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> handle)
            {
                startJob([this, handle] {
                    try {
                        if constexpr (std::is_void_v<Result>) {
                            fn();
                            result.emplace();
                        } else {
                            result.emplace(fn());
                        }
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    executor->post([handle] { handle.resume(); });
                });
            }
            Result await_resume()
            {
                if (failure)
                    std::rethrow_exception(std::exchange(failure, nullptr));
                if constexpr (!std::is_void_v<Result>)
                    return std::move(*result);
            }
        };
        return Awaiter{this, std::move(startJob), std::move(fn), std::nullopt, nullptr};
    }

    struct Threads {
        std::deque<std::function<void()>> jobs;
        std::vector<std::thread> threads;
        int limit = 0;
        int idle = 0;
        std::condition_variable wake;
    };
    Threads &_threads(Pool pool) { return pool == Pool::cpu ? _cpu : pool == Pool::disk ? _disk : _log; }
    void _work(Threads &threads);
    // Runs a job nobody awaits: an exception it lets out ends the process here (noexcept).
    static void _runUnawaited(std::function<void()> &job) noexcept { job(); }
    void _deliver();

    const Limits _limits;
    mutable std::mutex _mutex;
    Threads _cpu;
    Threads _disk;
    Threads _log;
    bool _stopping = false;

    std::mutex _mailMutex;
    std::vector<std::function<void()>> _mail;
    sys::WakeUpFd _wakeUp;
    std::unique_ptr<QSocketNotifier> _notifier;
    bool _delivering = false;
    const std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace nookbox
