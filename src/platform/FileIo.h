#pragma once
// File descriptors and the durable-write primitives every store uses: an owned descriptor,
// write-all, flushing a file or a folder to stable storage, and errno as text. Plain POSIX
// with the per-OS differences kept here (macOS needs F_FULLFSYNC to reach the disk).

#include <cstddef>
#include <string>

#include <sys/types.h>

#include <unistd.h>

namespace nookbox {

// An owned POSIX file descriptor, closed when it goes out of scope.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : _fd(fd)
    {
    }
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept
        : _fd(other.release())
    {
    }
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    int get() const { return _fd; }
    bool valid() const { return _fd >= 0; }
    void reset(int fd = -1)
    {
        if (_fd >= 0)
            ::close(_fd);
        _fd = fd;
    }
    // Gives the descriptor up without closing it.
    int release()
    {
        const int fd = _fd;
        _fd = -1;
        return fd;
    }

private:
    int _fd = -1;
};

namespace fileio {

// Writes all of data, retrying after EINTR and short writes. False with errno set on failure.
bool writeAll(int fd, const void *data, std::size_t length);

enum class Sync {
    // The file's data and what is needed to read it back (fdatasync where there is one).
    data,
    // Data and all metadata.
    full,
};

// Flushes fd to stable storage: 0, or the errno of the failure. A file system that cannot
// flush at all (EINVAL, ENOTSUP) gives no durability to wait for, so that is not a failure.
int syncFd(int fd, Sync what = Sync::full);

// Makes the entries of a folder (creations, renames, deletions) durable: 0 or an errno.
int syncDirectory(const char *path);

// Makes path with its missing ancestors (each new one with mode) and puts their entries on disk:
// the parent of path and of each folder made is flushed, so that neither the folder nor what is
// put into it later vanishes at a power cut. 0 or an errno.
int makeFoldersDurably(const std::string &path, mode_t mode);

// Opens a folder for reading (O_DIRECTORY, close-on-exec): the descriptor or -1 with errno.
int openDirectory(const char *path);

// Whether an errno value means the file system is out of room (ENOSPC, EDQUOT).
bool isNoSpace(int err);

// Puts data at path so that nobody but the owner can ever read it and nobody ever sees it
// half-written: a temporary file beside it (created with mode 0600), written, flushed, renamed
// into place, then the folder flushed. 0 on success; otherwise the errno of the failure with
// step naming what failed ("create", "write", "flush", "rename"), and no temporary file left.
int replacePrivately(const std::string &path, const void *data, std::size_t length, const char **step);

// The two halves of replacePrivately, for a caller whose crash recovery needs the temporary file
// under a name of its own. writePrivately creates path afresh with mode 0600 (a stale file of that
// name is removed first), writes data and flushes it; a partial file is removed on failure.
// renameDurably renames from over to and flushes the folder of to. 0 or the errno, with step set
// as for replacePrivately.
int writePrivately(const std::string &path, const void *data, std::size_t length, const char **step);
int renameDurably(const std::string &from, const std::string &to, const char **step);

// A small file read whole, as one names on a command line (a passphrase, a key backup).
struct SmallFile {
    enum class Failure {
        none,
        open,        // err says why (no such file, no permission)
        notRegular,  // kind names what it is instead: a FIFO, a device, a folder, a socket
        tooLarge,    // more than maxBytes
        read,        // err says why
    };
    Failure failure = Failure::none;
    int err = 0;
    const char *kind = "";
    std::string data;

    // For open, read and notRegular: "cannot read WHAT: No such file or directory", "WHAT is a
    // FIFO, not a regular file".
    std::string failureText(const std::string &what) const;
};
// Reads the regular file at path (links followed) if it holds at most maxBytes (the caller wipes
// data when it is secret). Anything else is
// refused before a byte is read: a FIFO or a device could keep a reader waiting forever, so its
// type is checked before it is opened and again on the descriptor, which is opened without
// blocking.
SmallFile readSmallRegularFile(const std::string &path, std::size_t maxBytes);

// strerror for an errno value, thread-safe.
std::string errnoText(int err);

// The files below a folder, however deep (links not followed); 0 when there is no such folder.
std::int64_t countFilesBelow(const std::string &folder);

}  // namespace fileio
}  // namespace nookbox
