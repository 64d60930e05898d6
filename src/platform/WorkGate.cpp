#include "platform/WorkGate.h"

#include <mutex>
#include <utility>
#include <vector>

namespace nookbox {

struct WorkGate::State {
    // Under mutex: the last ticket has gone and someone waits, so the loop is woken once (a wake
    // already on its way will do).
    void wakeIfDue(const std::shared_ptr<State> &self)
    {
        if (inside != 0 || waiters.empty() || wakeQueued || !loop)
            return;
        wakeQueued = true;
        QMetaObject::invokeMethod(
            loop, [weak = std::weak_ptr<State>(self)] { wake(weak); }, Qt::QueuedConnection);
    }

    // On the loop thread: resumes the waiters if the gate is still empty.
    static void wake(const std::weak_ptr<State> &weak)
    {
        // Held while the waiters run: one of them may end the gate.
        const std::shared_ptr<State> state = weak.lock();
        if (!state)
            return;
        std::vector<std::pair<std::uint64_t, std::function<void()>>> due;
        {
            std::lock_guard lock(state->mutex);
            state->wakeQueued = false;
            // Someone entered meanwhile: the wake comes again when they leave.
            if (state->inside != 0)
                return;
            due.swap(state->waiters);
        }
        for (auto &waiter : due)
            waiter.second();
    }

    void removeWaiter(std::uint64_t id)
    {
        std::lock_guard lock(mutex);
        std::erase_if(waiters, [id](const auto &waiter) { return waiter.first == id; });
    }

    mutable std::mutex mutex;
    int inside = 0;
    bool closed = false;
    bool wakeQueued = false;
    QObject *loop = nullptr;  // cleared as the gate goes
    std::uint64_t lastWaiter = 0;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters;
};

void WorkGate::Ticket::leave()
{
    if (!_state)
        return;
    const std::shared_ptr<State> state = std::move(_state);
    std::lock_guard lock(state->mutex);
    --state->inside;
    state->wakeIfDue(state);
}

WorkGate::WorkGate()
    : _state(std::make_shared<State>())
    , _loop(std::make_unique<QObject>())
{
    _state->loop = _loop.get();
}

WorkGate::~WorkGate()
{
    std::vector<std::pair<std::uint64_t, std::function<void()>>> dropped;
    {
        std::lock_guard lock(_state->mutex);
        _state->loop = nullptr;
        dropped.swap(_state->waiters);
    }
}

WorkGate::Ticket WorkGate::enter()
{
    std::lock_guard lock(_state->mutex);
    if (_state->closed)
        return Ticket();
    ++_state->inside;
    return Ticket(_state);
}

void WorkGate::close()
{
    std::lock_guard lock(_state->mutex);
    _state->closed = true;
}

bool WorkGate::isClosed() const
{
    std::lock_guard lock(_state->mutex);
    return _state->closed;
}

int WorkGate::inside() const
{
    std::lock_guard lock(_state->mutex);
    return _state->inside;
}

void WorkGate::whenEmpty(std::function<void()> fn)
{
    if (inside() == 0)
        fn();
    else
        _addWaiter(std::move(fn));
}

std::uint64_t WorkGate::_addWaiter(std::function<void()> fn)
{
    std::lock_guard lock(_state->mutex);
    const std::uint64_t id = ++_state->lastWaiter;
    _state->waiters.emplace_back(id, std::move(fn));
    // The last ticket may have gone on a worker since the caller looked.
    _state->wakeIfDue(_state);
    return id;
}

bool WorkGate::WaitAwaiter::await_ready() const
{
    return _gate.inside() == 0;
}

void WorkGate::WaitAwaiter::await_suspend(std::coroutine_handle<> handle)
{
    _gate._addWaiter([handle] { handle.resume(); });
}

bool WorkGate::BoundedWaitAwaiter::await_ready()
{
    _emptied = _gate.inside() == 0;
    return _emptied;
}

void WorkGate::BoundedWaitAwaiter::await_suspend(std::coroutine_handle<> handle)
{
    // Whichever comes first resumes the coroutine and takes the other back (both on the loop).
    _timer = std::make_unique<QTimer>();
    _timer->setSingleShot(true);
    QObject::connect(_timer.get(), &QTimer::timeout, [this, handle, weak = std::weak_ptr<State>(_gate._state)] {
        if (const std::shared_ptr<State> state = weak.lock())
            state->removeWaiter(_waiter);
        handle.resume();
    });
    _waiter = _gate._addWaiter([this, handle] {
        _emptied = true;
        _timer->stop();
        handle.resume();
    });
    _timer->start(_bound);
}

}  // namespace nookbox
