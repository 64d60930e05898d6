#pragma once
// Blob bytes on disk: one file per user and blob, addressed by the SHA-256 of the content, written
// through a temporary file and a rename so that a blob file is either absent or complete, and
// flushed to disk before an upload is acknowledged (invariants 8 and 9 of NodeFolder.h).

#include "models/Errors.h"
#include "models/Records.h"
#include "platform/WorkGate.h"
#include "storage/NodeFolder.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <string>
#include <string_view>

namespace nookbox {

class Executor;

// A request body as the server received it: hashed while it arrived, and either held in
// memory (bytes) or spooled to a file in the storage folder's spool (spoolPath, non-empty).
struct ReceivedBody {
    std::int64_t size = 0;
    std::string sha256Hex;
    QByteArray bytes;
    QString spoolPath;
    // The receiver has already flushed the spooled file's data to disk (fdatasync), so the store
    // does not flush it again. Ignored for bodies held in memory.
    bool alreadyFlushed = false;
};

// A body held in memory, hashed here (for callers that did not hash while receiving).
ReceivedBody receivedBodyFromBytes(QByteArray bytes);

struct PutResult {
    PutOutcome outcome = PutOutcome::created;
    std::int64_t size = 0;  // the byte count of the body given to put
};

class BlobStore {
public:
    // storageFolder is made absolute (against the current folder) and normalised once, here.
    // Uploads are written and flushed on the executor's disk threads; it must outlive the store.
    BlobStore(const QString &storageFolder, Executor &executor);

    const QString &root() const { return _folder.path(); }
    // Where uploads are spooled and temporary blob files are written.
    QString tmpDir() const;

    // The address patterns: user id "^[A-Za-z0-9_\-]{1,128}$", hash "^[0-9a-f]{64}$".
    static bool isValidUserId(std::string_view userId);
    static bool isValidHash(std::string_view hash);

    // Absolute path of the blob file. InvalidAddressError "bad user_id", "bad hash" or
    // "path escapes allowed_root".
    QString blobPath(const std::string &userId, const std::string &hash) const;

    // exists, openBlobFile and deleteBlob are plain calls: on the event-loop thread each is
    // atomic against other requests and garbage collection.

    // Whether a blob file is there. InvalidAddressError.
    bool exists(const std::string &userId, const std::string &hash) const;
    // The blob file opened read-only, or nullptr when there is none. InvalidAddressError;
    // HvnError when the file exists but cannot be opened.
    std::unique_ptr<QFile> openBlobFile(const std::string &userId, const std::string &hash) const;

    // Stores an upload. body.sha256Hex (computed on arrival, not recomputed here) must equal the
    // hash, else IntegrityError(expected = hash, actual = body.sha256Hex) before anything touches
    // the disk. Then InvalidAddressError from the address; an existing blob file gives
    // alreadyExists and is neither read nor rewritten. Otherwise a spooled body is moved into
    // place by rename (it must lie on the root's file system, as tmpDir() does) and a body in
    // memory goes through a new file in tmpDir(); the data is flushed before the rename and the
    // folders are flushed after it, so a created blob survives a power cut.
    // The spooled file belongs to the store once put is called: on every outcome, error included,
    // it has been renamed into place or removed. No temporary file is left behind either.
    // The writing, flushing and renaming run on a disk thread. Until put returns, the blob is
    // being committed (isBeingCommitted; deleteBlob leaves its file alone), so a caller that
    // records the blob right after co_await does so before any other request, collection pass or
    // sweep of unrecorded files can take the file for one without a row.
    // DeviceDisconnectedError while deleteUserData removes the user's folder. Other failures:
    // HvnError with the system's message.
    QCoro::Task<PutResult> put(std::string userId, std::string hash, ReceivedBody body);

    // Whether a put of this blob is under way (its file may be in place without its row yet).
    // While none is, answered without building the path (the sweep asks for every file it
    // walks); otherwise InvalidAddressError for an address the store cannot name.
    bool isBeingCommitted(const std::string &userId, const std::string &hash) const;

    // Deletes one blob file (not its emptied folders): true when a file was deleted, false when
    // there was none or a put of it is under way. InvalidAddressError; HvnError on a file-system
    // failure.
    bool deleteBlob(const std::string &userId, const std::string &hash);

    // Removes the user's folder below usersFolder() with everything in it; the user's shared
    // files stay. Uploads of the user being committed (put under way) are waited for first; a put
    // of the user that begins while the folder goes fails with DeviceDisconnectedError. Returns how many files the
    // folder held. InvalidAddressError "bad user_id"; HvnError on a file-system failure.
    QCoro::Task<std::int64_t> deleteUserData(std::string userId);
    // Whether the user's blob folder is there at all (a wipe not yet done, or cut short); false
    // for an id the store cannot address.
    bool hasUserData(const std::string &userId) const;

    // One folder per user below it, with the blob files in each (NodeFolder::blobFile).
    QString usersFolder() const;

private:
    // Marks a blob file as being committed for as long as it lives (on the loop thread).
    class CommitMark {
    public:
        // DeviceDisconnectedError while the user's folder is being removed.
        CommitMark(BlobStore &store, const std::string &userId, QString path);
        ~CommitMark();
        CommitMark(const CommitMark &) = delete;
        CommitMark &operator=(const CommitMark &) = delete;

    private:
        BlobStore &_store;
        WorkGate::Ticket _ticket;  // given back after the mark is taken off
        QString _path;
    };

    QString _userFolder(const std::string &userId) const;

    NodeFolder _folder;
    Executor &_executor;
public:
    struct DurableFolders;

private:
    // The folders known to be on disk, shared with the disk threads' jobs.
    std::shared_ptr<DurableFolders> _durableFolders;
    // The blob files of puts under way, with how many puts of each.
    std::unordered_map<QString, int> _committing;
    // The puts under way of each user that has had one, which a removal of the user's folder
    // shuts out and waits for (with how many such removals are under way).
    struct UserPuts {
        WorkGate gate;
        int wipes = 0;
    };
    std::unordered_map<std::string, UserPuts> _userPuts;
};

}  // namespace nookbox
