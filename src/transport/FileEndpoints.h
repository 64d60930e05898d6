#pragma once
// The shared-file endpoints of the API: each paired device lists folders and reads, writes and
// deletes files by name in its own folder tree (see SharedFolder, which keeps every access
// inside it). Paths travel as path tokens (see PathToken); this part turns requests into folder
// accesses and their outcomes into replies.
//
// The handlers run after the server has authenticated the request, checked that the user in
// the path is the signer and checked that the token decodes.

#include "storage/SharedFolder.h"
#include "transport/HvnServer.h"

#include <QString>

#include <QCoroTask>

namespace nookbox {

class FileEndpoints {
public:
    // Registers the handlers on the server; the server must outlive this object.
    FileEndpoints(HvnServer &server, const QString &storageFolder);
    ~FileEndpoints();
    FileEndpoints(const FileEndpoints &) = delete;
    FileEndpoints &operator=(const FileEndpoints &) = delete;

    // Points at which a test can step in (see SharedFolder::Stage).
    using Stage = SharedFolder::Stage;
    using TestHook = SharedFolder::TestHook;
    void setTestHook(TestHook hook) { _folder.setTestHook(std::move(hook)); }

private:
    QCoro::Task<void> _handleListFiles(HvnRequest &request);
    QCoro::Task<void> _handleGetSharedFile(HvnRequest &request);
    QCoro::Task<void> _handlePutSharedFile(HvnRequest &request);
    QCoro::Task<void> _handleDeleteSharedFile(HvnRequest &request);

    SharedFolder _folder;
};

}  // namespace nookbox
