#pragma once
// The shared folders of the paired devices: a plain folder tree per device
// (NodeFolder::sharedFolderOf; invariant 10 of NodeFolder.h) in which it lists folders and reads, writes and deletes files by
// relative path. Every access is confined to the device's own folder: paths are opened
// component by component relative to an open folder, never following a symbolic link, so a
// link swapped in while an access runs cannot lead outside. An upload is written to a staging
// file next to its target and renamed onto it, both flushed, and uploads of one path take turns.

#include "platform/FileIo.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <coroutine>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace nookbox {

class Executor;

class SharedFolder {
public:
    // What an access found.
    enum class Access {
        ok,
        // Nothing of the kind asked for is there (or can be there: a name beyond the file
        // systems' 255-byte limit).
        missing,
        // The path is not one this device may use: not a plain relative path below its folder
        // (empty where a file is meant, "." or ".." components, empty components, a NUL byte),
        // a user id that is no plain folder name, a symbolic link on the way, or something other
        // than a regular file where one is needed.
        refused,
    };

    struct Entry {
        std::string name;  // as UTF-8; bytes that are not UTF-8 are replaced
        bool isDirectory = false;
        std::int64_t size = 0;  // of regular files; 0 for everything else
        std::int64_t modifiedMs = 0;  // milliseconds since the Unix epoch
    };
    struct Listing {
        Access access = Access::ok;
        // Folders first, then files, each by name ignoring case; links are left out.
        std::vector<Entry> entries;
    };
    struct OpenFile {
        Access access = Access::ok;
        UniqueFd fd;  // a regular file, opened for reading
        std::int64_t size = 0;
    };
    class Upload;

    // Points at which a test can step in, awaited with the relative path.
    enum class Stage {
        parentOpened,  // open, remove, upload: the target's parent folder is open, the target not yet
        uploadQueued,  // upload: another upload of the same path holds it; this one is about to wait
        uploadStaged,  // upload: the staging file is complete, not yet renamed onto the target
    };
    using TestHook = std::function<QCoro::Task<void>(Stage stage, const std::string &relativePath)>;

    // Flushes run on the executor's disk threads; it must outlive the folder.
    SharedFolder(QString storageFolder, Executor &executor);
    ~SharedFolder();
    SharedFolder(const SharedFolder &) = delete;
    SharedFolder &operator=(const SharedFolder &) = delete;

    void setTestHook(TestHook hook) { _testHook = std::move(hook); }

    // Relative paths are '/'-separated; "" is the device's own folder. File-system failures
    // throw HvnError, as does a path that runs through a file where a folder is needed (except
    // where noted).

    // The entries of a folder, which is created (with the folders above it) when missing.
    Listing list(const std::string &userId, const std::string &relativePath);
    // Opens a regular file for reading. missing (not refused) also when the user's folder or a
    // folder on the way is missing, is a file, is a link or cannot be named, and when the path
    // names a folder.
    QCoro::Task<OpenFile> open(const std::string &userId, const std::string &relativePath);
    // Deletes a regular file; missing when there is nothing to delete (also below a file).
    QCoro::Task<Access> remove(const std::string &userId, const std::string &relativePath);
    // Starts an upload: waits until no other upload holds the path, holds it, creates the
    // missing folders on the way and checks the target. The upload goes on through the
    // returned object when its access() is ok.
    QCoro::Task<Upload> beginUpload(const std::string &userId, const std::string &relativePath);
    // The files in a device's folder tree; 0 when it has none or the id cannot name one.
    std::int64_t countFiles(const std::string &userId) const;

private:
    enum class WalkResult { ok, missing, notFolder, link };
    struct PathLock {
        bool held = false;
        std::deque<std::coroutine_handle<>> waiters;
    };
    struct LockAwaiter;
    class PathHold;

    // Opens the folder named by components below the user's shared folder, one component at a
    // time without following links; create: missing folders are made (and flushed).
    WalkResult _walk(const std::string &userId, const std::vector<std::string> &components, bool create,
                     UniqueFd &out) const;
    QCoro::Task<void> _hook(Stage stage, const std::string &relativePath);
    // Whether an id can name a folder of its own below the shared folders (no separator, not "." or "..").
    static bool _namesFolder(const std::string &userId);
    void _release(const std::string &key);

    QString _storageFolder;
    Executor &_executor;
    std::unordered_map<std::string, PathLock> _uploadLocks;
    TestHook _testHook;
};

// Holds the upload's path against other uploads of it until destroyed (or moved from).
class SharedFolder::PathHold {
public:
    PathHold() = default;
    PathHold(SharedFolder *folder, std::string key);
    ~PathHold();
    PathHold(PathHold &&other) noexcept;
    PathHold &operator=(PathHold &&other) noexcept;
    PathHold(const PathHold &) = delete;
    PathHold &operator=(const PathHold &) = delete;

private:
    SharedFolder *_folder = nullptr;
    std::string _key;
};

// One upload of one path, between beginUpload and the rename onto the target. Staging writes
// "<name>.qor-upload" (a shorter name derived from the name where that would be too long) next
// to the target; commit renames it onto the target. A failed upload leaves the target as it was.
class SharedFolder::Upload {
public:
    ~Upload();
    Upload(Upload &&) = default;
    Upload &operator=(Upload &&) = default;
    Access access() const { return _access; }

    // Moves a complete, flushed file on the same file system into place as the staging file.
    // The file belongs to the upload afterwards.
    void stageFile(const QString &path);
    // Writes the bytes as the staging file and flushes them (on a disk thread).
    QCoro::Task<void> stageBytes(QByteArray bytes);
    // Renames the staging file onto the target and flushes the folder (on a disk thread).
    QCoro::Task<void> commit();

private:
    friend class SharedFolder;
    Upload() = default;

    Access _access = Access::refused;
    SharedFolder *_folder = nullptr;
    PathHold _hold;
    UniqueFd _parent;
    std::string _relativePath;
    std::string _name;
    std::string _staging;
    // A staging file may exist that no rename has taken onto the target yet.
    bool _staged = false;
};

}  // namespace nookbox
