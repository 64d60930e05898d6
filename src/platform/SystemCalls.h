#pragma once
// The few OS calls that differ between Unix systems, each behind one portable function. The
// Linux variants (accept4, SOCK_NONBLOCK, eventfd, pipe2, sync_file_range, sendfile) are in
// linux/; the portable variants (plain POSIX plus fcntl, a pipe for wake-ups, no write-back hint,
// files sent by read and write) in posix/
// serve every other system, and the NOOKBOX_PORTABLE_FALLBACKS build option uses them on Linux
// too so that they are built and tested here.

#include <cstddef>
#include <cstdint>
#include <string>

namespace nookbox::sys {

// A stream socket of the family, non-blocking and close-on-exec: the descriptor or -1 (errno).
int openStreamSocket(int family);

// Sends what the stream socket takes now (one send call). Never raises SIGPIPE. The bytes
// sent, or -1 with errno (EAGAIN when the socket is full).
std::int64_t sendSome(int socketFd, const void *data, std::size_t length);

// Reads what the stream socket holds now, without waiting (one receive; an interrupted one is
// retried). The bytes read, 0 at the end of the stream, or -1 with errno (EAGAIN when nothing is
// there). The portable variant needs the socket non-blocking, as every socket here is.
std::int64_t receiveSome(int socketFd, void *into, std::size_t capacity);

// Accepts one pending connection on a non-blocking listening socket. The new descriptor is
// close-on-exec and blocking; -1 with errno (EAGAIN when none is waiting).
int acceptConnection(int listenFd);

// A pipe whose two ends are close-on-exec and non-blocking: 0, or -1 with errno.
int openPipe(int fds[2]);

// Two connected local stream sockets, both close-on-exec and non-blocking, neither raising
// SIGPIPE where the system has a socket option for it: 0, or -1 with errno.
int openSocketPair(int fds[2]);

// Asks the kernel to start writing a file range back to disk without waiting for it, so that a
// later flush has little left to do. A hint: does nothing where there is no such call.
void startWriteBack(int fd, std::int64_t offset, std::int64_t length);

// Sends up to count bytes of the file fileFd, from offset on, to the non-blocking stream socket
// socketFd inside the kernel, without copying them through the process, and moves offset past
// what was sent. Returns the bytes sent, 0 at the end of the file, or -1 with errno: EAGAIN when
// the socket is full; ENOSYS, EINVAL or EOPNOTSUPP when this file or system cannot, and the
// caller reads and writes instead. Never raises SIGPIPE. canSendFile() says whether the call
// exists here at all.
bool canSendFile();
std::int64_t sendFile(int socketFd, int fileFd, std::int64_t &offset, std::int64_t count);

// Asks the memory allocator to hand memory it holds free back to the system. A hint: does
// nothing where there is no such call.
void releaseFreeMemory();

// Asks for a large buffer about to be filled (a relayed message of tens of MiB) to be backed by
// huge pages where the system has them: filling fresh memory page by page costs a fault per
// 4 KiB, which inside some virtual machines is as slow as the copy itself. A hint: does nothing
// below 4 MiB or where there is no such call.
void adviseLargeBuffer(void *data, std::size_t length);

// The absolute path of the running program, symbolic links resolved; argv0 is what it was
// started as (used where the system cannot tell). Empty when it cannot be found.
std::string executablePath(const char *argv0);

// Whether this build uses the portable variants.
bool portableFallbacks();

// A counter another thread signals to wake an event loop: readable while signalled.
class WakeUpFd {
public:
    // Throws HvnError when the descriptors cannot be created.
    WakeUpFd();
    ~WakeUpFd();
    WakeUpFd(const WakeUpFd &) = delete;
    WakeUpFd &operator=(const WakeUpFd &) = delete;

    // The descriptor to watch for reading.
    int readFd() const { return _readFd; }
    // Makes readFd readable; safe from any thread.
    void signal();
    // Clears the signalled state; called on the watching thread.
    void drain();

private:
    int _readFd = -1;
    int _writeFd = -1;
};

}  // namespace nookbox::sys
