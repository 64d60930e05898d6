#include "platform/qt/QtFolderPicker.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>

#include <QCoroSignal>

namespace nookbox {

namespace {
const char *const kPickerTitle = QT_TRANSLATE_NOOP("QtFolderPicker", "Папка хранения");

// Runs the dialog prepared by its maker, window-modal, and answers the path chosen (none when
// cancelled or when the dialog went away meanwhile).
QCoro::Task<std::optional<QString>> runDialog(QFileDialog *made)
{
    QPointer<QFileDialog> dialog = made;
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->open();
    const int result = co_await qCoro(dialog.data(), &QFileDialog::finished);
    std::optional<QString> chosen;
    if (dialog && result == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
        chosen = QDir::cleanPath(dialog->selectedFiles().constFirst());
    if (dialog)
        dialog->deleteLater();
    co_return chosen;
}
}  // namespace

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
    auto *dialog = new QFileDialog(nullptr, QCoreApplication::translate("QtFolderPicker", kPickerTitle), start);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    return runDialog(dialog);
}

QCoro::Task<std::optional<QString>> QtFolderPicker::chooseSaveFile(QString title, QString suggested)
{
    auto *dialog = new QFileDialog(nullptr, title, suggested.isEmpty() ? QDir::homePath() : suggested);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    return runDialog(dialog);
}

}  // namespace nookbox
