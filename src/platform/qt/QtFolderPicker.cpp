#include "platform/qt/QtFolderPicker.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>

#include <QCoroSignal>

namespace nookbox {

namespace {
const QString kPickerTitle = QStringLiteral("Папка хранения");
}

QCoro::Task<std::optional<QString>> QtFolderPicker::chooseFolder(QString startIn)
{
    // Open at the nearest folder that exists (the proposed one is often not made yet, nor its
    // parent; QDir::cdUp would stop there and leave the dialog at the working folder).
    QString start = QDir::cleanPath(QDir(startIn.isEmpty() ? QDir::homePath() : startIn).absolutePath());
    while (!QFileInfo(start).isDir()) {
        const QString parent = QFileInfo(start).path();
        if (parent == start)
            break;
        start = parent;
    }
    QPointer<QFileDialog> dialog = new QFileDialog(nullptr, kPickerTitle, start);
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->open();
    const int result = co_await qCoro(dialog.data(), &QFileDialog::finished);
    std::optional<QString> chosen;
    if (dialog && result == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
        chosen = QDir::cleanPath(dialog->selectedFiles().constFirst());
    if (dialog)
        dialog->deleteLater();
    co_return chosen;
}

QCoro::Task<std::optional<QString>> QtFolderPicker::chooseSaveFile(QString title, QString suggested)
{
    QPointer<QFileDialog> dialog = new QFileDialog(nullptr, title, suggested.isEmpty() ? QDir::homePath() : suggested);
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->open();
    const int result = co_await qCoro(dialog.data(), &QFileDialog::finished);
    std::optional<QString> chosen;
    if (dialog && result == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
        chosen = QDir::cleanPath(dialog->selectedFiles().constFirst());
    if (dialog)
        dialog->deleteLater();
    co_return chosen;
}

}  // namespace nookbox
