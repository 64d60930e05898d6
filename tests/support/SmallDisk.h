#pragma once
// Filling the small disk of tests/support/with-tmpfs: its free space, and a file of the test's
// own grown until little is left.

#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace nookbox::test {

inline constexpr std::int64_t kMiB = 1024 * 1024;

inline std::int64_t freeBytes(const QString &path)
{
    struct statvfs st {};
    if (::statvfs(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return std::int64_t(st.f_bavail) * std::int64_t(st.f_frsize);
}

// Writes a file of its own until the disk has at most `leave` bytes free (0: until it is full).
inline void fillDisk(const QString &file, std::int64_t leave)
{
    const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(kMiB, 'f');
    for (int i = 0; i < 100000; ++i) {
        const std::int64_t room = freeBytes(file) - leave;
        if (room <= 0)
            break;
        const auto n = std::size_t(std::clamp<std::int64_t>(room, 4096, kMiB));
        if (::write(fd, block.data(), n) < 0) {
            EXPECT_EQ(errno, ENOSPC);
            break;
        }
    }
    ::close(fd);
    EXPECT_LE(freeBytes(file), leave + 4096);
}

}  // namespace nookbox::test
