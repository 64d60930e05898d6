#pragma once
// One worker thread for short CPU-bound jobs of the event loop's coroutines (a signature check,
// say). Cheaper per job than a thread pool with futures: a job creates no Qt objects and posts
// no events; the coroutines whose jobs finished together are resumed in one wake-up of the
// loop. Jobs run one at a time, in the order they were given.

#include <condition_variable>
#include <coroutine>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/SystemCalls.h"

class QSocketNotifier;

namespace nookbox {

class LoopWorker {
public:
    // Resumes coroutines on the thread that creates it, which must run a Qt event loop.
    LoopWorker();
    // Finishes the job that is running; coroutines still waiting are not resumed.
    ~LoopWorker();
    LoopWorker(const LoopWorker &) = delete;
    LoopWorker &operator=(const LoopWorker &) = delete;

    // co_await worker.run(fn): fn runs on the worker thread and must not throw; the coroutine
    // continues on the loop thread with its result.
    template <class Fn>
    auto run(Fn fn)
    {
        using Result = decltype(fn());
        struct Awaiter {
            LoopWorker *worker;
            Fn fn;
            std::optional<Result> result;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> handle)
            {
                worker->_submit([this] { result.emplace(fn()); }, handle);
            }
            Result await_resume() { return std::move(*result); }
        };
        return Awaiter{this, std::move(fn), std::nullopt};
    }

private:
    struct Job {
        std::function<void()> work;
        std::coroutine_handle<> handle;
    };
    void _submit(std::function<void()> work, std::coroutine_handle<> handle);
    void _loop();
    void _resumeFinished();

    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<Job> _jobs;
    std::vector<std::coroutine_handle<>> _finished;
    bool _stopping = false;
    sys::WakeUpFd _wakeUp;
    QSocketNotifier *_notifier = nullptr;
    std::thread _thread;
};

}  // namespace nookbox
