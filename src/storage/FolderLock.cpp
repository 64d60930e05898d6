/*
 * Opens the folder's lock file and takes a non-blocking flock on it, which lasts as long as the
 * descriptor stays open. The kernel drops it when the process ends, so a file left by a crash
 * blocks nobody. The process id inside serves the error message only and decides nothing.
 */
#include "storage/FolderLock.h"

#include "models/Errors.h"
#include "platform/FileIo.h"
#include "storage/NodeFolder.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace nookbox {

FolderLock::FolderLock(const QString &folder)
{
    const QString path = NodeFolder(folder).lockFile();
    const QByteArray native = QFile::encodeName(path);
    _fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (_fd < 0)
        throw HvnError(failureKindOfErrno(errno),
                       "cannot open the lock file " + path.toStdString() + ": " + fileio::errnoText(errno));
    if (::flock(_fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, since pread and close can overwrite errno.
        const int err = errno;
        char buf[32] = {};
        const ssize_t n = ::pread(_fd, buf, sizeof buf - 1, 0);
        ::close(_fd);
        _fd = -1;
        if (err == EWOULDBLOCK) {
            std::string pid(buf, n > 0 ? std::size_t(n) : 0);
            // Keeps the leading digits: 4711 and a newline give 4711.
            pid = pid.substr(0, pid.find_first_not_of("0123456789"));
            throw HvnError(FailureKind::folderInUse, "another nookbox is already serving " + folder.toStdString() + " (pid "
                           + (pid.empty() ? std::string("unknown") : pid) + ")");
        }
        throw HvnError(failureKindOfErrno(err), "cannot lock " + path.toStdString() + ": " + fileio::errnoText(err));
    }
    const std::string pid = std::to_string(::getpid());
    // Emptied before writing: 99 written over 12345 would otherwise read 99345.
    if (::ftruncate(_fd, 0) == 0)
        [[maybe_unused]] auto written = ::pwrite(_fd, pid.data(), pid.size(), 0);
}

FolderLock::~FolderLock()
{
    if (_fd >= 0)
        ::close(_fd);  // releases the lock
}

}  // namespace nookbox
