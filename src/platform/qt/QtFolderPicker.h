#pragma once
// FolderPicker on QFileDialog (the desktop's own dialog where the platform theme provides one).

#include "platform/FolderPicker.h"

namespace nookbox {

class QtFolderPicker : public FolderPicker {
public:
    QCoro::Task<std::optional<QString>> chooseFolder(QString startIn) override;
    QCoro::Task<std::optional<QString>> chooseSaveFile(QString title, QString suggested) override;
};

}  // namespace nookbox
