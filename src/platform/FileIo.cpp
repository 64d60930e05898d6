#include "platform/FileIo.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace nookbox::fileio {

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

int replacePrivately(const std::string &path, const void *data, std::size_t length, const char **step)
{
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
    std::string tmpl = path + ".XXXXXX";
    const int raw = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (raw < 0) {
        *step = "create";
        return errno;
    }
    UniqueFd fd(raw);
    const auto failed = [&](const char *what, int err) {
        ::unlink(tmpl.c_str());
        *step = what;
        return err;
    };
    // mkostemp creates with 0600 already; fchmod pins it whatever the umask did.
    if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0)
        return failed("create", errno);
    if (!writeAll(fd.get(), data, length))
        return failed("write", errno);
    if (const int err = syncFd(fd.get()))
        return failed("flush", err);
    fd.reset();
    if (::rename(tmpl.c_str(), path.c_str()) != 0)
        return failed("rename", errno);
    if (const int err = syncDirectory(dir.c_str())) {
        *step = "flush";
        return err;
    }
    return 0;
}

}  // namespace nookbox::fileio
