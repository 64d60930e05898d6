#include "storage/Sqlite.h"

#include <QByteArray>

#include <sqlite3.h>

#include <cerrno>

namespace nookbox {

namespace {

// A write that found the disk full is a StorageFullError, whatever SQLite was doing: its
// statement or transaction is undone, and the request that made it is answered 507.
bool isFull(sqlite3 *db, int rc)
{
    const int primary = rc & 0xff;
    if (primary == SQLITE_FULL)
        return true;
    const int err = db ? sqlite3_system_errno(db) : 0;
    return primary == SQLITE_IOERR && (err == ENOSPC || err == EDQUOT);
}

[[noreturn]] void fail(sqlite3 *db, int rc, const std::string &message)
{
    if (isFull(db, rc))
        throw StorageFullError(message);
    throw SqliteError(message);
}

}  // namespace

SqliteStatement::~SqliteStatement()
{
    sqlite3_reset(_s);
    sqlite3_clear_bindings(_s);
}

SqliteStatement &SqliteStatement::bind(std::int64_t v)
{
    check(sqlite3_bind_int64(_s, ++_idx, v));
    return *this;
}

SqliteStatement &SqliteStatement::bind(const std::string &v)
{
    check(sqlite3_bind_text(_s, ++_idx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
}

SqliteStatement &SqliteStatement::bind(const std::optional<std::string> &v)
{
    if (!v) {
        check(sqlite3_bind_null(_s, ++_idx));
        return *this;
    }
    return bind(*v);
}

bool SqliteStatement::step()
{
    const int rc = sqlite3_step(_s);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    fail(_db, rc, std::string("sqlite: ") + sqlite3_errmsg(_db));
}

void SqliteStatement::run()
{
    while (step()) {
    }
}

bool SqliteStatement::isNull(int col) const
{
    return sqlite3_column_type(_s, col) == SQLITE_NULL;
}

std::int64_t SqliteStatement::integer(int col) const
{
    if (sqlite3_column_type(_s, col) != SQLITE_INTEGER)
        throw SqliteError(std::string("sqlite: column ") + sqlite3_column_name(_s, col) + " is not an integer");
    return sqlite3_column_int64(_s, col);
}

std::string SqliteStatement::text(int col) const
{
    if (sqlite3_column_type(_s, col) != SQLITE_TEXT)
        throw SqliteError(std::string("sqlite: column ") + sqlite3_column_name(_s, col) + " is not text");
    const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(_s, col));
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(_s, col)));
}

std::optional<std::string> SqliteStatement::optText(int col) const
{
    if (isNull(col))
        return std::nullopt;
    return text(col);
}

void SqliteStatement::check(int rc)
{
    if (rc != SQLITE_OK)
        fail(_db, rc, std::string("sqlite: ") + sqlite3_errmsg(_db));
}

SqliteConnection::~SqliteConnection()
{
    try {
        close();
    } catch (...) {
    }
}

void SqliteConnection::open(const QString &path)
{
    const QByteArray nativePath = path.toUtf8();
    sqlite3 *db = nullptr;
    const int rc = sqlite3_open_v2(nativePath.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    _db = db;
    if (rc != SQLITE_OK) {
        const std::string msg = std::string("sqlite: cannot open ") + nativePath.toStdString() + ": "
            + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        throw SqliteError(msg);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    // The node is the only user of its database: holding the file lock for the whole session
    // spares the lock and unlock system calls of every statement (several per request), and
    // keeps a second node off the same folder. Set before WAL, so that the log index lives in
    // memory instead of a shared-memory file.
    exec("PRAGMA locking_mode=EXCLUSIVE;");
    exec("PRAGMA journal_mode=WAL;");
    // WAL with synchronous=NORMAL keeps the file consistent across a crash or power cut; a power
    // cut may lose the last transactions not yet checkpointed, never corrupt the database.
    exec("PRAGMA synchronous=NORMAL;");
}

void SqliteConnection::close()
{
    for (auto &[sql, s] : _cache)
        sqlite3_finalize(s);
    _cache.clear();
    if (_db) {
        const int rc = sqlite3_close(_db);
        _db = nullptr;
        if (rc != SQLITE_OK)
            throw SqliteError("sqlite: close failed");
    }
}

void SqliteConnection::exec(const char *sql)
{
    if (!_db)
        throw SqliteError("sqlite: database is closed");
    char *err = nullptr;
    const int rc = sqlite3_exec(_db, sql, nullptr, nullptr, &err);
    if (rc == SQLITE_OK)
        return;
    const std::string msg = std::string("sqlite: ") + (err ? err : sqlite3_errmsg(_db));
    sqlite3_free(err);
    fail(_db, rc, msg);
}

std::optional<std::string> SqliteConnection::tryExec(const char *sql)
{
    if (!_db)
        return std::string("database is closed");
    char *err = nullptr;
    if (sqlite3_exec(_db, sql, nullptr, nullptr, &err) == SQLITE_OK)
        return std::nullopt;
    std::string msg = err ? err : sqlite3_errmsg(_db);
    sqlite3_free(err);
    return msg;
}

void SqliteConnection::checkpoint()
{
    if (!_db)
        throw SqliteError("sqlite: database is closed");
    // The C call, not the pragma: the pragma reports only a busy log, and drops other failures.
    const int rc = sqlite3_wal_checkpoint_v2(_db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (rc != SQLITE_OK)
        fail(_db, rc, std::string("sqlite: checkpoint failed: ") + sqlite3_errmsg(_db));
}

SqliteStatement SqliteConnection::statement(const char *sql)
{
    if (!_db)
        throw SqliteError("sqlite: database is closed");
    auto it = _cache.find(sql);
    if (it == _cache.end()) {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v3(_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
            throw SqliteError(std::string("sqlite: ") + sqlite3_errmsg(_db));
        it = _cache.emplace(sql, s).first;
    }
    return SqliteStatement(_db, it->second);
}

int SqliteConnection::changes() const
{
    return sqlite3_changes(_db);
}

std::int64_t SqliteConnection::lastInsertRowid() const
{
    return sqlite3_last_insert_rowid(_db);
}

bool SqliteConnection::inTransaction() const
{
    return _db && !sqlite3_get_autocommit(_db);
}

}  // namespace nookbox
