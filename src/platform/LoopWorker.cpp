#include "platform/LoopWorker.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace nookbox {

LoopWorker::LoopWorker()
{
    _eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (_eventFd < 0)
        throw std::runtime_error("cannot create an event descriptor for the worker thread");
    _notifier = new QSocketNotifier(_eventFd, QSocketNotifier::Read);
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
    ::close(_eventFd);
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
        if (wake) {
            const std::uint64_t one = 1;
            while (::write(_eventFd, &one, sizeof one) < 0 && errno == EINTR) {
            }
        }
    }
}

void LoopWorker::_resumeFinished()
{
    std::uint64_t count = 0;
    while (::read(_eventFd, &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::vector<std::coroutine_handle<>> ready;
    {
        std::lock_guard lock(_mutex);
        ready.swap(_finished);
    }
    for (std::coroutine_handle<> h : ready)
        h.resume();
}

}  // namespace nookbox
