#pragma once
// Small helpers shared by the storage tests.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include "support/Await.h"
#include "storage/MetaDb.h"

#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <exception>
#include <optional>
#include <type_traits>

#include <sys/stat.h>
#include <utime.h>

namespace nookbox::test {

// Plain SQL on the database's own connection, for looking behind the API (the database holds
// its file lock while open, so a second connection could not read it).
class RawDb {
public:
    explicit RawDb(MetaDb &db)
        : _db(db.connection())
    {
        if (!_db)
            throw std::runtime_error("test: database is not open");
    }
    RawDb(const RawDb &) = delete;
    RawDb &operator=(const RawDb &) = delete;

    void exec(const std::string &sql)
    {
        char *err = nullptr;
        if (sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error("test: " + msg);
        }
    }
    // Every row, each column as text ("NULL" for null).
    std::vector<std::vector<std::string>> rows(const std::string &sql)
    {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(_db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("test: ") + sqlite3_errmsg(_db));
        std::vector<std::vector<std::string>> out;
        while (sqlite3_step(s) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(s); ++i) {
                const auto *t = sqlite3_column_text(s, i);
                row.emplace_back(t ? reinterpret_cast<const char *>(t) : "NULL");
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(s);
        return out;
    }
    std::int64_t integer(const std::string &sql) { return std::stoll(rows(sql).at(0).at(0)); }

private:
    sqlite3 *_db = nullptr;
};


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
