#pragma once
// The executor the parts under test take their work off the event loop with: one per test run,
// made by main() once the application object exists and ended before it goes.

#include "platform/Executor.h"

namespace nookbox::test {

// The run's executor; throws std::logic_error outside a run.
Executor &executor();

// Made by main(): the run's executor while it lives.
class RunExecutor {
public:
    RunExecutor();
    ~RunExecutor();
    RunExecutor(const RunExecutor &) = delete;
    RunExecutor &operator=(const RunExecutor &) = delete;

private:
    Executor _executor;
};

}  // namespace nookbox::test
