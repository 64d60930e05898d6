// Shared main() of the test executables: a Qt application object exists for the whole run,
// so tests can use the event loop, sockets, timers and coroutines.
#include "platform/backends/SystemBackends.h"
#include "support/TestExecutor.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    nookbox::registerSystemBackends();
    nookbox::test::RunExecutor executor;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
