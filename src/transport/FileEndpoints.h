#pragma once
// The shared-file endpoints of the API: each paired device lists folders and reads, writes and
// deletes files by name in its own folder tree (see SharedFolder, which keeps every access
// inside it). Paths travel as path tokens (see PathToken); this part turns requests into folder
// accesses and their outcomes into replies.
//
// The handlers run after the server has authenticated the request, checked that the user in
// the path is the signer and decoded the token (HvnRequest::filePath).

#include "storage/SharedFolder.h"
#include "transport/HvnServer.h"

#include <QCoroTask>

namespace nookbox {

class FileEndpoints {
public:
    // Registers the handlers on the server; the server and the folder must outlive this object.
    FileEndpoints(HvnServer &server, SharedFolder &folder);
    ~FileEndpoints();
    FileEndpoints(const FileEndpoints &) = delete;
    FileEndpoints &operator=(const FileEndpoints &) = delete;

private:
    QCoro::Task<void> _handleListFiles(HvnRequest &request);
    QCoro::Task<void> _handleGetSharedFile(HvnRequest &request);
    QCoro::Task<void> _handlePutSharedFile(HvnRequest &request);
    QCoro::Task<void> _handleDeleteSharedFile(HvnRequest &request);

    SharedFolder &_folder;
};

}  // namespace nookbox
