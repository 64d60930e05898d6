// The portable variants of the calls in SystemCalls.h: plain POSIX, with the descriptor flags
// set by fcntl right after creation (no other thread of ours starts programs, so nothing can
// inherit a descriptor in between).
#include "platform/SystemCalls.h"

#include "models/Errors.h"
#include "platform/FileIo.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace nookbox::sys {

namespace {

bool addFlags(int fd, bool nonBlocking)
{
    const int fdFlags = ::fcntl(fd, F_GETFD);
    if (fdFlags < 0 || ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) != 0)
        return false;
    if (nonBlocking) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
            return false;
    }
    return true;
}

// Where MSG_NOSIGNAL is missing, the socket itself must not raise SIGPIPE.
void noSigPipe(int fd)
{
#ifdef SO_NOSIGPIPE
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#else
    (void)fd;
#endif
}

int closeKeepingErrno(int fd)
{
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
}

// Both ends of a new pipe or socket pair made close-on-exec and non-blocking; on failure both are
// closed. 0, or -1 with errno.
int addFlagsToBoth(int fds[2])
{
    if (addFlags(fds[0], true) && addFlags(fds[1], true))
        return 0;
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    errno = err;
    return -1;
}

}  // namespace

int openStreamSocket(int family)
{
    const int fd = ::socket(family, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    if (!addFlags(fd, true))
        return closeKeepingErrno(fd);
    noSigPipe(fd);
    return fd;
}

std::int64_t sendSome(int socketFd, const void *data, std::size_t length)
{
    // The socket was made with SO_NOSIGPIPE where MSG_NOSIGNAL is missing.
#ifdef MSG_NOSIGNAL
    return ::send(socketFd, data, length, MSG_NOSIGNAL);
#else
    return ::send(socketFd, data, length, 0);
#endif
}

std::int64_t receiveSome(int socketFd, void *into, std::size_t capacity)
{
    ssize_t n;
    do {
        n = ::recv(socketFd, into, capacity, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

int acceptConnection(int listenFd)
{
    const int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd < 0)
        return -1;
    // Some systems pass the listening socket's O_NONBLOCK on to the accepted one.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || !addFlags(fd, false))
        return closeKeepingErrno(fd);
    noSigPipe(fd);
    return fd;
}

int openPipe(int fds[2])
{
    if (::pipe(fds) != 0)
        return -1;
    return addFlagsToBoth(fds);
}

int openSocketPair(int fds[2])
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0 || addFlagsToBoth(fds) != 0)
        return -1;
    noSigPipe(fds[0]);
    noSigPipe(fds[1]);
    return 0;
}

void startWriteBack(int, std::int64_t, std::int64_t)
{
}

// The zero-copy calls differ in signature and meaning between systems: here files are read
// and written instead.
bool canSendFile()
{
    return false;
}

std::int64_t sendFile(int, int, std::int64_t &, std::int64_t)
{
    errno = ENOSYS;
    return -1;
}

void releaseFreeMemory()
{
}

void adviseLargeBuffer(void *, std::size_t)
{
}

// Without a way to ask the system: argv0 when it names a path, else the first match on PATH,
// as the shell found it.
std::string executablePath(const char *argv0)
{
    if (!argv0 || !*argv0)
        return {};
    const auto resolved = [](const std::string &candidate) -> std::string {
        char path[PATH_MAX];
        if (::access(candidate.c_str(), X_OK) != 0 || !::realpath(candidate.c_str(), path))
            return {};
        return path;
    };
    if (std::strchr(argv0, '/'))
        return resolved(argv0);
    const char *searchPath = std::getenv("PATH");
    std::string dirs = searchPath ? searchPath : "";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, end - start);
        if (auto found = resolved((dir.empty() ? std::string(".") : dir) + "/" + argv0); !found.empty())
            return found;
        start = end + 1;
    }
    return {};
}

bool portableFallbacks()
{
    return true;
}

WakeUpFd::WakeUpFd()
{
    int fds[2];
    if (openPipe(fds) != 0)
        throw HvnError("cannot create a wake-up pipe: " + fileio::errnoText(errno));
    _readFd = fds[0];
    _writeFd = fds[1];
}

WakeUpFd::~WakeUpFd()
{
    ::close(_readFd);
    ::close(_writeFd);
}

void WakeUpFd::signal()
{
    // A full pipe is already signalled.
    const char one = 1;
    while (::write(_writeFd, &one, 1) < 0 && errno == EINTR) {
    }
}

void WakeUpFd::drain()
{
    char buf[256];
    for (;;) {
        const ssize_t n = ::read(_readFd, buf, sizeof buf);
        if (n == ssize_t(sizeof buf) || (n < 0 && errno == EINTR))
            continue;
        return;
    }
}

}  // namespace nookbox::sys
