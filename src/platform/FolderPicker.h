#pragma once
// The system's dialog for choosing a folder.

#include <QString>

#include <QCoroTask>

#include <optional>

namespace nookbox {

class FolderPicker {
public:
    virtual ~FolderPicker() = default;
    // The folder the user chose, or nothing when the dialog was cancelled. startIn: the folder
    // the dialog opens at (may be empty or not exist yet).
    virtual QCoro::Task<std::optional<QString>> chooseFolder(QString startIn) = 0;
};

}  // namespace nookbox
