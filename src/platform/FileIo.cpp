#include "platform/FileIo.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>

namespace nookbox::fileio {

// One write may take only part of the data: of 10 bytes with 4 taken, p moves on by 4 and the loop
// tries the other 6. A length of 0 succeeds without a call.
bool writeAll(int fd, const void *data, std::size_t length)
{
    const char *p = static_cast<const char *>(data);
    while (length > 0) {
        const ssize_t n = ::write(fd, p, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        length -= std::size_t(n);
    }
    return true;
}

int syncFd(int fd, Sync what)
{
#ifdef __APPLE__
    // fsync alone leaves the data in the drive's cache on this platform.
    (void)what;
    int rc;
    do {
        rc = ::fcntl(fd, F_FULLFSYNC);
        // An interrupted full flush is tried again as it is; other failures fall back to fsync,
        // whose result then decides.
        if (rc == -1 && errno != EINTR)
            rc = ::fsync(fd);
    } while (rc == -1 && errno == EINTR);
#elif defined(_POSIX_SYNCHRONIZED_IO) && _POSIX_SYNCHRONIZED_IO > 0
    int rc;
    do
        rc = what == Sync::data ? ::fdatasync(fd) : ::fsync(fd);
    while (rc == -1 && errno == EINTR);
#else
    (void)what;
    int rc;
    do
        rc = ::fsync(fd);
    while (rc == -1 && errno == EINTR);
#endif
    if (rc == 0 || errno == EINVAL || errno == ENOTSUP)
        return 0;
    return errno;
}

int openDirectory(const char *path)
{
    return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int syncDirectory(const char *path)
{
    UniqueFd fd(openDirectory(path));
    if (!fd.valid())
        return errno;
    return syncFd(fd.get(), Sync::full);
}

namespace {

// Works on the text alone: "a/b" gives "a", "/x" gives "/" and a bare "x" gives ".", so the result
// can be opened as a folder.
std::string folderOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

int makeFoldersDurably(const std::string &path, mode_t mode)
{
    std::vector<std::string> chain;  // path and its ancestors up to the first that exists, deepest first
    for (std::string folder = path;; folder = folderOf(folder)) {
        chain.push_back(folder);
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0 || folder == "/" || folder == "." || folderOf(folder) == folder)
            break;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST)
            return errno;
    }
    // Each folder of the chain has its entry in its parent; the one that existed gets the flush too
    // (a folder made just before by someone else).
    for (const std::string &folder : chain) {
        const int err = syncDirectory(folderOf(folder).c_str());
        // The parent of the first folder that existed may be one this user can pass through but
        // not read: it cannot be flushed by this user, and that is no failure of the caller's.
        if (err && !((err == EACCES || err == EPERM) && &folder == &chain.back()))
            return err;
    }
    return 0;
}

bool isNoSpace(int err)
{
    return err == ENOSPC || err == EDQUOT;
}

std::string errnoText(int err)
{
    char buf[256];
    buf[0] = '\0';
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    // The GNU variant may return a static string instead of filling buf.
    return ::strerror_r(err, buf, sizeof buf);
#else
    if (::strerror_r(err, buf, sizeof buf) != 0)
        return "error " + std::to_string(err);
    return buf;
#endif
}

namespace {


// Pins mode 0600 on a fresh file, writes data and flushes it; 0 or the errno with step set.
int fillPrivately(int fd, const void *data, std::size_t length, const char **step)
{
    // The file was created with 0600 already; fchmod pins it whatever the umask did.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        *step = "create";
        return errno;
    }
    if (!writeAll(fd, data, length)) {
        *step = "write";
        return errno;
    }
    if (const int err = syncFd(fd)) {
        *step = "flush";
        return err;
    }
    return 0;
}

}  // namespace

int writePrivately(const std::string &path, const void *data, std::size_t length, const char **step)
{
    // Removing first lets O_EXCL guarantee the fresh file's mode, whatever a stale one had.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        *step = "create";
        return errno;
    }
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!fd.valid()) {
        *step = "create";
        return errno;
    }
    int err = fillPrivately(fd.get(), data, length, step);
    // close can still report a write that failed late, so its result counts. release() gives the
    // descriptor up first, or the destructor of fd would close the same number a second time.
    if (!err && ::close(fd.release()) != 0) {
        *step = "write";
        err = errno;
    }
    if (err)
        ::unlink(path.c_str());
    return err;
}

int renameDurably(const std::string &from, const std::string &to, const char **step)
{
    if (::rename(from.c_str(), to.c_str()) != 0) {
        *step = "rename";
        return errno;
    }
    if (const int err = syncDirectory(folderOf(to).c_str())) {
        *step = "flush";
        return err;
    }
    return 0;
}

int replacePrivately(const std::string &path, const void *data, std::size_t length, const char **step)
{
    // The temporary file sits in the same folder as path because rename cannot cross file systems.
    // mkostemp replaces the X's in tmpl itself, so tmpl afterwards holds the real name for the
    // rename and the unlink.
    std::string tmpl = path + ".XXXXXX";
    UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (!fd.valid()) {
        *step = "create";
        return errno;
    }
    int err = fillPrivately(fd.get(), data, length, step);
    if (!err && ::close(fd.release()) != 0) {
        *step = "write";
        err = errno;
    }
    if (!err && ::rename(tmpl.c_str(), path.c_str()) != 0) {
        *step = "rename";
        err = errno;
    }
    if (err) {
        ::unlink(tmpl.c_str());
        return err;
    }
    // By now path already holds the new data; an error from here means only that the rename may
    // not survive a crash.
    if (const int syncErr = syncDirectory(folderOf(path).c_str())) {
        *step = "flush";
        return syncErr;
    }
    return 0;
}

namespace {

const char *kindOf(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISSOCK(mode))
        return "a socket";
    return "a special file";
}

}  // namespace

std::string SmallFile::failureText(const std::string &what) const
{
    if (failure == Failure::notRegular)
        return what + " is " + kind + ", not a regular file";
    if (failure == Failure::tooLarge)
        return what + " is too large";
    return "cannot read " + what + ": " + errnoText(err);
}

SmallFile readSmallRegularFile(const std::string &path, std::size_t maxBytes)
{
    SmallFile out;
    const auto failed = [&out](SmallFile::Failure failure, int err) {
        out.failure = failure;
        out.err = err;
        return out;
    };
    const auto notRegular = [&out](mode_t mode) {
        out.failure = SmallFile::Failure::notRegular;
        out.kind = kindOf(mode);
        return out;
    };
    // Looked at before it is opened (opening a device can do something), and again once opened:
    // the entry may have been swapped for a FIFO since. O_NONBLOCK keeps the open from waiting for
    // a writer.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return failed(SmallFile::Failure::open, errno);
    if (!S_ISREG(st.st_mode))
        return notRegular(st.st_mode);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid())
        return failed(SmallFile::Failure::open, errno);
    if (::fstat(fd.get(), &st) != 0)
        return failed(SmallFile::Failure::read, errno);
    if (!S_ISREG(st.st_mode))
        return notRegular(st.st_mode);
    // One byte past the limit tells a file that is too large, whatever its size said.
    std::string data(maxBytes + 1, '\0');
    std::size_t got = 0;
    // What was read may be secret (a passphrase); on a failure it goes no further.
    const auto wipeRead = [&] {
        volatile char *p = data.data();
        for (std::size_t i = 0; i < got; ++i)
            p[i] = 0;
    };
    while (got < data.size()) {
        const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            out.failure = SmallFile::Failure::read;
            out.err = errno;
            wipeRead();
            return out;
        }
        if (n == 0)
            break;
        got += std::size_t(n);
    }
    if (got > maxBytes) {
        wipeRead();
        out.failure = SmallFile::Failure::tooLarge;
        return out;
    }
    data.resize(got);
    out.data = std::move(data);
    return out;
}

std::int64_t countFilesBelow(const std::string &folder)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    std::int64_t n = 0;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    // A folder that cannot be opened sets ec and the count stays 0; an error further down ends the
    // walk with the count so far.
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code statError;  // an entry gone since it was listed is simply not counted
        if (it->symlink_status(statError).type() != fs::file_type::directory && !statError)
            ++n;
    }
    return n;
}

}  // namespace nookbox::fileio
