#pragma once
// The storage folder as a node lays it out: the one place that names its entries, and the rules
// that every writer of the folder keeps. Other files refer to these rules by number ("invariant 3
// of NodeFolder.h") instead of repeating them.
//
// Words used below. Durable: the bytes are flushed (fsync/fdatasync) and so is the folder entry
// that names them; a power cut keeps what is durable and may drop anything else. A cut: a crash,
// a kill or a power cut, at any instruction. Acknowledged: answered 200 (or confirmed by ctl or
// the window); nothing is acknowledged before it is durable.
//
//  1. The folder itself. Made (with its missing parents) by the service, each new entry flushed
//     into its parent before the node keeps anything in it. At every open the database flushes
//     the folder and its parent again, so a folder made by hand is durable too before anything
//     is acknowledged in it. Nothing else in it belongs to the node: a start that fails in a
//     folder made for it removes the entries named here and leaves the folder when anything else
//     is there (isNodeEntry).
//
//  2. ".lock": one node per folder. Opened (created, 0600) and locked with flock by FolderLock
//     before anything else in the folder is opened, held for the node's life, with the holder's
//     process id written in it for the message a second node gives. Never flushed: the lock is the
//     kernel's and dies with the process; a file lost at a power cut is made again at the next
//     start.
//
//  3. "meta.db" with "meta.db-wal" (its log) and "meta.db-shm" (SQLite's index of the log, never
//     state): the metadata database while the node runs, written by MetaDb only. A change is
//     acknowledged once its commit is in the log and the log is flushed (group commit), so the
//     two files on disk hold every acknowledged change; their entries are made durable at open.
//     A cut leaves them as they are: the next open lets SQLite replay the log. A plain file that
//     SQLite opens is the newest state there is, whatever lies beside it (invariant 4).
//
//  4. "meta.db.enc": the database at rest when a key exists, made only from a closed and
//     checkpointed database: written and flushed as "meta.db.enc.tmp", renamed over
//     "meta.db.enc" (folder flushed), then the plain file's log and index are removed and the
//     plain file is overwritten with zeros and removed. At open it is decrypted into
//     "meta.db.tmp", flushed, renamed onto "meta.db" (folder flushed), and only then removed.
//     What a cut leaves, and what the next open does (MetaDbCrypto):
//       a. "meta.db.enc" alone: decrypted as above.
//       b. both, the plain file usable (an SQLite header, and SQLite opens it): the plain file is
//          opened as it is, and only then does "meta.db.enc" go.
//       c. both, the plain file without a header or unusable (a cut while a stop destroyed it, or
//          before anything of a decryption reached the disk): the plain file and its log are
//          replaced by the encrypted copy's content.
//       d. neither usable: the open fails and both stay as they are.
//       e. "meta.db.tmp" (a decryption cut short) and "meta.db.enc.tmp" (an encryption cut short
//          before its rename) are never the state: the first is removed at the next open, the
//          second replaced by the next stop.
//     A stop on a full disk that cannot write the encrypted copy even after giving up the reserve
//     (invariant 7) leaves the plain database and its log: case b at the next open.
//
//  5. "meta.db.enc.prev": a hard link to "meta.db.enc" as it was found at open (older links are
//     replaced), removed once the next stop has written a new encrypted copy. A copy to fall back
//     on by hand; the node never reads it.
//
//  6. "keys.json": insecure key mode only (development): the node's identity seed in plain text,
//     written privately and durably by SecureKeyStore. In secure mode a seed found there moves into
//     the key store and the file goes once the key store gives the same seed back.
//
//  7. ".space-reserve": 8 MiB of zeros kept by StorageSpace so that deletions can be committed,
//     and the database encrypted at a stop, on a full disk; given up when a write finds the disk
//     full, made again in the background once the node listens and there is room. Its data is
//     flushed, its entry not: a cut may lose it, and it is simply made again.
//
//  8. ".tmp" (0700): request bodies spooled by the server and blob files being written by
//     BlobStore, under names of their own. It lies in the folder so that a finished file is
//     renamed into place on the same file system. No request is in flight before the node first
//     listens, so whatever a cut left there is stale: its files are removed at every start, and at a
//     stop once no handler runs.
//
//  9. "users/<user id>/blobs/ab/cd/<hash>": one file per device and blob, written by BlobStore.
//     An upload's data is flushed, the file renamed into place and its folders flushed (each
//     folder made on the way flushed into its parent), then its row is committed and the log
//     flushed, then it is answered. A deletion commits and flushes the row first and removes the
//     file after. So a cut may leave a blob file without its row (an upload not yet answered, a
//     deletion or collection step between its row and its file), never a row of a present blob
//     without its file; a file whose row does not say the blob is present is never served.
//     "users/<user id>" goes as a whole when a device is wiped; a wipe cut short leaves files
//     without rows. Files without rows are removed by the sweep after an unclean stop
//     (invariant 11).
//
// 10. "shared/<user id>/...": each device's own tree of shared files, written by SharedFolder.
//     No rows: the file system is the record. A file is written to a staging file beside its
//     target, flushed, renamed onto it and the folder flushed; each folder made on the way is
//     flushed into its parent first. A cut leaves the old file or the new one, never a mix, and
//     may leave the staging file, which the next upload of that path replaces.
//
// 11. ".clean-stop": left by a stop that finished (its database closed) when no blob file can lie
//     without its row: the last sweep ran to its end, and no collection step or wipe failed since.
//     A request handler still running when the stop's wait for handlers ran out
//     (StorageApp::kHandlerWait) may complete an upload after the close, without its row: such a
//     stop leaves no mark. Removed at start, after the database opened and before the node listens;
//     without it the sweep of invariant 9 runs in the background once the node listens. Neither
//     change is flushed by itself: a lost mark only costs a sweep, and its removal reaches the
//     disk with the first flush of the storage folder, which a run's first blob upload makes (its
//     folder chain starts at the storage folder) before any blob file of that run is renamed into
//     place.
//
// 12. ".move-incomplete": in a folder the node's data is being moved into (FolderMove.h), made
//     durable before the first entry is copied there and removed, durably, only once every
//     copied file and folder is. The move is complete when the settings name the new folder,
//     which they do only after the mark is gone; until then the old folder is the node's and is
//     left untouched. A folder holding the mark is what a move cut short left: the next move may
//     write over it.

#include <QString>
#include <QStringView>

#include <optional>
#include <string>
#include <string_view>

namespace nookbox {

class NodeFolder {
public:
    // path as the caller gives it; entry paths are path + "/" + name.
    explicit NodeFolder(QString path);

    const QString &path() const { return _path; }

    QString lockFile() const;  // invariant 2
    QString database() const;  // invariant 3
    QString databaseLog() const;
    QString databaseLogIndex() const;
    QString databaseStaging() const;  // invariant 4
    QString encryptedDatabase() const;
    QString encryptedDatabaseStaging() const;
    QString previousEncryptedDatabase() const;  // invariant 5
    QString insecureSeedFile() const;  // invariant 6
    QString spaceReserve() const;  // invariant 7
    QString spool() const;  // invariant 8
    QString users() const;  // invariant 9
    QString userFolder(std::string_view userId) const;
    // The blob file of a valid user id and hash (BlobStore checks both).
    QString blobFile(std::string_view userId, std::string_view hash) const;
    QString shared() const;  // invariant 10
    QString sharedFolderOf(std::string_view userId) const;
    QString cleanStopMark() const;  // invariant 11
    QString moveIncompleteMark() const;  // invariant 12

    // For code that walks the folder by name rather than by path: "shared" for SharedFolder's
    // walk that opens each step without following links, "blobs" for the sweep that reads
    // "<user id>/blobs/..." below users().
    static std::string_view sharedName();
    static std::string_view blobsName();

    // What a name directly in the folder is to the node.
    enum class Kind { file, folder };
    // The kind of entry a node makes under this name, nullopt for a name the node never makes
    // (a user's own file, say).
    static std::optional<Kind> entryKind(QStringView name);
    static bool isNodeEntry(QStringView name) { return entryKind(name).has_value(); }
    // Calls fn(name, kind) for every entry a node may make directly in the folder.
    template <class Fn>
    static void forEachEntry(Fn &&fn);

private:
    struct Entry {
        const char *name;
        Kind kind;
    };
    static const Entry *_entries(std::size_t *count);
    QString _at(std::string_view name) const;

    QString _path;
};

template <class Fn>
void NodeFolder::forEachEntry(Fn &&fn)
{
    std::size_t count = 0;
    const Entry *entries = _entries(&count);
    for (std::size_t i = 0; i < count; ++i)
        fn(QString::fromLatin1(entries[i].name), entries[i].kind);
}

}  // namespace nookbox
