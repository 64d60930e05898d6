#include "storage/MetaDb.h"

#include "models/Config.h"
#include "models/Log.h"

#include "crypto/Crypto.h"
#include "platform/ErrnoResult.h"
#include "platform/Executor.h"
#include "platform/FileIo.h"
#include "storage/MetaDbCrypto.h"
#include "storage/MetaDbCryptoInternal.h"

#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <coroutine>
#include <exception>
#include <limits>
#include <mutex>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace nookbox {

namespace {

const char *const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS blobs ("
    " user_uuid TEXT NOT NULL,"
    " hash TEXT NOT NULL,"
    " size INTEGER NOT NULL,"
    " created_at INTEGER NOT NULL,"
    " last_access INTEGER NOT NULL,"
    " refcount INTEGER NOT NULL DEFAULT 1,"
    " state TEXT NOT NULL DEFAULT 'present',"
    " PRIMARY KEY (user_uuid, hash)"
    ");",
    "CREATE TABLE IF NOT EXISTS peers ("
    " user_uuid TEXT PRIMARY KEY,"
    " pubkey TEXT NOT NULL,"
    " name TEXT NOT NULL DEFAULT '',"
    " added_at INTEGER NOT NULL,"
    " quota_bytes INTEGER NOT NULL DEFAULT 0,"
    " revoked INTEGER NOT NULL DEFAULT 0,"
    " last_seen INTEGER,"
    " tls INTEGER NOT NULL DEFAULT 0"
    ");",
    "CREATE TABLE IF NOT EXISTS audit_log ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " ts INTEGER NOT NULL,"
    " op TEXT NOT NULL,"
    " user_uuid TEXT,"
    " hash TEXT,"
    " size INTEGER NOT NULL DEFAULT 0,"
    " result TEXT NOT NULL,"
    " detail TEXT NOT NULL DEFAULT '',"
    " times INTEGER NOT NULL DEFAULT 1"
    ");",
    "CREATE INDEX IF NOT EXISTS idx_audit_ts ON audit_log(ts DESC);",
    "CREATE INDEX IF NOT EXISTS idx_blobs_last_access ON blobs(last_access);",
    "CREATE INDEX IF NOT EXISTS idx_blobs_user ON blobs(user_uuid);",
    "CREATE INDEX IF NOT EXISTS idx_peers_pubkey ON peers(pubkey);",
    // Answers of signed changes and each resource's last change, inside the signature window.
    "CREATE TABLE IF NOT EXISTS request_answers ("
    " user_uuid TEXT NOT NULL,"
    " signature TEXT NOT NULL,"
    " expires_at INTEGER NOT NULL,"
    " status INTEGER NOT NULL,"
    " content_type TEXT NOT NULL,"
    " body TEXT NOT NULL,"
    " resource TEXT NOT NULL,"
    " after_change TEXT NOT NULL,"
    " PRIMARY KEY (user_uuid, signature)"
    ") WITHOUT ROWID;",
    "CREATE INDEX IF NOT EXISTS idx_request_answers_expiry ON request_answers(expires_at);",
    "CREATE INDEX IF NOT EXISTS idx_request_answers_user ON request_answers(user_uuid, expires_at);",
    "CREATE TABLE IF NOT EXISTS resource_changes ("
    " user_uuid TEXT NOT NULL,"
    " resource TEXT NOT NULL,"
    " signature TEXT NOT NULL,"
    " expires_at INTEGER NOT NULL,"
    " PRIMARY KEY (user_uuid, resource)"
    ") WITHOUT ROWID;",
    "CREATE INDEX IF NOT EXISTS idx_resource_changes_expiry ON resource_changes(expires_at);",
};

// What a table made by an earlier version lacks, step by step: step n brings a database from
// user_version n - 1 to n, and kSchema above is the newest shape (what a new database is made
// with). The steps from before the version was numbered come with a probe: a database at
// user_version 0 may have been made by any earlier build, and only the steps whose probe finds
// nothing are taken. Steps added later need no probe.
struct SchemaStep {
    const char *sql;
    const char *probe;  // a row when the step's change is already there; for user_version 0
};
const SchemaStep kSchemaSteps[] = {
    // Repeated occurrences of one row (attempts from a source that is shut out) are counted in
    // it; the rows of an earlier version count once.
    {"ALTER TABLE audit_log ADD COLUMN times INTEGER NOT NULL DEFAULT 1;",
     "SELECT 1 FROM pragma_table_info('audit_log') WHERE name = 'times';"},
    // The device's last request, for its page.
    {"ALTER TABLE peers ADD COLUMN last_seen INTEGER;",
     "SELECT 1 FROM pragma_table_info('peers') WHERE name = 'last_seen';"},
    // Whether the device has spoken TLS to the node (from then on its plain requests are refused).
    {"ALTER TABLE peers ADD COLUMN tls INTEGER NOT NULL DEFAULT 0;", nullptr},
};
constexpr int kSchemaVersion = int(std::size(kSchemaSteps));

// Figures kept beside the blob rows, so that usage and last access are read in O(log n)
// instead of summed over every row. blob_usage holds, per device, the bytes and count of its
// present blobs with a positive reference count; blob_access counts the device's rows per
// last-access second, so that its newest access is the last key of the device's range. Both are
// kept by triggers, in the same transaction as the row change whatever writes it (also an
// earlier version of the node, which knows nothing of them).
//
// A database made before the figures existed gets them in steps after the node listens
// (rebuildFiguresStep): blob_figures_rebuild then holds the first rowid not yet counted, and the
// triggers leave rows from there on to the rebuild, which counts each row as it is when reached.
const char *const kFiguresTables[] = {
    "CREATE TABLE IF NOT EXISTS blob_usage ("
    " user_uuid TEXT PRIMARY KEY,"
    " bytes INTEGER NOT NULL DEFAULT 0,"
    " files INTEGER NOT NULL DEFAULT 0"
    ");",
    "CREATE TABLE IF NOT EXISTS blob_access ("
    " user_uuid TEXT NOT NULL,"
    " last_access INTEGER NOT NULL,"
    " n INTEGER NOT NULL,"
    " PRIMARY KEY (user_uuid, last_access)"
    ") WITHOUT ROWID;",
    "CREATE TABLE IF NOT EXISTS blob_figures_rebuild (next_rowid INTEGER NOT NULL);",
};

#define NOOKBOX_COUNTED(r) "(" r ".refcount > 0 AND " r ".state = 'present')"
#define NOOKBOX_KEPT(r) r ".rowid < COALESCE((SELECT next_rowid FROM blob_figures_rebuild), 9223372036854775807)"
#define NOOKBOX_ADD_USAGE(r)                                                                               \
    "INSERT INTO blob_usage (user_uuid, bytes, files) VALUES (" r ".user_uuid, CASE WHEN " NOOKBOX_COUNTED(r) \
    " THEN " r ".size ELSE 0 END, CASE WHEN " NOOKBOX_COUNTED(r) " THEN 1 ELSE 0 END) "                      \
    "ON CONFLICT(user_uuid) DO UPDATE SET bytes = bytes + excluded.bytes, files = files + excluded.files;"
#define NOOKBOX_SUB_USAGE(r)                                                                  \
    "UPDATE blob_usage SET bytes = bytes - " r ".size, files = files - 1 WHERE user_uuid = " r \
    ".user_uuid AND " NOOKBOX_COUNTED(r) ";"
#define NOOKBOX_ADD_ACCESS(r)                                                                          \
    "INSERT INTO blob_access (user_uuid, last_access, n) VALUES (" r ".user_uuid, " r ".last_access, 1) " \
    "ON CONFLICT(user_uuid, last_access) DO UPDATE SET n = n + 1;"
#define NOOKBOX_SUB_ACCESS(r)                                                                          \
    "UPDATE blob_access SET n = n - 1 WHERE user_uuid = " r ".user_uuid AND last_access = " r            \
    ".last_access; DELETE FROM blob_access WHERE user_uuid = " r ".user_uuid AND last_access = " r       \
    ".last_access AND n <= 0;"

const char *const kFiguresTriggers[] = {
    "CREATE TRIGGER IF NOT EXISTS blobs_figures_insert AFTER INSERT ON blobs WHEN " NOOKBOX_KEPT("NEW")
    " BEGIN " NOOKBOX_ADD_USAGE("NEW") " " NOOKBOX_ADD_ACCESS("NEW") " END;",
    "CREATE TRIGGER IF NOT EXISTS blobs_figures_delete AFTER DELETE ON blobs WHEN " NOOKBOX_KEPT("OLD")
    " BEGIN " NOOKBOX_SUB_USAGE("OLD") " " NOOKBOX_SUB_ACCESS("OLD") " END;",
    "CREATE TRIGGER IF NOT EXISTS blobs_figures_usage AFTER UPDATE OF user_uuid, size, refcount, state ON blobs "
    "WHEN " NOOKBOX_KEPT("OLD") " AND (OLD.user_uuid IS NOT NEW.user_uuid OR OLD.size IS NOT NEW.size OR "
    NOOKBOX_COUNTED("OLD") " IS NOT " NOOKBOX_COUNTED("NEW") ")"
    " BEGIN " NOOKBOX_SUB_USAGE("OLD") " " NOOKBOX_ADD_USAGE("NEW") " END;",
    "CREATE TRIGGER IF NOT EXISTS blobs_figures_access AFTER UPDATE OF user_uuid, last_access ON blobs "
    "WHEN " NOOKBOX_KEPT("OLD") " AND (OLD.user_uuid IS NOT NEW.user_uuid OR OLD.last_access IS NOT NEW.last_access)"
    " BEGIN " NOOKBOX_SUB_ACCESS("OLD") " " NOOKBOX_ADD_ACCESS("NEW") " END;",
};
#undef NOOKBOX_SUB_ACCESS
#undef NOOKBOX_ADD_ACCESS
#undef NOOKBOX_SUB_USAGE
#undef NOOKBOX_ADD_USAGE
#undef NOOKBOX_KEPT
#undef NOOKBOX_COUNTED

constexpr const char *kHasFigures = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'blob_usage';";
constexpr const char *kHasBlobs = "SELECT EXISTS (SELECT 1 FROM blobs);";
constexpr const char *kRebuildStart = "INSERT INTO blob_figures_rebuild (next_rowid) VALUES (0);";
constexpr const char *kRebuildCursor = "SELECT next_rowid FROM blob_figures_rebuild LIMIT 1;";
constexpr const char *kRebuildUsage =
    "INSERT INTO blob_usage (user_uuid, bytes, files) SELECT user_uuid, SUM(size), COUNT(*) FROM blobs "
    "WHERE rowid >= ? AND rowid < ? AND refcount > 0 AND state = 'present' GROUP BY user_uuid "
    "ON CONFLICT(user_uuid) DO UPDATE SET bytes = bytes + excluded.bytes, files = files + excluded.files;";
constexpr const char *kRebuildAccess =
    "INSERT INTO blob_access (user_uuid, last_access, n) SELECT user_uuid, last_access, COUNT(*) FROM blobs "
    "WHERE rowid >= ? AND rowid < ? GROUP BY user_uuid, last_access "
    "ON CONFLICT(user_uuid, last_access) DO UPDATE SET n = n + excluded.n;";
constexpr const char *kRebuildAdvance = "UPDATE blob_figures_rebuild SET next_rowid = ?;";
constexpr const char *kMaxRowid = "SELECT COALESCE(MAX(rowid), 0) FROM blobs;";
constexpr const char *kRebuildEnd = "DELETE FROM blob_figures_rebuild;";
constexpr const char *kKeptUserUsage = "SELECT bytes, files FROM blob_usage WHERE user_uuid = ?;";
constexpr const char *kKeptGlobalUsage = "SELECT COALESCE(SUM(bytes),0), COALESCE(SUM(files),0) FROM blob_usage;";
constexpr const char *kKeptLastAccess = "SELECT MAX(last_access) FROM blob_access WHERE user_uuid = ?;";

constexpr const char *kStatBlob = "SELECT size FROM blobs WHERE user_uuid = ? AND hash = ?;";
constexpr const char *kPresentBlobSize =
    "SELECT size FROM blobs WHERE user_uuid = ? AND hash = ? AND state = 'present';";
constexpr const char *kInsertBlob =
    "INSERT INTO blobs (user_uuid, hash, size, created_at, last_access, refcount, state) "
    "VALUES (?, ?, ?, ?, ?, 1, 'present') ON CONFLICT(user_uuid, hash) DO UPDATE SET "
    "last_access = excluded.last_access, refcount = refcount + 1, state = 'present';";
// Only a blob that is there: a deleted one's row waits for its collection untouched.
constexpr const char *kTouchBlob =
    "UPDATE blobs SET last_access = ? WHERE user_uuid = ? AND hash = ? AND state = 'present';";
constexpr const char *kReadRef = "SELECT refcount FROM blobs WHERE user_uuid = ? AND hash = ?;";
constexpr const char *kWriteRef = "UPDATE blobs SET refcount = ? WHERE user_uuid = ? AND hash = ?;";
constexpr const char *kMarkPending =
    "UPDATE blobs SET refcount = 0, state = 'pending_delete' WHERE user_uuid = ? AND hash = ?;";
constexpr const char *kGcSelect =
    "SELECT user_uuid, hash FROM blobs WHERE (refcount <= 0 AND state = 'pending_delete') OR (? > 0 AND last_access < ?);";
constexpr const char *kGcDelete =
    "DELETE FROM blobs WHERE (refcount <= 0 AND state = 'pending_delete') OR (? > 0 AND last_access < ?);";
// One step of a collection: the rows of a rowid range that the pass's rule selects, at most a
// given number of them, each removed by its key.
constexpr const char *kGcSelectRange =
    "SELECT rowid, user_uuid, hash FROM blobs WHERE rowid > ? AND rowid <= ? AND "
    "((refcount <= 0 AND state = 'pending_delete') OR (? > 0 AND last_access < ?)) ORDER BY rowid LIMIT ?;";
constexpr const char *kGcDeleteRow = "DELETE FROM blobs WHERE rowid = ?;";
constexpr const char *kUserUsage =
    "SELECT COALESCE(SUM(size),0) AS b, COUNT(*) AS c FROM blobs WHERE user_uuid = ? AND refcount > 0 AND state = 'present';";
constexpr const char *kGlobalUsage =
    "SELECT COALESCE(SUM(size),0) AS b, COUNT(*) AS c FROM blobs WHERE refcount > 0 AND state = 'present';";
constexpr const char *kPeerQuota = "SELECT quota_bytes FROM peers WHERE user_uuid = ? AND revoked = 0;";
constexpr const char *kIsPaired = "SELECT 1 FROM peers WHERE user_uuid = ? AND pubkey = ? AND revoked = 0 LIMIT 1;";
constexpr const char *kPeerUsesTls = "SELECT tls FROM peers WHERE user_uuid = ? AND revoked = 0;";
constexpr const char *kNotePeerTls = "UPDATE peers SET tls = 1 WHERE user_uuid = ? AND revoked = 0 AND tls = 0;";
constexpr const char *kUpsertPeer =
    "INSERT INTO peers (user_uuid, pubkey, name, added_at, quota_bytes, revoked) VALUES (?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(user_uuid) DO UPDATE SET pubkey = excluded.pubkey, name = excluded.name, "
    "quota_bytes = excluded.quota_bytes, revoked = 0, tls = 0;";
constexpr const char *kRevokePeer = "UPDATE peers SET revoked = 1 WHERE user_uuid = ?;";
constexpr const char *kSetPeerQuota = "UPDATE peers SET quota_bytes = ? WHERE user_uuid = ? AND revoked = 0;";
constexpr const char *kListPeers =
    "SELECT user_uuid, pubkey, name, added_at, quota_bytes, revoked, last_seen, tls FROM peers WHERE revoked = 0 "
    "ORDER BY added_at DESC;";
constexpr const char *kSetPeerLastSeen =
    "UPDATE peers SET last_seen = ? WHERE user_uuid = ? AND (last_seen IS NULL OR last_seen < ?);";
constexpr const char *kPeerLastAccess = "SELECT MAX(last_access) AS la FROM blobs WHERE user_uuid = ?;";
constexpr const char *kDeleteUserBlobs = "DELETE FROM blobs WHERE user_uuid = ?;";
constexpr const char *kAuditInsert =
    "INSERT INTO audit_log (ts, op, user_uuid, hash, size, result, detail) VALUES (?, ?, ?, ?, ?, ?, ?);";
// Keeps exactly the 5000 rows with the highest ids. The node counts the rows itself, so the
// trim only runs when there is something to remove and then walks the primary key from the
// oldest end, instead of building a NOT IN set over the whole table at every append.
//
// Refused pairing attempts (PAIR / bad_code) can be made by anyone who reaches the port: they
// have a share of their own (the newest 500), so that a flood of them never pushes the other
// rows out.
constexpr std::int64_t kAuditKeep = 5000;
constexpr std::int64_t kFailedPairKeep = 500;
#define NOOKBOX_FAILED_PAIR "(op = 'PAIR' AND result = 'bad_code')"
constexpr const char *kAuditCount = "SELECT COUNT(*) FROM audit_log WHERE NOT " NOOKBOX_FAILED_PAIR ";";
constexpr const char *kAuditTrimOldest = "DELETE FROM audit_log WHERE id IN (SELECT id FROM audit_log WHERE NOT "
                                         NOOKBOX_FAILED_PAIR " ORDER BY id ASC LIMIT ?);";
constexpr const char *kFailedPairCount = "SELECT COUNT(*) FROM audit_log WHERE " NOOKBOX_FAILED_PAIR ";";
constexpr const char *kFailedPairTrimOldest = "DELETE FROM audit_log WHERE id IN (SELECT id FROM audit_log WHERE "
                                              NOOKBOX_FAILED_PAIR " ORDER BY id ASC LIMIT ?);";
#undef NOOKBOX_FAILED_PAIR
constexpr const char *kFindAnswer =
    "SELECT status, content_type, body, resource, after_change FROM request_answers "
    "WHERE user_uuid = ? AND signature = ? AND expires_at >= ?;";
constexpr const char *kLastChange =
    "SELECT signature FROM resource_changes WHERE user_uuid = ? AND resource = ? AND expires_at >= ?;";
constexpr const char *kRecordChange =
    "INSERT INTO resource_changes (user_uuid, resource, signature, expires_at) VALUES (?, ?, ?, ?) "
    "ON CONFLICT(user_uuid, resource) DO UPDATE SET signature = excluded.signature, "
    "expires_at = MAX(expires_at, excluded.expires_at);";
constexpr const char *kRecordAnswer =
    "INSERT OR REPLACE INTO request_answers (user_uuid, signature, expires_at, status, content_type, body, resource, "
    "after_change) VALUES (?, ?, ?, ?, ?, ?, ?, ?);";
constexpr const char *kCountAnswers = "SELECT COUNT(*) FROM request_answers WHERE user_uuid = ? AND expires_at >= ?;";
constexpr const char *kPruneAnswers = "DELETE FROM request_answers WHERE expires_at < ?;";
constexpr const char *kPruneChanges = "DELETE FROM resource_changes WHERE expires_at < ?;";
constexpr const char *kSavepoint = "SAVEPOINT audit;";
constexpr const char *kRelease = "RELEASE audit;";
constexpr const char *kBegin = "BEGIN IMMEDIATE;";
constexpr const char *kUserVersion = "PRAGMA user_version;";
constexpr const char *kHasTables = "SELECT 1 FROM sqlite_master WHERE type = 'table' LIMIT 1;";
constexpr const char *kCommit = "COMMIT;";
constexpr const char *kGroupSavepoint = "SAVEPOINT grouped;";
constexpr const char *kGroupRelease = "RELEASE grouped;";
constexpr const char *kRepeatAudit =
    "UPDATE audit_log SET times = times + 1, ts = ?, detail = CASE WHEN ? = '' THEN detail ELSE ? END WHERE id = ?;";
// One statement for every filter, each switched off by its bound value; newest first from an id
// down, so that a page is a walk down the primary key.
constexpr std::size_t kAuditQueryOps = 4;
constexpr const char *kListAudit =
    "SELECT id, ts, op, user_uuid, hash, size, result, detail, times FROM audit_log "
    "WHERE (? IS NULL OR user_uuid = ?) AND (? = 0 OR op IN (?, ?, ?, ?)) AND (? = 0 OR result <> 'ok') AND id < ? "
    "ORDER BY id DESC LIMIT ?;";

}  // namespace

namespace {

// The flush of the log as the disk threads see it: the descriptor stays open while a flush of it
// runs, even when the database has closed meanwhile.
struct LogFile {
    UniqueFd fd;
    std::mutex mutex;
    std::function<int(int)> flushForTesting;
    int flush()
    {
        std::function<int(int)> fn;
        {
            std::lock_guard lock(mutex);
            fn = flushForTesting;
        }
        return fn ? fn(fd.get()) : fileio::syncFd(fd.get(), fileio::Sync::data);
    }
};

}  // namespace

struct MetaDb::Impl {
    SqliteConnection conn;
    // The kept figures are still being counted (rebuildFiguresStep); until then the reads sum.
    bool figuresPending = false;
    ChangeHandler onChange;
    void changed(unsigned what)
    {
        if (onChange)
            onChange(what);
    }
    // Rows in audit_log, counted on first need and then kept up to date by appendAudit.
    std::optional<std::int64_t> auditRows;
    // The same for the refused pairing attempts, which are counted apart.
    std::optional<std::int64_t> failedPairRows;
    // Group commit: the open transaction that Commit::soon transactions join, the timer that
    // commits it, and whether such a transaction is running its statements right now.
    bool groupOpen = false;
    bool inGroup = false;
    std::unique_ptr<QTimer> groupTimer;

    // Commits the group transaction, if one is open. A failure rolls the group back (its records
    // are lost, nothing else) and is logged (nookbox.storage): the requests were answered long ago.
    void commitGroup()
    {
        if (!groupOpen || !conn.isOpen())
            return;
        groupOpen = false;
        if (groupTimer)
            groupTimer->stop();
        if (const auto error = conn.tryExec(kCommit)) {
            qCWarning(logStorage, "could not record access times and audit entries: %s", error->c_str());
            if (conn.inTransaction())
                conn.tryExec("ROLLBACK;");
            auditRows.reset();
            failedPairRows.reset();
        }
    }

    // Called by every write that is not part of the group: the group's records come first.
    void beforeWrite()
    {
        throwIfFailed();
        ++writes;
        if (groupOpen && !inGroup)
            commitGroup();
    }

    void joinGroup()
    {
        throwIfFailed();
        ++writes;
        if (!groupOpen) {
            stmt(kBegin).run();
            groupOpen = true;
            if (!groupTimer) {
                groupTimer = std::make_unique<QTimer>();
                groupTimer->setSingleShot(true);
                groupTimer->setInterval(kGroupCommitDelayMs);
                QObject::connect(groupTimer.get(), &QTimer::timeout, [this] { commitGroup(); });
            }
            groupTimer->start();
        }
        stmt(kGroupSavepoint).run();
        inGroup = true;
    }

    SqliteStatement stmt(const char *sql) { return conn.statement(sql); }

    // --- durability (see MetaDb::durable) ---
    Executor *executor = nullptr;
    QString dbPath;
    QString logPath;
    std::shared_ptr<LogFile> log;
    // Writes begun so far, and how many of them a finished flush has put on disk. A flush covers
    // the writes begun before it started, except those of a transaction still open then.
    std::uint64_t writes = 0;
    std::uint64_t durableWrites = 0;
    std::optional<std::uint64_t> writesBeforeOpenTransaction;
    bool flushing = false;
    std::uint64_t flushes = 0;
    // Set by a failed flush until the file has been opened again.
    std::exception_ptr failure;
    struct Waiter {
        std::uint64_t writes;
        std::coroutine_handle<> handle;
        std::exception_ptr error;
    };
    std::vector<Waiter *> waiters;
    // Lets a flush that ends after the database is gone find nothing to tell.
    std::shared_ptr<Impl *> self = std::make_shared<Impl *>(this);

    void throwIfFailed() const
    {
        if (failure)
            std::rethrow_exception(failure);
    }

    void openLog()
    {
        const QByteArray path = QFile::encodeName(logPath);
        auto file = std::make_shared<LogFile>();
        file->fd.reset(::open(path.constData(), O_RDONLY | O_CLOEXEC));
        if (!file->fd.valid()) {
            const int err = errno;
            throwFileError(err, "cannot open the database log " + path.toStdString() + ": " + fileio::errnoText(err));
        }
        if (log) {
            std::lock_guard lock(log->mutex);
            file->flushForTesting = log->flushForTesting;
        }
        log = std::move(file);
    }

    struct Wait {
        Impl *impl;
        Waiter waiter;
        bool await_ready() const noexcept { return impl->durableWrites >= waiter.writes; }
        void await_suspend(std::coroutine_handle<> handle)
        {
            waiter.handle = handle;
            impl->waiters.push_back(&waiter);
            impl->startFlush();
        }
        void await_resume()
        {
            if (waiter.error)
                std::rethrow_exception(waiter.error);
        }
    };

    void startFlush()
    {
        if (flushing || waiters.empty() || !log)
            return;
        flushing = true;
        ++flushes;
        commitGroup();  // the reads' bookkeeping goes with it
        const std::uint64_t covered = writesBeforeOpenTransaction.value_or(writes);
        executor->start(Executor::Pool::log, [log = log, executor = executor, weak = std::weak_ptr<Impl *>(self), covered] {
            const int err = log->flush();
            executor->post([weak, covered, err] {
                if (const auto impl = weak.lock())
                    (*impl)->flushDone(covered, err);
            });
        });
    }

    void flushDone(std::uint64_t covered, int err)
    {
        flushing = false;
        std::vector<Waiter *> ready;
        if (err != 0) {
            const std::string text = "the database log could not be flushed to disk: " + fileio::errnoText(err);
            qCCritical(logStorage, "%s; the database is opened again before it takes another write", text.c_str());
            failure = fileio::isNoSpace(err) ? std::make_exception_ptr(StorageFullError(text))
                                             : std::make_exception_ptr(DatabaseFlushError(text));
            // Nothing is known to be on disk past the last good flush: every caller waiting fails.
            ready.swap(waiters);
            for (Waiter *w : ready)
                w->error = failure;
            reopenAfterFailure();
        } else {
            durableWrites = std::max(durableWrites, covered);
            const auto done = std::stable_partition(waiters.begin(), waiters.end(),
                                                    [this](const Waiter *w) { return w->writes <= durableWrites; });
            ready.assign(waiters.begin(), done);
            waiters.erase(waiters.begin(), done);
            startFlush();  // those that came meanwhile share the next one
        }
        const std::weak_ptr<Impl *> alive = self;
        for (Waiter *w : ready) {
            if (alive.expired())
                return;  // a resumed caller closed the database
            w->handle.resume();
        }
    }

    // After a failed flush: the connection is closed without a checkpoint (which would copy the
    // cached log into the database file), the cached pages of both files are dropped, and the
    // file is opened again, so that SQLite reads what the disk holds.
    void reopenAfterFailure()
    {
        try {
            if (conn.inTransaction())
                conn.tryExec("ROLLBACK;");
            groupOpen = false;
            inGroup = false;
            if (groupTimer)
                groupTimer->stop();
            sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
            conn.close();
            for (const QString &path : {dbPath, logPath}) {
                const UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
                if (fd.valid())
                    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
            }
            conn.open(dbPath);
            openLog();
            auditRows.reset();
            failedPairRows.reset();
            durableWrites = writes;  // nothing before this point is waited for any more
            writesBeforeOpenTransaction.reset();
            failure = nullptr;
            qCInfo(logStorage, "the database was opened again after the failed flush");
        } catch (const std::exception &e) {
            qCCritical(logStorage, "cannot open the database again after a failed flush (%s): writes stay refused", e.what());
        }
    }
};

MetaDb::MetaDb(QString folder, std::optional<QByteArray> key)
    : _impl(std::make_unique<Impl>())
    , _folder(std::move(folder))
    , _dbPath(_folder.database())
    , _key(std::move(key))
{
}

MetaDb::~MetaDb()
{
    if (_impl && _impl->conn.isOpen()) {
        try {
            _impl->commitGroup();
            _impl->conn.close();
        } catch (...) {
        }
    }
    if (_key)
        crypto::wipe(*_key);
}

sqlite3 *MetaDb::connection() const
{
    return _impl ? _impl->conn.handle() : nullptr;
}

bool MetaDb::isOpen() const
{
    return _impl && _impl->conn.isOpen();
}

QCoro::Task<std::unique_ptr<MetaDb>> MetaDb::open(QString storageFolder, std::optional<QByteArray> key,
                                                  Executor &executor)
{
    std::unique_ptr<MetaDb> self(new MetaDb(storageFolder, std::move(key)));
    self->_executor = &executor;
    const NodeFolder &folder = self->_folder;
    const QString dbPath = self->_dbPath;
    const QString encPath = folder.encryptedDatabase();
    bool discardCopy = false;
    if (self->_key) {
        // Invariants 3 to 5 of NodeFolder.h.
        const bool plainExists = QFileInfo(dbPath).isFile();
        const bool encExists = QFileInfo(encPath).isFile();
        if (encExists) {
            // What a stop on a full disk falls back to. Older copies are replaced by this one.
            const QByteArray previous = QFile::encodeName(folder.previousEncryptedDatabase());
            ::unlink(previous.constData());
            ::link(QFile::encodeName(encPath).constData(), previous.constData());
        }
        if (plainExists && encExists) {
            QCoro::Task<MetaDbCrypto::CrashState> recovered =
                MetaDbCrypto::recoverCrashState(executor, folder, *self->_key);
            discardCopy = co_await std::move(recovered) == MetaDbCrypto::CrashState::plainKept;
        } else if (encExists) {
            co_await MetaDbCrypto::decryptDatabaseFile(executor, folder, *self->_key);
        }
    }

    self->_impl->executor = &executor;
    self->_impl->dbPath = dbPath;
    self->_impl->logPath = folder.databaseLog();
    if (discardCopy) {
        // The plain database of a run that did not stop cleanly, with its log: SQLite opens it and
        // replays the log before the encrypted copy may go. One it cannot read gives way to the copy.
        std::string unreadable;
        try {
            self->_impl->conn.open(dbPath);
            self->_impl->conn.exec("SELECT COUNT(*) FROM sqlite_master;");
        } catch (const SqliteError &e) {
            unreadable = e.what();
            self->_impl->conn.close();
        }
        if (!unreadable.empty()) {
            qCWarning(logStorage, "the database of the last run cannot be read (%s): its encrypted copy is used",
                      unreadable.c_str());
            QCoro::Task<MetaDbCrypto::CrashState> restored =
                MetaDbCrypto::recoverCrashState(executor, folder, *self->_key, /*plainUnusable=*/true);
            co_await std::move(restored);
            discardCopy = false;
        }
    }
    if (!self->_impl->conn.isOpen())
        self->_impl->conn.open(dbPath);
    self->_upgradeSchema();
    self->_prepareFigures();
    // The log exists once the schema is written. The database file and its log are made durable
    // entries of the folder, and the folder one of its parent (a folder made just before, by the
    // node or by hand, would otherwise vanish with everything in it at a power cut), before
    // anything is acknowledged; and what opening wrote is flushed.
    self->_impl->openLog();
    const QString absolute = QFileInfo(storageFolder).absoluteFilePath();
    auto folderFlushed = executor.run(Executor::Pool::disk, [folder = QFile::encodeName(absolute),
                                                             parent = QFile::encodeName(QFileInfo(absolute).absolutePath())] {
        if (const int err = fileio::syncDirectory(folder.constData()))
            return ErrnoResult<>::failure(err);
        // A parent this user may pass through but not read cannot be flushed by it: nothing the
        // node can do about that, and no reason not to start.
        const int err = fileio::syncDirectory(parent.constData());
        return ErrnoResult<>::fromErrno(err == EACCES || err == EPERM ? 0 : err);
    });
    (co_await folderFlushed).orThrow("cannot flush the storage folder " + storageFolder.toStdString() + " or its parent");
    ++self->_impl->writes;
    QCoro::Task<void> flushed = self->durable();
    co_await std::move(flushed);
    if (discardCopy) {
        QCoro::Task<void> discarded = MetaDbCrypto::discardEncryptedCopy(executor, folder);
        co_await std::move(discarded);
    }
    co_return self;
}

QCoro::Task<void> MetaDb::durable()
{
    Impl &impl = *_impl;
    impl.throwIfFailed();
    if (!impl.conn.isOpen())
        throw SqliteError("sqlite: database is closed");
    Impl::Wait wait{&impl, Impl::Waiter{impl.writes, {}, nullptr}};
    co_await wait;
}

std::uint64_t MetaDb::flushCount() const
{
    return _impl->flushes;
}

void MetaDb::setLogFlushForTesting(std::function<int(int fd)> fn)
{
    if (!_impl->log)
        return;
    std::lock_guard lock(_impl->log->mutex);
    _impl->log->flushForTesting = std::move(fn);
}

void MetaDb::setRoomMaker(std::function<bool()> makeRoom)
{
    _makeRoom = std::move(makeRoom);
}

QCoro::Task<void> MetaDb::close()
{
    if (!_impl->conn.isOpen())
        co_return;
    // Callers still waiting for a flush get their answer before the file goes.
    if (!_impl->waiters.empty() || _impl->flushing) {
        try {
            QCoro::Task<void> flushed = durable();
            co_await std::move(flushed);
        } catch (const std::exception &) {
        }
    }
    _impl->commitGroup();
    // A log that cannot be copied into a full database file is retried once room is made. A
    // checkpoint cut short leaves the log beside the database, and SQLite replays it at the next
    // open.
    std::string failure;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            _impl->conn.checkpoint();
            failure.clear();
            break;
        } catch (const StorageFullError &e) {
            failure = e.what();
            if (attempt > 0 || !_makeRoom || !_makeRoom())
                break;
        }
    }
    _impl->conn.close();
    if (!_key || !QFileInfo(_dbPath).isFile())
        co_return;
    const QString previous = _folder.previousEncryptedDatabase();
    for (int attempt = 0; attempt < 2 && failure.empty(); ++attempt) {
        try {
            co_await MetaDbCrypto::encryptDatabaseFile(*_executor, _folder, *_key);
            QFile::remove(previous);
            co_return;
        } catch (const StorageFullError &e) {
            if (attempt > 0 || !_makeRoom || !_makeRoom())
                failure = e.what();
        }
    }
    // The disk has no room for the encrypted file. The database of this run (with its log) is the
    // only record of what was acknowledged since the last start: it stays as it is, and the next
    // open takes it up and encrypts it at the stop after. Destroying it would lose those rows and
    // leave their blob files unrecorded.
    qCCritical(logStorage,
               "the disk is full: could not encrypt the database at rest (%s); it stays unencrypted in the storage "
               "folder until a stop with room",
               failure.c_str());
}

// The tables (new ones of later versions included), then the steps the database's version has
// not taken, with the new version, in one transaction: a crash leaves the database as it was.
void MetaDb::_upgradeSchema()
{
    Impl &impl = *_impl;
    std::int64_t version = 0;
    {
        auto read = impl.stmt(kUserVersion);
        read.step();
        version = read.integer(0);
    }
    if (version > kSchemaVersion)
        qCWarning(logStorage, "the database's schema version %lld is newer than this build's (%d)",
                  static_cast<long long>(version), kSchemaVersion);
    impl.stmt(kBegin).run();
    try {
        // A database without tables is made at the newest shape: no step applies to it.
        const bool fresh = version == 0 && !impl.stmt(kHasTables).step();
        if (fresh)
            version = kSchemaVersion;
        for (const char *sql : kSchema)
            impl.conn.exec(sql);
        for (int step = int(std::min<std::int64_t>(version, kSchemaVersion)); step < kSchemaVersion; ++step) {
            const SchemaStep &s = kSchemaSteps[step];
            if (version == 0 && s.probe && impl.stmt(s.probe).step())
                continue;
            impl.conn.exec(s.sql);
        }
        if (fresh || version < kSchemaVersion)
            impl.conn.exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";").c_str());
        impl.stmt(kCommit).run();
    } catch (...) {
        impl.conn.tryExec("ROLLBACK;");
        throw;
    }
}

void MetaDb::_prepareFigures()
{
    Impl &impl = *_impl;
    const bool existed = impl.stmt(kHasFigures).step();
    // The tables, the triggers and (for a database that already has rows) the start of the
    // count commit together: a crash leaves either none of them or all.
    impl.stmt(kBegin).run();
    try {
        for (const char *sql : kFiguresTables)
            impl.conn.exec(sql);
        if (!existed) {
            auto any = impl.stmt(kHasBlobs);
            any.step();
            const bool hasRows = any.integer(0) != 0;
            any.run();
            if (hasRows)
                impl.stmt(kRebuildStart).run();
        }
        for (const char *sql : kFiguresTriggers)
            impl.conn.exec(sql);
        impl.stmt(kCommit).run();
    } catch (...) {
        impl.conn.tryExec("ROLLBACK;");
        throw;
    }
    impl.figuresPending = impl.stmt(kRebuildCursor).step();
    if (impl.figuresPending)
        qCInfo(logStorage, "usage figures of this folder are counted in the background (made by an earlier version)");
}

bool MetaDb::figuresPending() const
{
    return _impl->figuresPending;
}

bool MetaDb::rebuildFiguresStep(std::int64_t rows)
{
    Impl &impl = *_impl;
    if (!impl.figuresPending)
        return false;
    Transaction tx(*this);
    std::int64_t from = 0;
    {
        auto cursor = impl.stmt(kRebuildCursor);
        if (!cursor.step()) {
            impl.figuresPending = false;
            return false;
        }
        from = cursor.integer(0);
    }
    const std::int64_t to = from + std::max<std::int64_t>(rows, 1);
    impl.stmt(kRebuildUsage).bind(from).bind(to).run();
    impl.stmt(kRebuildAccess).bind(from).bind(to).run();
    std::int64_t last = 0;
    {
        auto max = impl.stmt(kMaxRowid);
        max.step();
        last = max.integer(0);
    }
    const bool done = to > last;
    if (done)
        impl.stmt(kRebuildEnd).run();
    else
        impl.stmt(kRebuildAdvance).bind(to).run();
    tx.commit();
    if (done) {
        impl.figuresPending = false;
        impl.changed(blobsChanged);
    }
    return !done;
}

void MetaDb::setChangeHandler(ChangeHandler handler)
{
    _impl->onChange = std::move(handler);
}

std::optional<std::int64_t> MetaDb::statBlob(const std::string &userId, const std::string &hash)
{
    auto s = _impl->stmt(kStatBlob);
    s.bind(userId).bind(hash);
    if (!s.step())
        return std::nullopt;
    return s.integer(0);
}

std::optional<std::int64_t> MetaDb::presentBlobSize(const std::string &userId, const std::string &hash)
{
    auto s = _impl->stmt(kPresentBlobSize);
    s.bind(userId).bind(hash);
    if (!s.step())
        return std::nullopt;
    return s.integer(0);
}

void MetaDb::insertBlob(const std::string &userId, const std::string &hash, std::int64_t size, std::int64_t now)
{
    _impl->beforeWrite();
    _impl->stmt(kInsertBlob).bind(userId).bind(hash).bind(size).bind(now).bind(now).run();
    _impl->changed(blobsChanged);
}

bool MetaDb::touchBlob(const std::string &userId, const std::string &hash, std::int64_t now)
{
    _impl->beforeWrite();
    _impl->stmt(kTouchBlob).bind(now).bind(userId).bind(hash).run();
    if (_impl->conn.changes() == 0)
        return false;
    _impl->changed(blobsChanged);
    return true;
}

std::int64_t MetaDb::decrementRef(const std::string &userId, const std::string &hash)
{
    _impl->beforeWrite();
    std::int64_t count = 0;
    {
        auto s = _impl->stmt(kReadRef);
        s.bind(userId).bind(hash);
        if (!s.step())
            return 0;
        count = s.integer(0);
    }
    if (count <= 0)
        return 0;
    if (count == 1) {
        markBlobPendingDelete(userId, hash);
        return 0;
    }
    _impl->stmt(kWriteRef).bind(count - 1).bind(userId).bind(hash).run();
    _impl->changed(blobsChanged);
    return count - 1;
}

void MetaDb::markBlobPendingDelete(const std::string &userId, const std::string &hash)
{
    _impl->beforeWrite();
    _impl->stmt(kMarkPending).bind(userId).bind(hash).run();
    _impl->changed(blobsChanged);
}

std::vector<std::pair<std::string, std::string>> MetaDb::collectGarbage(std::int64_t ttlDays)
{
    const std::int64_t now = nowSeconds();
    const std::int64_t cutoff = ttlDays > 0 ? now - ttlDays * 86400 : now;
    _impl->beforeWrite();
    std::vector<std::pair<std::string, std::string>> out;
    {
        auto s = _impl->stmt(kGcSelect);
        s.bind(ttlDays).bind(cutoff);
        while (s.step())
            out.emplace_back(s.text(1), s.text(0));
    }
    _impl->stmt(kGcDelete).bind(ttlDays).bind(cutoff).run();
    if (!out.empty())
        _impl->changed(blobsChanged);
    return out;
}

MetaDb::GarbageStep MetaDb::collectGarbageStep(std::int64_t ttlDays, std::int64_t cutoff, std::int64_t afterRowid,
                                               std::int64_t lastRowid, std::int64_t scanRows, std::int64_t maxRows)
{
    _impl->beforeWrite();
    GarbageStep step;
    const std::int64_t upTo = std::min(lastRowid, afterRowid + std::max<std::int64_t>(scanRows, 1));
    step.nextRowid = upTo;
    std::vector<std::int64_t> rowids;
    {
        auto s = _impl->stmt(kGcSelectRange);
        s.bind(afterRowid).bind(upTo).bind(ttlDays).bind(cutoff).bind(std::max<std::int64_t>(maxRows, 1));
        while (s.step()) {
            rowids.push_back(s.integer(0));
            step.removed.emplace_back(s.text(2), s.text(1));
        }
    }
    // A full batch may have stopped inside the range: the next step goes on after its last row.
    if (std::int64_t(rowids.size()) >= maxRows)
        step.nextRowid = rowids.back();
    if (!rowids.empty()) {
        Transaction tx(*this);
        for (std::int64_t rowid : rowids)
            _impl->stmt(kGcDeleteRow).bind(rowid).run();
        tx.commit();
        _impl->changed(blobsChanged);
    }
    step.done = step.nextRowid >= lastRowid;
    return step;
}

std::int64_t MetaDb::lastBlobRowid()
{
    auto s = _impl->stmt(kMaxRowid);
    s.step();
    return s.integer(0);
}

std::pair<std::int64_t, std::int64_t> MetaDb::userUsage(const std::string &userId)
{
    if (_impl->figuresPending) {
        auto s = _impl->stmt(kUserUsage);
        s.bind(userId);
        s.step();
        return {s.integer(0), s.integer(1)};
    }
    auto s = _impl->stmt(kKeptUserUsage);
    s.bind(userId);
    if (!s.step())
        return {0, 0};
    return {s.integer(0), s.integer(1)};
}

std::pair<std::int64_t, std::int64_t> MetaDb::globalUsage()
{
    auto s = _impl->stmt(_impl->figuresPending ? kGlobalUsage : kKeptGlobalUsage);
    s.step();
    return {s.integer(0), s.integer(1)};
}

std::optional<std::int64_t> MetaDb::peerQuota(const std::string &userId)
{
    auto s = _impl->stmt(kPeerQuota);
    s.bind(userId);
    if (!s.step())
        return std::nullopt;
    return s.integer(0);
}

bool MetaDb::isPairedIdentity(const std::string &userId, const std::string &pubkey)
{
    auto s = _impl->stmt(kIsPaired);
    s.bind(userId).bind(pubkey);
    return s.step();
}

bool MetaDb::peerUsesTls(const std::string &userId)
{
    auto s = _impl->stmt(kPeerUsesTls);
    s.bind(userId);
    return s.step() && s.integer(0) != 0;
}

void MetaDb::notePeerTls(const std::string &userId)
{
    if (peerUsesTls(userId))
        return;
    _impl->beforeWrite();
    _impl->stmt(kNotePeerTls).bind(userId).run();
    if (_impl->conn.changes() > 0)
        _impl->changed(peersChanged);
}

void MetaDb::upsertPeer(const Peer &peer)
{
    _impl->beforeWrite();
    _impl->stmt(kUpsertPeer)
        .bind(peer.userUuid)
        .bind(peer.pubkey)
        .bind(peer.name)
        .bind(peer.addedAt)
        .bind(peer.quotaBytes)
        .bind(std::int64_t(peer.revoked ? 1 : 0))
        .run();
    _impl->changed(peersChanged);
}

void MetaDb::setPeerLastSeen(const std::string &userId, std::int64_t ts)
{
    _impl->beforeWrite();
    _impl->stmt(kSetPeerLastSeen).bind(ts).bind(userId).bind(ts).run();
    if (_impl->conn.changes() > 0)
        _impl->changed(peersChanged);
}

void MetaDb::revokePeer(const std::string &userId)
{
    _impl->beforeWrite();
    _impl->stmt(kRevokePeer).bind(userId).run();
    _impl->changed(peersChanged);
}

void MetaDb::setPeerQuota(const std::string &userId, std::int64_t quotaBytes)
{
    _impl->beforeWrite();
    _impl->stmt(kSetPeerQuota).bind(quotaBytes).bind(userId).run();
    if (_impl->conn.changes() == 0)
        throw HvnError("unknown device: " + userId);
    _impl->changed(peersChanged);
}

std::vector<Peer> MetaDb::listPeers()
{
    std::vector<Peer> out;
    auto s = _impl->stmt(kListPeers);
    while (s.step())
        out.push_back(Peer{s.text(0), s.text(1), s.text(2), s.integer(3), s.integer(4), s.integer(5) != 0,
                           s.isNull(6) ? std::nullopt : std::optional(s.integer(6)), s.integer(7) != 0});
    return out;
}

std::optional<std::int64_t> MetaDb::peerLastAccess(const std::string &userId)
{
    auto s = _impl->stmt(_impl->figuresPending ? kPeerLastAccess : kKeptLastAccess);
    s.bind(userId);
    if (!s.step() || s.isNull(0))
        return std::nullopt;
    return s.integer(0);
}

void MetaDb::deleteUserBlobs(const std::string &userId)
{
    _impl->beforeWrite();
    _impl->stmt(kDeleteUserBlobs).bind(userId).run();
    _impl->changed(blobsChanged);
}

std::int64_t MetaDb::appendAudit(AuditOp op, AuditResult result,
                                 const std::optional<std::string> &userId, std::int64_t ts, const std::string &detail,
                                 const std::optional<std::string> &hash, std::int64_t size)
{
    _impl->beforeWrite();
    const bool failedPair = op == AuditOp::pair && result == AuditResult::badCode;
    std::optional<std::int64_t> &counted = failedPair ? _impl->failedPairRows : _impl->auditRows;
    const std::int64_t keep = failedPair ? kFailedPairKeep : kAuditKeep;
    if (!counted) {
        auto count = _impl->stmt(failedPair ? kFailedPairCount : kAuditCount);
        count.step();
        counted = count.integer(0);
    }
    // The insert and its trim belong together: a savepoint makes them one step, also inside a
    // transaction of the caller's.
    _impl->stmt(kSavepoint).run();
    try {
        _impl->stmt(kAuditInsert).bind(ts).bind(std::string(toString(op))).bind(userId).bind(hash).bind(size)
            .bind(std::string(toString(result))).bind(detail).run();
        const std::int64_t id = _impl->conn.lastInsertRowid();
        const std::int64_t rows = *counted + 1;
        if (rows > keep)
            _impl->stmt(failedPair ? kFailedPairTrimOldest : kAuditTrimOldest).bind(rows - keep).run();
        _impl->stmt(kRelease).run();
        counted = std::min(rows, keep);
        _impl->changed(auditChanged);
        return id;
    } catch (...) {
        _impl->conn.tryExec("ROLLBACK TO audit; RELEASE audit;");
        _impl->auditRows.reset();
        _impl->failedPairRows.reset();
        throw;
    }
}

MetaDb::Transaction::Transaction(MetaDb &db, Commit mode)
    : _db(&db)
    , _mode(mode)
{
    Impl &impl = *_db->_impl;
    if (_mode == Commit::soon) {
        if (impl.inGroup)
            throw SqliteError("sqlite: grouped transactions cannot nest");
        impl.joinGroup();
    } else {
        impl.beforeWrite();
        impl.stmt(kBegin).run();
        impl.writesBeforeOpenTransaction = impl.writes - 1;
    }
}

MetaDb::Transaction::~Transaction()
{
    Impl &impl = *_db->_impl;
    if (_mode == Commit::soon)
        impl.inGroup = false;
    else
        impl.writesBeforeOpenTransaction.reset();
    if (!_open || !impl.conn.isOpen())
        return;
    // SQLite undoes the whole transaction by itself after some failures (a full disk): the
    // group is gone then too.
    if (!impl.conn.inTransaction()) {
        if (_mode == Commit::soon)
            impl.groupOpen = false;
        impl.auditRows.reset();
        impl.failedPairRows.reset();
        return;
    }
    if (_mode == Commit::soon)
        impl.conn.tryExec("ROLLBACK TO grouped; RELEASE grouped;");
    else
        impl.conn.tryExec("ROLLBACK;");
    impl.auditRows.reset();  // a rolled-back append must be counted again
    impl.failedPairRows.reset();
}

void MetaDb::Transaction::commit()
{
    Impl &impl = *_db->_impl;
    if (_mode == Commit::soon) {
        impl.stmt(kGroupRelease).run();
        impl.inGroup = false;
    } else {
        impl.stmt(kCommit).run();
        impl.writesBeforeOpenTransaction.reset();
    }
    _open = false;
}

bool MetaDb::repeatAudit(std::int64_t id, std::int64_t ts, const std::string &detail)
{
    _impl->beforeWrite();
    _impl->stmt(kRepeatAudit).bind(ts).bind(detail).bind(detail).bind(id).run();
    if (_impl->conn.changes() == 0)
        return false;
    _impl->changed(auditChanged);
    return true;
}

std::optional<MetaDb::StoredAnswer> MetaDb::findAnswer(const std::string &userId, const std::string &signature,
                                                       std::int64_t now)
{
    auto s = _impl->stmt(kFindAnswer);
    s.bind(userId).bind(signature).bind(now);
    if (!s.step())
        return std::nullopt;
    return StoredAnswer{int(s.integer(0)), s.text(1), s.text(2), s.text(3), s.text(4)};
}

std::string MetaDb::lastChange(const std::string &userId, const std::string &resource, std::int64_t now)
{
    auto s = _impl->stmt(kLastChange);
    s.bind(userId).bind(resource).bind(now);
    return s.step() ? s.text(0) : std::string();
}

void MetaDb::recordAnswer(const std::string &userId, const std::string &signature, std::int64_t expiresAt,
                          const StoredAnswer &answer, bool changed)
{
    Transaction tx(*this, Transaction::Commit::soon);
    const std::string after = changed ? signature : lastChange(userId, answer.resource, 0);
    if (changed)
        _impl->stmt(kRecordChange).bind(userId).bind(answer.resource).bind(signature).bind(expiresAt).run();
    _impl->stmt(kRecordAnswer)
        .bind(userId)
        .bind(signature)
        .bind(expiresAt)
        .bind(std::int64_t(answer.status))
        .bind(answer.contentType)
        .bind(answer.body)
        .bind(answer.resource)
        .bind(after)
        .run();
    tx.commit();
}

std::int64_t MetaDb::countAnswers(const std::string &userId, std::int64_t now)
{
    auto s = _impl->stmt(kCountAnswers);
    s.bind(userId).bind(now);
    s.step();
    return s.integer(0);
}

void MetaDb::pruneAnswers(std::int64_t now)
{
    _impl->beforeWrite();
    _impl->stmt(kPruneAnswers).bind(now).run();
    _impl->stmt(kPruneChanges).bind(now).run();
}

std::vector<AuditEntry> MetaDb::listAudit(const AuditQuery &query)
{
    if (query.ops.size() > kAuditQueryOps)
        throw HvnError("at most " + std::to_string(kAuditQueryOps) + " operations can be asked for at once");
    auto s = _impl->stmt(kListAudit);
    s.bind(query.userId).bind(query.userId);
    s.bind(std::int64_t(query.ops.empty() ? 0 : 1));
    for (std::size_t i = 0; i < kAuditQueryOps; ++i)
        s.bind(i < query.ops.size() ? std::optional<std::string>(toString(query.ops[i])) : std::nullopt);
    s.bind(std::int64_t(query.failuresOnly ? 1 : 0));
    s.bind(query.beforeId.value_or(std::numeric_limits<std::int64_t>::max()));
    s.bind(std::max<std::int64_t>(0, query.limit));
    std::vector<AuditEntry> out;
    while (s.step())
        out.push_back(AuditEntry{s.integer(1), s.text(2), s.optText(3), s.optText(4), s.integer(5), s.text(6), s.text(7),
                                 s.integer(0), s.integer(8)});
    return out;
}

}  // namespace nookbox
