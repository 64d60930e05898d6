// The Linux variants of the calls in SystemCalls.h.
#include "platform/SystemCalls.h"

#include "models/Models.h"
#include "platform/FileIo.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nookbox::sys {

int openStreamSocket(int family)
{
    return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

int acceptConnection(int listenFd)
{
    return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

int openPipe(int fds[2])
{
    return ::pipe2(fds, O_CLOEXEC | O_NONBLOCK);
}

void startWriteBack(int fd, std::int64_t offset, std::int64_t length)
{
    ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

bool portableFallbacks()
{
    return false;
}

WakeUpFd::WakeUpFd()
{
    _readFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (_readFd < 0)
        throw HvnError("cannot create an event descriptor: " + fileio::errnoText(errno));
    _writeFd = _readFd;
}

WakeUpFd::~WakeUpFd()
{
    ::close(_readFd);
}

void WakeUpFd::signal()
{
    const std::uint64_t one = 1;
    while (::write(_writeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void WakeUpFd::drain()
{
    std::uint64_t count = 0;
    while (::read(_readFd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

}  // namespace nookbox::sys
