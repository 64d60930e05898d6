#pragma once
// The system's dialogs for choosing a folder, and a file to save to.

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
    // The file the user chose to save to (an existing one only after confirming that it is
    // replaced), or nothing when cancelled. suggested: the path offered first.
    virtual QCoro::Task<std::optional<QString>> chooseSaveFile(QString title, QString suggested) = 0;
};

}  // namespace nookbox
