#pragma once
// A gate in front of work that someone may have to wait out before taking away what it uses
// (request handlers before the database closes, uploads of a user before their folder goes):
// each piece of work enters and holds a ticket while it runs; whoever must wait for them closes
// the gate, so that nothing new comes in, and awaits the last ticket.
//
// Threads: the gate is made, closed, awaited and destroyed on the thread whose Qt event loop
// runs it (the loop thread). Tickets may be taken and given back on any thread, a worker's
// included. Waiters always continue on the loop thread, in a turn of the loop after the last
// ticket went (never inside the destructor of that ticket), and only while the gate is still
// empty: a ticket taken meanwhile (the gate was left open) keeps them waiting for that one too.
// No polling and no timers: the last ticket to go wakes the loop, which resumes the waiters.
//
// A ticket may outlive its gate (it then returns to nothing). Waiters still waiting when the gate
// goes are never resumed, except a bounded wait, which runs out.

#include <QObject>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>

namespace nookbox {

class WorkGate {
    struct State;

public:
    // Held while a piece of work runs; giving it back (destruction or leave) lets it out. Empty
    // (false) when the gate was closed.
    class Ticket {
    public:
        Ticket() = default;
        ~Ticket() { leave(); }
        Ticket(Ticket &&other) noexcept = default;
        Ticket &operator=(Ticket &&other) noexcept
        {
            if (this != &other) {
                leave();
                _state = std::move(other._state);
            }
            return *this;
        }
        Ticket(const Ticket &) = delete;
        Ticket &operator=(const Ticket &) = delete;

        explicit operator bool() const { return _state != nullptr; }
        // Lets the work out now; the ticket is empty afterwards.
        void leave();

    private:
        friend class WorkGate;
        explicit Ticket(std::shared_ptr<State> state)
            : _state(std::move(state))
        {
        }
        std::shared_ptr<State> _state;
    };

    // On the loop thread.
    WorkGate();
    ~WorkGate();
    WorkGate(const WorkGate &) = delete;
    WorkGate &operator=(const WorkGate &) = delete;

    // Any thread. A ticket, or an empty one once the gate is closed.
    [[nodiscard]] Ticket enter();
    // Refuses every later enter; those inside stay until they leave. A closed gate stays closed.
    void close();
    bool isClosed() const;
    // Any thread: tickets out now.
    int inside() const;

    // fn runs on the loop thread once the gate is empty: at once when it is.
    void whenEmpty(std::function<void()> fn);

    // co_await gate.wait(): continues once no one is inside (at once when no one is).
    class WaitAwaiter {
    public:
        bool await_ready() const;
        void await_suspend(std::coroutine_handle<> handle);
        void await_resume() const {}

    private:
        friend class WorkGate;
        explicit WaitAwaiter(WorkGate &gate)
            : _gate(gate)
        {
        }
        WorkGate &_gate;
    };
    [[nodiscard]] WaitAwaiter wait() { return WaitAwaiter(*this); }
    // close(), then wait().
    [[nodiscard]] WaitAwaiter closeAndWait()
    {
        close();
        return wait();
    }

    // co_await gate.wait(bound): as wait(), but gives up once bound has passed: true when the gate
    // emptied, false when the time ran out first (or the gate went meanwhile).
    class BoundedWaitAwaiter {
    public:
        bool await_ready();
        void await_suspend(std::coroutine_handle<> handle);
        bool await_resume() const { return _emptied; }

    private:
        friend class WorkGate;
        BoundedWaitAwaiter(WorkGate &gate, std::chrono::milliseconds bound)
            : _gate(gate)
            , _bound(bound)
        {
        }
        WorkGate &_gate;
        std::chrono::milliseconds _bound;
        bool _emptied = false;
        std::uint64_t _waiter = 0;
        std::unique_ptr<QTimer> _timer;
    };
    [[nodiscard]] BoundedWaitAwaiter wait(std::chrono::milliseconds bound) { return BoundedWaitAwaiter(*this, bound); }

private:
    // Registers fn to run on the loop once the gate is empty (the gate is not empty now).
    std::uint64_t _addWaiter(std::function<void()> fn);

    std::shared_ptr<State> _state;
    // Where the wake-up from the last ticket is delivered: an object of the loop thread.
    std::unique_ptr<QObject> _loop;
};

}  // namespace nookbox
