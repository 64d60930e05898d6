// The OS-call layer in the variant this build uses (the Linux calls, or the portable POSIX
// ones when built with NOOKBOX_PORTABLE_FALLBACKS): descriptors come back with the flags the
// callers rely on, a wake-up descriptor is readable exactly while signalled, and the file
// helpers report failures as errno values.
#include "platform/FileIo.h"
#include "platform/SystemCalls.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

using namespace nookbox;

namespace {

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

bool closeOnExec(int fd)
{
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

bool nonBlocking(int fd)
{
    return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

}  // namespace

TEST(SystemCallsTest, BuildUsesTheVariantItWasConfiguredFor)
{
    EXPECT_EQ(sys::portableFallbacks(), bool(NOOKBOX_PORTABLE_BUILD));
}

TEST(SystemCallsTest, DescriptorsCarryTheirFlags)
{
    int fds[2];
    ASSERT_EQ(sys::openPipe(fds), 0);
    const UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    for (int fd : fds) {
        EXPECT_TRUE(closeOnExec(fd));
        EXPECT_TRUE(nonBlocking(fd));
    }

    const UniqueFd listener(sys::openStreamSocket(AF_INET));
    ASSERT_TRUE(listener.valid());
    EXPECT_TRUE(closeOnExec(listener.get()));
    EXPECT_TRUE(nonBlocking(listener.get()));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&addr), &len), 0);

    // Nothing waiting: the non-blocking listener says so instead of blocking.
    EXPECT_EQ(sys::acceptConnection(listener.get()), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);

    const UniqueFd client(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    pollfd p{listener.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    const UniqueFd accepted(sys::acceptConnection(listener.get()));
    ASSERT_TRUE(accepted.valid());
    EXPECT_TRUE(closeOnExec(accepted.get()));
    // The connection's owner chooses its own mode; it must not inherit the listener's.
    EXPECT_FALSE(nonBlocking(accepted.get()));

    const UniqueFd local(sys::openStreamSocket(AF_UNIX));
    ASSERT_TRUE(local.valid());
    EXPECT_TRUE(nonBlocking(local.get()));
}

TEST(SystemCallsTest, WakeUpIsReadableExactlyWhileSignalled)
{
    sys::WakeUpFd wake;
    EXPECT_FALSE(readable(wake.readFd()));
    wake.signal();
    EXPECT_TRUE(readable(wake.readFd()));
    wake.drain();
    EXPECT_FALSE(readable(wake.readFd()));

    // Many signals from other threads before the loop looks: one drain clears them all.
    std::thread other([&] {
        for (int i = 0; i < 10000; ++i)
            wake.signal();
    });
    other.join();
    EXPECT_TRUE(readable(wake.readFd()));
    wake.drain();
    EXPECT_FALSE(readable(wake.readFd()));
}

TEST(SystemCallsTest, FileHelpersReportErrno)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray folder = QFile::encodeName(dir.path());
    EXPECT_EQ(fileio::syncDirectory(folder.constData()), 0);
    EXPECT_EQ(fileio::syncDirectory((folder + "/missing").constData()), ENOENT);
    EXPECT_EQ(fileio::openDirectory((folder + "/missing").constData()), -1);
    EXPECT_FALSE(fileio::errnoText(ENOENT).empty());
    EXPECT_NE(fileio::errnoText(ENOENT), fileio::errnoText(EACCES));

    // A write larger than a pipe holds arrives whole; a closed reader is an error with errno.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    const std::string data(1 << 20, 'x');
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(readEnd.get(), buf, sizeof buf)) > 0)
            got.append(buf, std::size_t(n));
    });
    EXPECT_TRUE(fileio::writeAll(writeEnd.get(), data.data(), data.size()));
    writeEnd.reset();
    reader.join();
    EXPECT_EQ(got, data);

    ASSERT_EQ(::pipe(fds), 0);
    // As the node itself runs: a write to a closed peer fails instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    UniqueFd r2(fds[0]);
    const UniqueFd w2(fds[1]);
    r2.reset();
    EXPECT_FALSE(fileio::writeAll(w2.get(), "x", 1));
    EXPECT_EQ(errno, EPIPE);

    const UniqueFd file(::open((folder + "/f").constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.valid());
    ASSERT_TRUE(fileio::writeAll(file.get(), "abc", 3));
    EXPECT_EQ(fileio::syncFd(file.get(), fileio::Sync::data), 0);
    EXPECT_EQ(fileio::syncFd(file.get()), 0);
    EXPECT_EQ(fileio::syncFd(-1), EBADF);
}
