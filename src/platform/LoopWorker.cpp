/*
 * Runs jobs on one thread and resumes the coroutines that wait for them on the event loop. _submit
 * queues a job, _loop runs it unlocked and puts its handle in _finished, and the wake-up
 * descriptor makes the notifier call _resumeFinished. _mutex guards both queues and _stopping.
 */
#include "platform/LoopWorker.h"

#include <QSocketNotifier>


namespace nookbox {

LoopWorker::LoopWorker()
{
    _notifier = new QSocketNotifier(_wakeUp.readFd(), QSocketNotifier::Read);
    QObject::connect(_notifier, &QSocketNotifier::activated, [this] { _resumeFinished(); });
    _thread = std::thread([this] { _loop(); });
}

LoopWorker::~LoopWorker()
{
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _wake.notify_all();
    _thread.join();
    delete _notifier;
}

void LoopWorker::_submit(std::function<void()> work, std::coroutine_handle<> handle)
{
    {
        std::lock_guard lock(_mutex);
        _jobs.push_back(Job{std::move(work), handle});
    }
    _wake.notify_one();
}

void LoopWorker::_loop()
{
    std::unique_lock lock(_mutex);
    for (;;) {
        _wake.wait(lock, [this] { return _stopping || !_jobs.empty(); });
        if (_stopping)
            return;
        Job job = std::move(_jobs.front());
        _jobs.pop_front();
        lock.unlock();
        job.work();
        lock.lock();
        // The loop is woken once for all the jobs that finish before it gets round to them.
        const bool wake = _finished.empty();
        _finished.push_back(job.handle);
        if (wake)
            _wakeUp.signal();
    }
}

void LoopWorker::_resumeFinished()
{
    // Drained before the swap: the other way round, a signal sent in between would be lost, and
    // later jobs, finding _finished not empty, would not signal again.
    _wakeUp.drain();
    std::vector<std::coroutine_handle<>> ready;
    {
        std::lock_guard lock(_mutex);
        ready.swap(_finished);
    }
    for (std::coroutine_handle<> h : ready)
        h.resume();
}

}  // namespace nookbox
