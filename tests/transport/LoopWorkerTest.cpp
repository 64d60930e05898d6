// The worker thread behind the signature checks: jobs run off the loop, one at a time and in
// order, and every waiting coroutine continues on the loop thread with its own result, also
// when many finish within one wake-up of the loop.
#include "platform/LoopWorker.h"

#include "support/Await.h"
#include "support/HttpTestClient.h"

#include <QCoreApplication>
#include <QThread>

#include <QCoroTask>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace nookbox;
using namespace nookbox::test;

namespace {

struct Seen {
    std::mutex mutex;
    std::vector<int> ranOrder;        // as the worker ran the jobs
    std::vector<int> resumedOrder;    // as the coroutines continued
    std::atomic<int> onLoopThread{0};
    std::atomic<int> jobsOnLoopThread{0};
    std::atomic<int> wrongResults{0};
};

QCoro::Task<void> one(LoopWorker &worker, int i, Seen &seen)
{
    const std::thread::id loop = std::this_thread::get_id();
    auto job = worker.run([i, loop, &seen] {
        if (std::this_thread::get_id() == loop)
            ++seen.jobsOnLoopThread;
        std::lock_guard lock(seen.mutex);
        seen.ranOrder.push_back(i);
        return std::vector<int>(std::size_t(i % 5 + 1), i);
    });
    const std::vector<int> result = co_await job;
    if (result != std::vector<int>(std::size_t(i % 5 + 1), i))
        ++seen.wrongResults;
    if (QThread::currentThread() == QCoreApplication::instance()->thread())
        ++seen.onLoopThread;
    seen.resumedOrder.push_back(i);
}

}  // namespace

TEST(LoopWorkerTest, RunsJobsInOrderOffTheLoopAndResumesEachOnTheLoop)
{
    LoopWorker worker;
    Seen seen;
    constexpr int kJobs = 500;
    std::vector<QCoro::Task<void>> tasks;
    for (int i = 0; i < kJobs; ++i)
        tasks.push_back(one(worker, i, seen));
    ASSERT_TRUE(waitUntil([&] { return int(seen.resumedOrder.size()) == kJobs; }));
    std::vector<int> expected(kJobs);
    for (int i = 0; i < kJobs; ++i)
        expected[std::size_t(i)] = i;
    EXPECT_EQ(seen.ranOrder, expected);
    EXPECT_EQ(seen.resumedOrder, expected);
    EXPECT_EQ(seen.onLoopThread, kJobs);
    EXPECT_EQ(seen.jobsOnLoopThread, 0);
    EXPECT_EQ(seen.wrongResults, 0);
}
