#pragma once
// The shared-file endpoints of the API: each paired device has a plain folder tree below
// "<storage>/shared/<user id>" in which it lists folders and reads, writes and deletes files by
// name. Paths travel as path tokens (see PathToken). Every access is confined to the device's own
// folder: paths are opened component by component relative to an open folder, never following a
// symbolic link, so a link swapped in while a request runs cannot lead outside.
//
// The handlers run after the server has authenticated the request, checked that the user in
// the path is the signer and checked that the token decodes.

#include "platform/FileIo.h"
#include "transport/HvnServer.h"

#include <QString>

#include <QCoroTask>

#include <coroutine>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nookbox {

class FileEndpoints {
public:
    // Registers the handlers on the server; the server must outlive this object.
    FileEndpoints(HvnServer &server, const QString &storageFolder);
    ~FileEndpoints();
    FileEndpoints(const FileEndpoints &) = delete;
    FileEndpoints &operator=(const FileEndpoints &) = delete;

    // Points at which a test can step in, awaited by the handler with the relative path.
    enum class Stage {
        parentOpened,  // get, put, delete: the target's parent folder is open, the target not yet
        uploadQueued,  // put: another upload of the same path holds it; this one is about to wait
        uploadStaged,  // put: the staging file is complete, not yet renamed onto the target
    };
    using TestHook = std::function<QCoro::Task<void>(Stage stage, const std::string &relativePath)>;
    void setTestHook(TestHook hook) { _testHook = std::move(hook); }

private:
    using Fd = UniqueFd;
    enum class WalkResult { ok, missing, notFolder, link };
    struct PathLock {
        bool held = false;
        std::deque<std::coroutine_handle<>> waiters;
    };
    struct LockAwaiter;
    class UploadGuard;

    QCoro::Task<void> _handleListFiles(HvnRequest &request);
    QCoro::Task<void> _handleGetSharedFile(HvnRequest &request);
    QCoro::Task<void> _handlePutSharedFile(HvnRequest &request);
    QCoro::Task<void> _handleDeleteSharedFile(HvnRequest &request);

    // Opens the folder named by components below the user's shared folder, one component at a
    // time without following links; create: missing folders are made (and flushed).
    WalkResult _sharedEntity(const std::string &userId, const std::vector<std::string> &components, bool create,
                             Fd &out) const;
    void _invalidSharedPath(HvnRequest &request) const;
    QCoro::Task<void> _hook(Stage stage, const std::string &relativePath);
    void _releaseUpload(const std::string &key);

    QString _storageFolder;
    std::unordered_map<std::string, PathLock> _uploadLocks;
    TestHook _testHook;
};

}  // namespace nookbox
