// The executor behind all work off the event loop: jobs run on its threads, never more than its
// limits, every waiting coroutine continues on the loop thread with its own result (also when
// many finish within one wake-up of the loop), posts arrive in order, and its end runs the jobs
// still queued.
#include "platform/Executor.h"

#include "models/Errors.h"

#include "support/Await.h"
#include "support/HttpTestClient.h"

#include <QCoreApplication>
#include <QThread>

#include <QCoroTask>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace nookbox;
using namespace nookbox::test;
using namespace std::chrono_literals;

namespace {

struct Seen {
    std::mutex mutex;
    std::set<std::thread::id> jobThreads;
    std::vector<int> resumed;
    std::atomic<int> onLoopThread{0};
    std::atomic<int> wrongResults{0};
};

QCoro::Task<void> one(Executor &executor, Executor::Pool pool, int i, Seen &seen)
{
    auto job = executor.run(pool, [i, &seen] {
        {
            std::lock_guard lock(seen.mutex);
            seen.jobThreads.insert(std::this_thread::get_id());
        }
        return std::vector<int>(std::size_t(i % 5 + 1), i);
    });
    const std::vector<int> result = co_await job;
    if (result != std::vector<int>(std::size_t(i % 5 + 1), i))
        ++seen.wrongResults;
    if (QThread::currentThread() == QCoreApplication::instance()->thread())
        ++seen.onLoopThread;
    seen.resumed.push_back(i);
}

}  // namespace

TEST(ExecutorTest, RunsJobsOffTheLoopWithinItsLimitsAndResumesEachOnTheLoop)
{
    struct Case {
        Executor::Pool pool;
        Executor::Limits limits;
        int threadLimit;
    };
    const Case cases[] = {
        {Executor::Pool::cpu, {.cpuThreads = 3, .diskThreads = 1, .threadExit = {}}, 3},
        {Executor::Pool::disk, {.cpuThreads = 3, .diskThreads = 2, .threadExit = {}}, 2},
        {Executor::Pool::cpu, {.cpuThreads = 1, .diskThreads = 1, .threadExit = {}}, 1},
        {Executor::Pool::log, {.cpuThreads = 3, .diskThreads = 2, .threadExit = {}}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.threadLimit);
        Executor executor(c.limits);
        Seen seen;
        constexpr int kJobs = 500;
        std::vector<QCoro::Task<void>> tasks;
        for (int i = 0; i < kJobs; ++i)
            tasks.push_back(one(executor, c.pool, i, seen));
        ASSERT_TRUE(waitUntil([&] { return int(seen.resumed.size()) == kJobs; }));
        EXPECT_EQ(seen.onLoopThread, kJobs);
        EXPECT_EQ(seen.wrongResults, 0);
        EXPECT_EQ(seen.jobThreads.count(std::this_thread::get_id()), 0u);
        EXPECT_GE(int(seen.jobThreads.size()), 1);
        EXPECT_LE(int(seen.jobThreads.size()), c.threadLimit);
        EXPECT_LE(executor.threadsStarted(), c.threadLimit);
    }
}

TEST(ExecutorTest, PostsRunOnTheLoopInOrderFromAnyThread)
{
    Executor executor({.cpuThreads = 2, .diskThreads = 1, .threadExit = {}});
    std::vector<int> order;
    std::atomic<int> offLoop{0};
    std::thread poster([&] {
        for (int i = 0; i < 1000; ++i)
            executor.post([&, i] {
                if (QThread::currentThread() != QCoreApplication::instance()->thread())
                    ++offLoop;
                order.push_back(i);
            });
    });
    poster.join();
    ASSERT_TRUE(waitUntil([&] { return order.size() == 1000; }));
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(order[std::size_t(i)], i);
    EXPECT_EQ(offLoop, 0);
}

// A job may stand for a count that someone waits to see fall (a background flush): the end of
// the executor runs every job queued, and then runs each thread's exit hook.
TEST(ExecutorTest, EndRunsTheQueuedJobsAndTheThreadExitHook)
{
    std::atomic<int> ran{0};
    std::atomic<int> exits{0};
    {
        Executor executor({.cpuThreads = 1, .diskThreads = 1, .threadExit = [&] { ++exits; }});
        for (int i = 0; i < 50; ++i) {
            executor.start(Executor::Pool::cpu, [&] {
                std::this_thread::sleep_for(1ms);
                ++ran;
            });
            executor.start(Executor::Pool::disk, [&] { ++ran; });
        }
    }
    EXPECT_EQ(ran, 100);
    EXPECT_EQ(exits, 2);
}

// A strand's jobs run one at a time and in the order given, however many CPU threads there are,
// also when they are given from several threads; each coroutine still continues on the loop.
TEST(ExecutorTest, AStrandRunsItsJobsOneAtATimeInOrder)
{
    Executor executor({.cpuThreads = 4, .diskThreads = 1, .threadExit = {}});
    Executor::Strand strand(executor);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<int> order;  // written by the strand's jobs only, one at a time
    std::atomic<int> done{0};
    std::vector<std::thread> givers;
    for (int t = 0; t < 2; ++t)
        givers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                strand.start([&, t, i] {
                    if (inside.fetch_add(1) != 0)
                        ++overlaps;
                    order.push_back(t * 1000 + i);
                    std::this_thread::yield();
                    inside.fetch_sub(1);
                    ++done;
                });
        });
    for (std::thread &g : givers)
        g.join();
    ASSERT_TRUE(waitUntil([&] { return done == 400; }));
    EXPECT_EQ(overlaps, 0);
    // Each giver's jobs in the order it gave them.
    for (int t = 0; t < 2; ++t) {
        std::vector<int> mine;
        for (int v : order)
            if (v / 1000 == t)
                mine.push_back(v % 1000);
        ASSERT_EQ(mine.size(), 200u);
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    }

    Seen seen;
    std::vector<QCoro::Task<void>> tasks;
    const auto viaStrand = [&](int i) -> QCoro::Task<void> {
        auto job = executor.run(strand, [i] { return i * 2; });
        const int result = co_await job;
        if (result != i * 2)
            ++seen.wrongResults;
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            ++seen.onLoopThread;
        seen.resumed.push_back(i);
    };
    for (int i = 0; i < 100; ++i)
        tasks.push_back(viaStrand(i));
    ASSERT_TRUE(waitUntil([&] { return seen.resumed.size() == 100; }));
    EXPECT_EQ(seen.onLoopThread, 100);
    EXPECT_EQ(seen.wrongResults, 0);
}

// A job that fails throws: its exception reaches the coroutine that awaits it as the same type,
// on the loop thread, and the thread that ran it (the only one of its pool) goes on with the next
// job. Jobs without a result fail the same way.
TEST(ExecutorTest, AnAwaitedJobsExceptionArrivesInTheCoroutineAndItsThreadGoesOn)
{
    Executor executor({.cpuThreads = 1, .diskThreads = 1, .threadExit = {}});
    Executor::Strand strand(executor);
    struct Outcome {
        std::string caught;
        FailureKind kind = FailureKind::other;
        bool caughtOnLoop = false;
        int next = 0;
        bool voidFailed = false;
        bool voidRan = false;
    };
    const auto onLoop = [] { return QThread::currentThread() == QCoreApplication::instance()->thread(); };
    // The same steps through a pool's thread and through a strand.
    const auto steps = [&](auto run) -> QCoro::Task<Outcome> {
        Outcome out;
        try {
            auto failing = run([]() -> int { throw StorageFullError("no room for the test"); });
            co_await std::move(failing);
        } catch (const StorageFullError &e) {
            out.caught = e.what();
            out.kind = e.kind();
            out.caughtOnLoop = onLoop();
        }
        auto next = run([] { return 42; });
        out.next = co_await std::move(next);
        try {
            auto failing = run([] { throw InvalidAddressError(InvalidAddressError::badHash); });
            co_await std::move(failing);
        } catch (const InvalidAddressError &e) {
            out.voidFailed = e.detail() == InvalidAddressError::badHash;
        }
        auto ran = run([&out] { out.voidRan = true; });
        co_await std::move(ran);
        co_return out;
    };
    struct Case {
        const char *name;
        std::function<QCoro::Task<Outcome>()> steps;
    };
    const Case cases[] = {
        {"cpu", [&] { return steps([&](auto fn) { return executor.run(Executor::Pool::cpu, std::move(fn)); }); }},
        {"disk", [&] { return steps([&](auto fn) { return executor.run(Executor::Pool::disk, std::move(fn)); }); }},
        {"strand", [&] { return steps([&](auto fn) { return executor.run(strand, std::move(fn)); }); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome out = await(c.steps());
        EXPECT_EQ(out.caught, "no room for the test");
        EXPECT_EQ(out.kind, FailureKind::diskFull);
        EXPECT_TRUE(out.caughtOnLoop);
        EXPECT_EQ(out.next, 42);
        EXPECT_TRUE(out.voidFailed);
        EXPECT_TRUE(out.voidRan);
    }
    EXPECT_EQ(executor.threadsStarted(), 2);
}
