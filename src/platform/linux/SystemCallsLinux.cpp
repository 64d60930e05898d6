// The Linux variants of the calls in SystemCalls.h.
#include "platform/SystemCalls.h"

#include "models/Errors.h"
#include "platform/FileIo.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <climits>
#include <malloc.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nookbox::sys {

int openStreamSocket(int family)
{
    return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

std::int64_t sendSome(int socketFd, const void *data, std::size_t length)
{
    return ::send(socketFd, data, length, MSG_NOSIGNAL);
}

// MSG_DONTWAIT makes just this call non-blocking, which matters for sockets from acceptConnection,
// since those are left blocking. 0 means the peer closed its end; -1 with EAGAIN means nothing has
// arrived yet.
std::int64_t receiveSome(int socketFd, void *into, std::size_t capacity)
{
    ssize_t n;
    do {
        n = ::recv(socketFd, into, capacity, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n;
}

int acceptConnection(int listenFd)
{
    return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

int openPipe(int fds[2])
{
    return ::pipe2(fds, O_CLOEXEC | O_NONBLOCK);
}

int openSocketPair(int fds[2])
{
    return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds);
}

// Starts writing the range's dirty pages and does not wait for them, so it promises nothing about
// durability. It is a hint, and its result is ignored.
void startWriteBack(int fd, std::int64_t offset, std::int64_t length)
{
    ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

bool canSendFile()
{
    return true;
}

// Reads from offset rather than from the descriptor's own position, which stays put. A partial
// send is normal: with offset 4096 and 16384 bytes sent, offset becomes 20480 and the caller goes
// on from there. On 0 or -1 it is unchanged.
std::int64_t sendFile(int socketFd, int fileFd, std::int64_t &offset, std::int64_t count)
{
    // sendfile has no MSG_NOSIGNAL: a peer that went away raises SIGPIPE at this thread. Block it
    // for the call and take a SIGPIPE the call raised before unblocking, so that a program that
    // did not ignore SIGPIPE is not ended by a client hanging up.
    sigset_t pipeOnly, previous;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    off_t at = off_t(offset);
    ssize_t sent;
    do {
        sent = ::sendfile(socketFd, fileFd, &at, std::size_t(count));
    } while (sent < 0 && errno == EINTR);
    // Saved now because the signal calls below may overwrite errno, and the caller needs the one
    // from sendfile.
    const int err = errno;
    // If the caller already had SIGPIPE blocked, a pending one may be its own, so it is left
    // alone.
    if (sent < 0 && err == EPIPE && !sigismember(&previous, SIGPIPE)) {
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE)) {
            // A zero timeout takes the pending signal without ever waiting for one.
            const timespec now{};
            while (sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (sent > 0)
        offset = std::int64_t(at);
    errno = err;
    return std::int64_t(sent);
}

void releaseFreeMemory()
{
    ::malloc_trim(0);
}

void adviseLargeBuffer(void *data, std::size_t length)
{
    constexpr std::uintptr_t kHuge = 2u << 20;
    if (length < 2 * kHuge)
        return;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    // Rounds the start up and the end down to 2 MiB boundaries, so that only whole huge pages
    // inside the buffer are advised. A 5 MiB buffer starting at 1 MiB gives first = 2 MiB and last
    // = 6 MiB.
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (begin + length) & ~(kHuge - 1);
    if (last > first)
        ::madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
}

std::string executablePath(const char *)
{
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
    // readlink neither terminates the text nor reports truncation; a completely filled buffer may
    // be a cut path, so it counts as failure and gives an empty string.
    if (n <= 0 || n == static_cast<ssize_t>(sizeof path))
        return {};
    return std::string(path, static_cast<std::size_t>(n));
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
    // An eventfd is read and written through one descriptor, which is why the destructor closes
    // only _readFd.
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

// One read returns the whole counter and resets it to 0, so three signals are cleared by a single
// drain. With nothing signalled the read fails with EAGAIN and the loop ends.
void WakeUpFd::drain()
{
    std::uint64_t count = 0;
    while (::read(_readFd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

}  // namespace nookbox::sys
