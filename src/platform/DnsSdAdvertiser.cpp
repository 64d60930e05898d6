/*
 * Keeps one process-wide factory for advertisers and makes advertisers from it. With none
 * registered, callers get an object whose ready() and start() throw, so they need no null check.
 */
#include "platform/DnsSdAdvertiser.h"

#include <mutex>

namespace nookbox {

namespace {

constexpr const char *kNoBackend = "no DNS-SD service on this system";

std::mutex gBackendMutex;
DnsSdBackend gBackend;

class AbsentBroadcast : public DnsSdBroadcast {
public:
    QCoro::Task<void> start() override
    {
        throw DnsSdError(kNoBackend);
        // Never reached, but it makes this a coroutine: the exception is kept in the task and
        // surfaces at co_await, not at the call.
        co_return;
    }
    QCoro::Task<void> stop() override { co_return; }
    QString registeredName() const override { return {}; }
};

class AbsentAdvertiser : public DnsSdAdvertiser {
public:
    QCoro::Task<void> ready() override
    {
        throw DnsSdError(kNoBackend);
        co_return;
    }
    std::unique_ptr<DnsSdBroadcast> createBroadcast(DnsSdService) override
    {
        return std::make_unique<AbsentBroadcast>();
    }
};

}  // namespace

void setDnsSdBackend(DnsSdBackend backend)
{
    std::lock_guard lock(gBackendMutex);
    gBackend = std::move(backend);
}

std::unique_ptr<DnsSdAdvertiser> makeDefaultDnsSdAdvertiser()
{
    // The factory is copied and then called without the lock, so one that calls setDnsSdBackend()
    // itself cannot deadlock on the mutex.
    DnsSdBackend backend;
    {
        std::lock_guard lock(gBackendMutex);
        backend = gBackend;
    }
    if (backend)
        return backend();
    return std::make_unique<AbsentAdvertiser>();
}

}  // namespace nookbox
