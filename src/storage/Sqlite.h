#pragma once
// A thin layer over the SQLite C API for the node's database: one connection with the node's
// session settings, its prepared statements cached for the connection's life, and statements
// bound and read with checked column types. Failures throw SqliteError with SQLite's message,
// or StorageFullError when the disk is full.

#include "models/Errors.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace nookbox {

class SqliteError : public HvnError {
public:
    using HvnError::HvnError;
};

// A prepared statement from a connection's cache, in use: reset and unbound when it goes out of
// scope, so that the next user starts from a clean statement.
class SqliteStatement {
public:
    SqliteStatement(sqlite3 *db, sqlite3_stmt *s)
        : _db(db)
        , _s(s)
    {
    }
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement &) = delete;
    SqliteStatement &operator=(const SqliteStatement &) = delete;

    // Binds the next parameter, left to right.
    SqliteStatement &bind(std::int64_t v);
    SqliteStatement &bind(const std::string &v);
    // NULL when empty.
    SqliteStatement &bind(const std::optional<std::string> &v);
    // True while a row is available.
    bool step();
    // Steps through to the end, for statements whose rows are not needed.
    void run();

    // Columns of the current row; a column of another type is an error, not a conversion.
    bool isNull(int col) const;
    std::int64_t integer(int col) const;
    std::string text(int col) const;
    // Empty for NULL.
    std::optional<std::string> optText(int col) const;

private:
    void check(int rc);
    sqlite3 *_db;
    sqlite3_stmt *_s;
    int _idx = 0;
};

class SqliteConnection {
public:
    SqliteConnection() = default;
    // Closes the connection, ignoring a failure (call close() to see one).
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection &) = delete;
    SqliteConnection &operator=(const SqliteConnection &) = delete;

    // Opens the file, creating it when missing, with the settings of a database the node holds
    // alone (exclusive lock, WAL journal). On failure the connection is left to close().
    void open(const QString &path);
    // Finalizes the cached statements and closes the connection; nothing when it is not open.
    void close();
    bool isOpen() const { return _db != nullptr; }
    // The raw connection, null when closed.
    sqlite3 *handle() const { return _db; }

    // Runs SQL text (one or more statements).
    void exec(const char *sql);
    // The same for a step whose failure the caller handles itself (rollbacks, a group commit):
    // SQLite's message on failure, nothing on success.
    std::optional<std::string> tryExec(const char *sql);
    // Copies the log into the database file and empties the log (its file shrinks to nothing).
    // StorageFullError when the database file cannot grow.
    void checkpoint();
    // A statement prepared on its first use and kept: sql must stay valid as long as the
    // connection, since the cache knows it by its address (the queries are constants).
    SqliteStatement statement(const char *sql);

    // Rows changed by the last INSERT, UPDATE or DELETE.
    int changes() const;
    // The rowid of the last row inserted on this connection.
    std::int64_t lastInsertRowid() const;
    // Whether a transaction is open (the connection is not in autocommit mode).
    bool inTransaction() const;

private:
    sqlite3 *_db = nullptr;
    std::unordered_map<const char *, sqlite3_stmt *> _cache;
};

}  // namespace nookbox
