#pragma once
// The node's metadata database: blobs, paired devices and the audit log, in one SQLite file
// in the storage folder, encrypted at rest whenever it is closed (when a key exists). Its files
// and what a cut leaves of them: invariants 3 to 5 of NodeFolder.h.

#include "models/Errors.h"
#include "models/Records.h"
#include "storage/NodeFolder.h"
#include "storage/Sqlite.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nookbox {

class Executor;

// The log of the database could not be flushed to disk: what it acknowledged since the last
// flush may be lost, and the request that waited for it failed.
class DatabaseFlushError : public HvnError {
public:
    using HvnError::HvnError;
};

class MetaDb {
public:
    // Opens (decrypting or recovering first when a key is given) and prepares the schema.
    // key: the 32-byte database key, or nullopt when the file stays plain.
    // The file work of the encryption at rest runs on the executor, which must outlive the
    // database.
    static QCoro::Task<std::unique_ptr<MetaDb>> open(QString storageFolder, std::optional<QByteArray> key,
                                                     Executor &executor);
    ~MetaDb();
    MetaDb(const MetaDb &) = delete;
    MetaDb &operator=(const MetaDb &) = delete;

    // Checkpoints, closes and (with a key) encrypts the file at rest. Not usable afterwards.
    // On a full disk it makes room once (setRoomMaker) and tries again; when the encrypted file
    // still cannot be written, the plain database (and its log) stays in the folder, with a
    // critical log line, and the next open takes it up: what was acknowledged is never dropped.
    // The encrypted copy found at open (NodeFolder::previousEncryptedDatabase, a hard link: no
    // extra space while the file it names is in use) stays until close() has written the new one.
    QCoro::Task<void> close();
    // Frees space on the folder's file system when a write of close() finds it full; true when it
    // freed something.
    void setRoomMaker(std::function<bool()> makeRoom);
    bool isOpen() const;
    // The open connection, for inspection (tests, diagnostics). The database holds its file lock
    // while open, so a second connection to the same file cannot be used meanwhile.
    sqlite3 *connection() const;

    // Completes once every change committed so far is on disk. A commit reaches the log file at
    // once but the disk only when the log is flushed: an answer that acknowledges a change awaits
    // this first. The log is flushed (fdatasync) on a disk thread, one flush at a time; a flush
    // covers every commit made before it began, so all the callers waiting when it starts share
    // it (group commit), and the bookkeeping of reads (Commit::soon) rides along with it.
    // A failed flush fails every caller waiting on it: StorageFullError when the disk is full,
    // DatabaseFlushError otherwise. The kernel may have dropped data it had already called
    // written, so the database then closes its file and opens it again (without a checkpoint,
    // with its cached pages dropped) before it takes another write: what the log then holds is
    // what is on disk. Writes are refused with the same error while that cannot be done.
    QCoro::Task<void> durable();
    // Flushes of the log started so far.
    std::uint64_t flushCount() const;
    // Replaces the flush of the log (fdatasync of fd) with fn, which runs on a disk thread and
    // returns 0 or an errno. For tests of what a failing disk does; empty restores the real one.
    void setLogFlushForTesting(std::function<int(int fd)> fn);

    // What a write changed, for whoever shows it: told right after the statement, before its
    // transaction commits (a rolled-back change may be told too; readers then find nothing new).
    enum Change : unsigned { blobsChanged = 1, peersChanged = 2, auditChanged = 4 };
    using ChangeHandler = std::function<void(unsigned changes)>;
    void setChangeHandler(ChangeHandler handler);

    // The usage figures and last-access times are kept beside the rows. A database made by an
    // earlier version has them counted after opening, one step at a time: each step counts the
    // next `rows` rows in one short transaction; true while steps remain. Until the count is done
    // the reads sum over the rows, as exact and as slow as before.
    bool figuresPending() const;
    bool rebuildFiguresStep(std::int64_t rows = kFigureRebuildRows);
    static constexpr std::int64_t kFigureRebuildRows = 4096;

    std::optional<std::int64_t> statBlob(const std::string &userId, const std::string &hash);
    // Whether the user holds the blob in state 'present'. Garbage collection asks this right
    // before deleting a file, so that a blob recorded again after its row was collected keeps it.
    bool hasPresentBlob(const std::string &userId, const std::string &hash)
    {
        return presentBlobSize(userId, hash).has_value();
    }
    // The size of a blob the user holds in state 'present'; nullopt when there is none.
    std::optional<std::int64_t> presentBlobSize(const std::string &userId, const std::string &hash);
    void insertBlob(const std::string &userId, const std::string &hash, std::int64_t size, std::int64_t now);
    // Renews the access time of a blob the user holds in state 'present'; false (nothing changed)
    // when there is no such row.
    bool touchBlob(const std::string &userId, const std::string &hash, std::int64_t now);
    std::int64_t decrementRef(const std::string &userId, const std::string &hash);
    void markBlobPendingDelete(const std::string &userId, const std::string &hash);
    // (hash, user id) pairs removed.
    std::vector<std::pair<std::string, std::string>> collectGarbage(std::int64_t ttlDays);
    // One step of a collection pass in rowid order: looks at the rows after afterRowid up to
    // lastRowid, at most scanRows of them, and removes those the pass's rule selects (the rule of
    // collectGarbage, with the cutoff fixed at the start of the pass), at most maxRows, in one
    // transaction. The step's removed rows as (hash, user id), and where the next step goes on.
    struct GarbageStep {
        std::vector<std::pair<std::string, std::string>> removed;
        std::int64_t nextRowid = 0;
        bool done = false;
    };
    GarbageStep collectGarbageStep(std::int64_t ttlDays, std::int64_t cutoff, std::int64_t afterRowid,
                                   std::int64_t lastRowid, std::int64_t scanRows, std::int64_t maxRows);
    // The highest rowid of the blob rows (0 when none): where a collection pass ends.
    std::int64_t lastBlobRowid();
    // (bytes, blob count)
    std::pair<std::int64_t, std::int64_t> userUsage(const std::string &userId);
    std::pair<std::int64_t, std::int64_t> globalUsage();
    std::optional<std::int64_t> peerQuota(const std::string &userId);
    bool isPairedIdentity(const std::string &userId, const std::string &pubkey);
    // Pairing (again) starts the device in plain HTTP: it uses TLS once it has shown it does.
    void upsertPeer(const Peer &peer);
    void revokePeer(const std::string &userId);
    // Whether a paired device has made a signed request over TLS; from then on its plain-HTTP
    // requests are refused, so that nobody can push it back to plain text.
    bool peerUsesTls(const std::string &userId);
    // Notes that it has (a write only the first time).
    void notePeerTls(const std::string &userId);
    // Records when a device was last seen; an older time than the stored one changes nothing.
    void setPeerLastSeen(const std::string &userId, std::int64_t ts);
    // Sets a paired (unrevoked) device's quota, 0 meaning none; HvnError "unknown device" otherwise.
    void setPeerQuota(const std::string &userId, std::int64_t quotaBytes);
    std::vector<Peer> listPeers();
    std::optional<std::int64_t> peerLastAccess(const std::string &userId);
    void deleteUserBlobs(const std::string &userId);
    // Returns the new row's id.
    std::int64_t appendAudit(AuditOp op, AuditResult result, const std::optional<std::string> &userId,
                             std::int64_t ts, const std::string &detail,
                             const std::optional<std::string> &hash = std::nullopt, std::int64_t size = 0);
    // Counts one more occurrence on a row instead of writing another (refused pairing attempts),
    // moves its time to ts and, when given, its detail to detail. False when the row is gone
    // (trimmed).
    bool repeatAudit(std::int64_t id, std::int64_t ts, const std::string &detail = {});

    // The answers given to signed requests that change something, per device, for as long as
    // their signatures are inside the time window: what an exact repeat of one is answered.
    // resource names what the request changes (its path); afterChange, the signature of the last
    // request that changed it once this one was answered (its own when it changed it).
    struct StoredAnswer {
        int status = 0;
        std::string contentType;
        std::string body;
        std::string resource;
        std::string afterChange;
    };
    std::optional<StoredAnswer> findAnswer(const std::string &userId, const std::string &signature, std::int64_t now);
    // The signature of the last request that changed the resource, "" when none is remembered.
    std::string lastChange(const std::string &userId, const std::string &resource, std::int64_t now);
    // Records an answer (and, when changed, the request as the resource's last change) in the
    // group commit of the next few milliseconds: on disk with the next flush.
    void recordAnswer(const std::string &userId, const std::string &signature, std::int64_t expiresAt,
                      const StoredAnswer &answer, bool changed);
    // Answers of the device still inside their window.
    std::int64_t countAnswers(const std::string &userId, std::int64_t now);
    // Forgets what has left its window.
    void pruneAnswers(std::int64_t now);

    // Which rows listAudit gives, newest first.
    struct AuditQuery {
        // Only this device's rows.
        std::optional<std::string> userId{};
        // Only rows of these operations (any when empty).
        std::vector<AuditOp> ops{};
        // Only rows whose result is not "ok".
        bool failuresOnly = false;
        // Only rows older than this id (the last id of the page before).
        std::optional<std::int64_t> beforeId{};
        std::int64_t limit = 200;
    };
    std::vector<AuditEntry> listAudit(const AuditQuery &query);
    std::vector<AuditEntry> listAudit() { return listAudit(AuditQuery{}); }

    // Groups the statements made while it lives into one transaction: one commit for the
    // lot (a request's record and its audit row), or none of them if it ends uncommitted.
    class Transaction {
    public:
        enum class Commit {
            // Written to the database by commit(), before it returns.
            now,
            // Joins a group commit: the transactions of this kind of the next few milliseconds
            // (kGroupCommitDelay) are written in one commit, as is any still waiting when another
            // write comes, or the database closes. For frequent bookkeeping (a read's access time
            // and audit row), whose commit per request would cap the request rate at the rate of
            // log writes; a process crash may lose the last few milliseconds of such records.
            soon,
        };
        explicit Transaction(MetaDb &db, Commit mode = Commit::now);
        ~Transaction();
        Transaction(const Transaction &) = delete;
        Transaction &operator=(const Transaction &) = delete;
        void commit();

    private:
        MetaDb *_db;
        Commit _mode;
        bool _open = true;
    };
    static constexpr int kGroupCommitDelayMs = 10;

    const QString &storageFolder() const { return _folder.path(); }
    const QString &dbPath() const { return _dbPath; }
    bool hasKey() const { return _key.has_value(); }

private:
    MetaDb(QString folder, std::optional<QByteArray> key);
    void _upgradeSchema();
    void _prepareFigures();
    // The connection (storage/Sqlite.h) and the group commit's state, private to MetaDb.cpp.
    struct Impl;
    std::unique_ptr<Impl> _impl;
    NodeFolder _folder;
    QString _dbPath;
    std::optional<QByteArray> _key;
    Executor *_executor = nullptr;
    std::function<bool()> _makeRoom;
};

}  // namespace nookbox
