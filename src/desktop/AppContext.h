#pragma once
// What the QML screens reach of the application: the storage service, the root entry, the
// desktop's look, the tray's presence and the folder picker. One per process, handed to the
// QML engine as the singleton "App".

#include "desktop/StorageAppEntry.h"
#include "services/StorageService.h"

#include <QObject>
#include <QTimer>
#include <QtQml/qqml.h>

class QJSEngine;
class QQmlEngine;

namespace nookbox {

class FolderPicker;
class SystemAppearance;
class SystemTray;

// The service and the entry are known to QML by their properties and signals only.
struct StorageServiceForeign {
    Q_GADGET
    QML_FOREIGN(nookbox::StorageService)
    QML_NAMED_ELEMENT(StorageService)
    QML_UNCREATABLE("made by the application")
};

struct StorageAppEntryForeign {
    Q_GADGET
    QML_FOREIGN(nookbox::StorageAppEntry)
    QML_NAMED_ELEMENT(StorageAppEntry)
    QML_UNCREATABLE("made by the application")
};

class AppContext : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(App)
    QML_SINGLETON
    Q_PROPERTY(nookbox::StorageService *service READ service CONSTANT)
    Q_PROPERTY(nookbox::StorageAppEntry *entry READ entry CONSTANT)
    Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)
    Q_PROPERTY(bool trayAvailable READ trayAvailable NOTIFY trayAvailableChanged)
    Q_PROPERTY(bool windowReady READ windowReady NOTIFY windowReadyChanged)
    // The autostart entry exists (read when the context is made, then after each change here).
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin NOTIFY launchAtLoginChanged)

public:
    // Everything must outlive the context.
    AppContext(StorageService &service, StorageAppEntry &entry, SystemAppearance &appearance, SystemTray &tray,
               FolderPicker &folderPicker, QObject *parent = nullptr);
    ~AppContext() override;

    // What the start at login runs; this process's own program when empty.
    void setLoginProgram(const QString &program) { _loginProgram = program; }

    // The instance QML engines get; set before an engine first uses "App".
    static void setInstance(AppContext *context);
    static AppContext *create(QQmlEngine *qml, QJSEngine *js);

    StorageService *service() const { return &_service; }
    StorageAppEntry *entry() const { return &_entry; }
    bool dark() const;
    bool trayAvailable() const { return _trayAvailable; }
    bool windowReady() const { return _windowReady; }
    void setWindowReady();

    bool launchAtLogin() const { return _launchAtLogin; }
    // Writes or removes the autostart entry that starts this executable with --minimized; the
    // error's text, or empty when it worked.
    Q_INVOKABLE QString setLaunchAtLogin(bool on);

    // Opens the folder picker; folderPicked reports the outcome with the id returned.
    Q_INVOKABLE int pickFolder(const QString &startIn);
    // Opens the dialog that chooses a file to save to; saveFileChosen reports the outcome with
    // the id returned. suggested: a file name in the home folder, or a path.
    Q_INVOKABLE int pickSaveFile(const QString &title, const QString &suggested);
    // Puts the text on the system clipboard.
    Q_INVOKABLE void copyToClipboard(const QString &text);
    // Unix seconds now.
    Q_INVOKABLE qint64 now() const;
    // Asks the main window to show a page (0 overview, 1 devices, 2 events, 3 settings).
    void requestPage(int page) { Q_EMIT pageRequested(page); }

Q_SIGNALS:
    void darkChanged();
    void trayAvailableChanged();
    void windowReadyChanged();
    void launchAtLoginChanged();
    // chosen false: the picker was cancelled (path empty).
    void folderPicked(int requestId, const QString &path, bool chosen);
    void saveFileChosen(int requestId, const QString &path, bool chosen);
    void pageRequested(int page);

private:
    QCoro::Task<void> _pick(int id, QString startIn);
    QCoro::Task<void> _pickSave(int id, QString title, QString suggested);
    void _checkTray();

    StorageService &_service;
    StorageAppEntry &_entry;
    SystemAppearance &_appearance;
    SystemTray &_tray;
    FolderPicker &_folderPicker;
    QString _loginProgram;
    bool _trayAvailable = false;
    bool _windowReady = false;
    bool _launchAtLogin = false;
    int _nextPickId = 1;
    // A tray can appear or go away while the application runs (a panel restarted).
    QTimer _trayCheck;
};

// Display formatting for the screens, as the singleton "Format".
class FormatFunctions : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Format)
    QML_SINGLETON
public:
    using QObject::QObject;
    Q_INVOKABLE QString formatBytes(qint64 bytes) const;
    // "1 файл", "2 файла", "5 файлов".
    Q_INVOKABLE QString fileCount(qint64 files) const;
    // A folder path for a wrapping text: a line may break after a "/", not inside a name (a
    // zero-width space after each "/", no-break spaces and joined hyphens inside names).
    // Display only: the text is not the path any more.
    Q_INVOKABLE QString pathText(const QString &path) const;
    Q_INVOKABLE QString formatTimestamp(qint64 unixSeconds) const;
    Q_INVOKABLE QString peerFingerprint(const QString &keyText) const;
};

}  // namespace nookbox
