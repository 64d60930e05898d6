/*
 * Judges from a fresh statvfs whether an upload fits, and maintains a file of real blocks that can
 * be handed back when the disk is full. Nothing is cached, so each check sees the disk as it is at
 * that moment. Unknown figures let an upload through but stop the reserve file from being created.
 */
#include "storage/StorageSpace.h"

#include "platform/FileIo.h"
#include "storage/NodeFolder.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace nookbox {

StorageSpace::StorageSpace(QString storageFolder, std::optional<std::int64_t> uploadReserve)
    : _folder(std::move(storageFolder))
    , _uploadReserve(uploadReserve)
{
}

std::optional<StorageSpace::Figures> StorageSpace::figures() const
{
    struct statvfs st {};
    if (::statvfs(QFile::encodeName(_folder).constData(), &st) != 0)
        return std::nullopt;
    // Some file systems (several FUSE ones) report no size at all: their room is unknown, not
    // zero, and only a write can tell that the disk is full.
    if (st.f_blocks == 0)
        return std::nullopt;
    // Block counts are in f_frsize units; f_bsize stands in when that is zero.
    const auto unit = std::int64_t(st.f_frsize ? st.f_frsize : st.f_bsize);
    return Figures{std::int64_t(st.f_bavail) * unit, std::int64_t(st.f_blocks) * unit};
}

std::int64_t StorageSpace::defaultUploadReserve(std::int64_t totalBytes)
{
    // Dividing first keeps the product from overflowing. A 10 GiB disk yields about 102 MiB, so
    // the 256 MiB floor applies; 100 GiB yields 1 GiB.
    return std::max(kMinUploadReserve, totalBytes / 100 * kUploadReservePercent);
}

std::int64_t StorageSpace::uploadReserve(const Figures &figures) const
{
    // A configured value replaces the default even when smaller; a negative one counts as zero.
    return _uploadReserve ? std::max<std::int64_t>(*_uploadReserve, 0) : defaultUploadReserve(figures.totalBytes);
}

bool StorageSpace::hasRoomFor(std::int64_t length) const
{
    const auto now = figures();
    if (!now)
        return true;
    return now->freeBytes - length >= uploadReserve(*now);
}

QString StorageSpace::reserveFilePath() const
{
    return NodeFolder(_folder).spaceReserve();
}

bool StorageSpace::hasReserveFile() const
{
    struct stat st {};
    // A shorter file, as an interrupted write leaves, counts as missing, so keepReserveFile
    // rewrites it.
    return ::stat(QFile::encodeName(reserveFilePath()).constData(), &st) == 0 && S_ISREG(st.st_mode)
        && st.st_size >= kReserveFileSize;
}

bool StorageSpace::keepReserveFile()
{
    if (hasReserveFile())
        return true;
    const auto now = figures();
    if (!now || now->freeBytes < 2 * kReserveFileSize)
        return false;
    // Written, not only sized: a sparse file would hold no room at all.
    const QByteArray path = QFile::encodeName(reserveFilePath());
    UniqueFd fd(::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid())
        return false;
    const std::vector<char> zeros(1024 * 1024, '\0');
    bool ok = true;
    for (std::int64_t left = kReserveFileSize; left > 0 && ok; left -= std::int64_t(zeros.size()))
        ok = fileio::writeAll(fd.get(), zeros.data(), zeros.size());
    // With delayed allocation, a lack of space may show only at this flush.
    ok = ok && fileio::syncFd(fd.get(), fileio::Sync::data) == 0;
    fd.reset();
    if (!ok) {
        ::unlink(path.constData());
        return false;
    }
    return true;
}

bool StorageSpace::releaseReserveFile()
{
    // False when no file was there, which makes withRoom rethrow instead of retrying.
    return ::unlink(QFile::encodeName(reserveFilePath()).constData()) == 0;
}

}  // namespace nookbox
