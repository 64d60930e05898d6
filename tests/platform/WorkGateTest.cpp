// The gate that work holds a ticket of while it runs: closing it refuses newcomers, a wait ends
// on the loop thread once the last ticket has gone (also one given back on another thread, and
// not while a newcomer is inside), at once when no one is inside, and a bounded wait gives up.
#include "platform/WorkGate.h"

#include "support/HttpTestClient.h"

#include <QCoreApplication>
#include <QThread>

#include <QCoroTask>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace nookbox;
using namespace nookbox::test;
using namespace std::chrono_literals;

namespace {

bool onLoopThread()
{
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

struct Waited {
    bool done = false;
    bool onLoop = false;
    int insideThen = -1;
};

QCoro::Task<void> waitOut(WorkGate &gate, bool closing, Waited &seen)
{
    auto waiting = closing ? gate.closeAndWait() : gate.wait();
    co_await std::move(waiting);
    seen.onLoop = onLoopThread();
    seen.insideThen = gate.inside();
    seen.done = true;
}

// Delivers everything already posted to the loop, a wake-up of the gate included.
void turnLoop()
{
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

}  // namespace

TEST(WorkGateTest, AClosedGateRefusesNewcomersAndKeepsThoseInside)
{
    WorkGate gate;
    WorkGate::Ticket first = gate.enter();
    ASSERT_TRUE(first);
    gate.close();
    EXPECT_TRUE(gate.isClosed());
    const WorkGate::Ticket late = gate.enter();
    EXPECT_FALSE(late);
    EXPECT_EQ(gate.inside(), 1);
    first.leave();
    EXPECT_FALSE(first);
    EXPECT_EQ(gate.inside(), 0);
    EXPECT_FALSE(gate.enter());
}

TEST(WorkGateTest, AWaitEndsOnTheLoopOnceTheLastTicketGoesAlsoFromAnotherThread)
{
    for (const bool closing : {true, false}) {
        SCOPED_TRACE(closing ? "closeAndWait" : "wait");
        WorkGate gate;
        std::vector<WorkGate::Ticket> onLoop;
        onLoop.push_back(gate.enter());
        onLoop.push_back(gate.enter());

        // A worker holds the last ticket until told to give it back.
        std::mutex mutex;
        std::condition_variable told;
        bool giveBack = false;
        std::thread worker([&, ticket = gate.enter()]() mutable {
            std::unique_lock lock(mutex);
            told.wait(lock, [&] { return giveBack; });
            ticket.leave();
        });

        Waited seen;
        QCoro::Task<void> task = waitOut(gate, closing, seen);
        for (WorkGate::Ticket &t : onLoop) {
            t.leave();
            turnLoop();
            EXPECT_FALSE(seen.done);
        }
        {
            std::lock_guard lock(mutex);
            giveBack = true;
        }
        told.notify_one();
        worker.join();
        ASSERT_TRUE(waitUntil([&] { return seen.done; }));
        EXPECT_TRUE(seen.onLoop);
        EXPECT_EQ(seen.insideThen, 0);
        EXPECT_EQ(gate.isClosed(), closing);
    }
}

// The wake of the last ticket arrives a turn of the loop later; whoever entered meanwhile (the
// gate left open) is waited for too.
TEST(WorkGateTest, ANewcomerBeforeTheWakeKeepsTheWaiterWaiting)
{
    WorkGate gate;
    WorkGate::Ticket first = gate.enter();
    Waited seen;
    QCoro::Task<void> task = waitOut(gate, false, seen);
    first.leave();
    WorkGate::Ticket second = gate.enter();
    turnLoop();
    EXPECT_FALSE(seen.done);
    second.leave();
    ASSERT_TRUE(waitUntil([&] { return seen.done; }));
    EXPECT_EQ(seen.insideThen, 0);
}

TEST(WorkGateTest, AWaitOnAnEmptyGateEndsAtOnce)
{
    for (const bool closing : {true, false}) {
        SCOPED_TRACE(closing ? "closeAndWait" : "wait");
        WorkGate gate;
        gate.enter().leave();
        Waited seen;
        QCoro::Task<void> task = waitOut(gate, closing, seen);
        EXPECT_TRUE(seen.done);  // without a turn of the loop
        bool called = false;
        gate.whenEmpty([&] { called = true; });
        EXPECT_TRUE(called);
    }
}

// A bounded wait says whether the gate emptied in time; once it has given up, the last ticket
// going later resumes nothing (the waiter is gone with its coroutine).
TEST(WorkGateTest, ABoundedWaitSaysWhetherTheGateEmptiedInTime)
{
    const auto bounded = [](WorkGate &gate, std::chrono::milliseconds bound,
                            std::optional<bool> &result) -> QCoro::Task<void> {
        auto waiting = gate.wait(bound);
        result = co_await std::move(waiting);
    };
    WorkGate gate;
    WorkGate::Ticket held = gate.enter();

    std::optional<bool> emptied;
    QCoro::Task<void> patient = bounded(gate, 10min, emptied);
    held.leave();
    ASSERT_TRUE(waitUntil([&] { return emptied.has_value(); }));
    EXPECT_TRUE(*emptied);

    held = gate.enter();
    std::optional<bool> gaveUp;
    {
        QCoro::Task<void> hasty = bounded(gate, 1ms, gaveUp);
        ASSERT_TRUE(waitUntil([&] { return gaveUp.has_value(); }));
    }
    EXPECT_FALSE(*gaveUp);
    held.leave();
    turnLoop();
    EXPECT_EQ(gate.inside(), 0);
}
