/*
 * Publishes the executor inside the living RunExecutor through a global pointer, which is null
 * before and after its lifetime.
 */
#include "support/TestExecutor.h"

#include <stdexcept>

namespace nookbox::test {

namespace {
Executor *g_executor = nullptr;
}

Executor &executor()
{
    if (!g_executor)
        throw std::logic_error("the test run's executor is made by main()");
    return *g_executor;
}

RunExecutor::RunExecutor()
{
    g_executor = &_executor;
}

RunExecutor::~RunExecutor()
{
    g_executor = nullptr;
}

}  // namespace nookbox::test
