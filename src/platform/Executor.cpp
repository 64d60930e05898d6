#include "platform/Executor.h"

#include <QSocketNotifier>

#include <algorithm>
#include <system_error>

namespace nookbox {

int Executor::defaultCpuThreads()
{
    return std::clamp(2 * int(std::thread::hardware_concurrency()), 4, 32);
}

Executor::Executor()
    : Executor(Limits{})
{
}

Executor::Executor(Limits limits)
    : _limits(std::move(limits))
    , _notifier(std::make_unique<QSocketNotifier>(_wakeUp.readFd(), QSocketNotifier::Read))
{
    _cpu.limit = std::max(1, _limits.cpuThreads);
    _disk.limit = std::max(1, _limits.diskThreads);
    _log.limit = 1;
    QObject::connect(_notifier.get(), &QSocketNotifier::activated, [this] { _deliver(); });
}

Executor::~Executor()
{
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _cpu.wake.notify_all();
    _disk.wake.notify_all();
    _log.wake.notify_all();
    for (Threads *threads : {&_cpu, &_disk, &_log}) {
        for (std::thread &t : threads->threads)
            t.join();
    }
    // A job the mailbox delivered may end the executor: the notifier whose signal runs the
    // delivery goes once that is over.
    *_alive = false;
    _notifier->setEnabled(false);
    if (_delivering)
        _notifier.release()->deleteLater();
}

int Executor::threadsStarted() const
{
    std::lock_guard lock(_mutex);
    return int(_cpu.threads.size() + _disk.threads.size() + _log.threads.size());
}

void Executor::start(Pool pool, std::function<void()> job)
{
    Threads &threads = _threads(pool);
    bool wake = false;
    {
        std::lock_guard lock(_mutex);
        threads.jobs.push_back(std::move(job));
        wake = threads.idle > 0;
        if (std::size_t(threads.idle) < threads.jobs.size() && int(threads.threads.size()) < threads.limit) {
            try {
                threads.threads.emplace_back([this, &threads] { _work(threads); });
            } catch (const std::system_error &) {
                // The job waits for a thread there is; with none, the caller fails.
                if (threads.threads.empty()) {
                    threads.jobs.pop_back();
                    throw;
                }
            }
        }
    }
    if (wake)
        threads.wake.notify_one();
}

void Executor::requeue(std::function<void()> job)
{
    std::lock_guard lock(_mutex);
    _cpu.jobs.push_back(std::move(job));
}

void Executor::_work(Threads &threads)
{
    std::unique_lock lock(_mutex);
    for (;;) {
        ++threads.idle;
        threads.wake.wait(lock, [&] { return _stopping || !threads.jobs.empty(); });
        --threads.idle;
        // Queued jobs run before the thread ends: a job may stand for a count that someone
        // waits to see fall.
        if (threads.jobs.empty())
            break;
        std::function<void()> job = std::move(threads.jobs.front());
        threads.jobs.pop_front();
        lock.unlock();
        _runUnawaited(job);
        job = nullptr;  // what it holds goes here, not under the mutex
        lock.lock();
    }
    lock.unlock();
    if (_limits.threadExit)
        _limits.threadExit();
}

struct Executor::Strand::State {
    explicit State(Executor &e)
        : executor(e)
    {
    }
    void drain()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard lock(mutex);
                if (jobs.empty()) {
                    running = false;
                    return;
                }
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            Executor::_runUnawaited(job);
        }
    }

    Executor &executor;
    std::mutex mutex;
    std::deque<std::function<void()>> jobs;
    bool running = false;  // a drain is queued or runs
};

Executor::Strand::Strand(Executor &executor)
    : _state(std::make_shared<State>(executor))
{
}

void Executor::Strand::start(std::function<void()> job)
{
    std::size_t at = 0;
    {
        std::lock_guard lock(_state->mutex);
        _state->jobs.push_back(std::move(job));
        if (_state->running)
            return;
        _state->running = true;
        at = _state->jobs.size() - 1;
    }
    try {
        _state->executor.start(Pool::cpu, [state = _state] { state->drain(); });
    } catch (...) {
        // No thread to run it: the job is not taken (those queued behind it wait for the next).
        std::lock_guard lock(_state->mutex);
        _state->jobs.erase(_state->jobs.begin() + std::ptrdiff_t(at));
        _state->running = false;
        throw;
    }
}

void Executor::post(std::function<void()> job)
{
    std::lock_guard lock(_mailMutex);
    const bool wake = _mail.empty();
    _mail.push_back(std::move(job));
    if (wake)
        _wakeUp.signal();
}

void Executor::_deliver()
{
    _wakeUp.drain();
    std::vector<std::function<void()>> due;
    {
        std::lock_guard lock(_mailMutex);
        due.swap(_mail);
    }
    // A job may end the executor: after each, nothing here touches it unless it is still there.
    const std::shared_ptr<bool> alive = _alive;
    _delivering = true;
    for (std::function<void()> &job : due) {
        _runUnawaited(job);
        if (!*alive)
            return;
    }
    _delivering = false;
}

}  // namespace nookbox
