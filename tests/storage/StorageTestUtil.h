#pragma once
// Small helpers shared by the storage tests.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include "support/Await.h"

#include <exception>
#include <optional>
#include <type_traits>

#include <sys/stat.h>
#include <utime.h>

namespace nookbox::test {

inline void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        throw std::runtime_error("test: cannot write " + path.toStdString());
}

inline QByteArray readBytes(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("test: cannot read " + path.toStdString());
    return f.readAll();
}

inline void setMtime(const QString &path, qint64 unixSeconds)
{
    struct utimbuf t {};
    t.actime = static_cast<time_t>(unixSeconds);
    t.modtime = static_cast<time_t>(unixSeconds);
    if (::utime(QFile::encodeName(path).constData(), &t) != 0)
        throw std::runtime_error("test: cannot set time of " + path.toStdString());
}

inline qint64 mtimeNs(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        throw std::runtime_error("test: cannot stat " + path.toStdString());
    return qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

inline unsigned fileMode(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        throw std::runtime_error("test: cannot stat " + path.toStdString());
    return st.st_mode & 07777;
}

// Every entry of the folder, hidden ones included, sorted by name.
inline QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Bytes that pass for an SQLite database file: the 16-byte header, then filler.
inline QByteArray sqliteLike(char fill, int size = 4096)
{
    QByteArray b("SQLite format 3", 16);
    b.append(size - 16, fill);
    return b;
}

}  // namespace nookbox::test
