import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Nookbox.Ui

// Page 3: the storage folder, the port, the tray behaviour, the start at login, the backup of the
// node's keys and the reset of the first-run setup.
PageScaffold {
    id: root
    objectName: "settingsScreen"
    required property StorageService service
    signal message(string text)
    title: qsTr("Настройки")

    property bool busy: false
    // The operation started and waited for, and what to say after it worked.
    property int pendingRun: -1
    property string successMessage: ""
    property int pickRequest: 0
    property string pickedFolder: ""

    readonly property string portRangeText: qsTr("Порт должен быть %1–%2").arg(root.service.minPort).arg(root.service.maxPort)

    // The backup of the keys: the file chosen in the save dialog, the operation writing it.
    property int backupPickRequest: 0
    property string backupPath: ""
    property int backupRun: -1
    readonly property int minPassphraseLength: 8
    readonly property string keyGlyph: "\ue73c"
    readonly property string backupTitle: qsTr("Резервная копия ключей")
    readonly property string backupExplanation: qsTr("Файл с ключами этого узла, защищённый паролем. С ним и копией папки хранения узел можно перенести на другой компьютер или в другую учётную запись, не подключая устройства заново. Любой, у кого есть файл и пароль, может действовать от имени этого узла: храните их отдельно друг от друга.")

    function openBackupDialog(path) {
        root.backupPath = path
        passphraseField.text = ""
        passphraseAgainField.text = ""
        backupError.text = ""
        backupDialog.open()
    }
    // Checks the two entries; on success the node writes the file and the fields are emptied.
    function saveBackup() {
        const passphrase = passphraseField.text
        if (passphrase.length < root.minPassphraseLength) {
            backupError.text = qsTr("Пароль должен быть не короче %n символов", "", root.minPassphraseLength)
            return
        }
        if (passphrase !== passphraseAgainField.text) {
            backupError.text = qsTr("Пароли не совпадают")
            return
        }
        backupDialog.close()
        root.busy = true
        root.backupRun = root.service.backUpKeys(root.backupPath, passphrase)
        passphraseField.text = ""
        passphraseAgainField.text = ""
    }

    // Folder and port changes: busy while they run; an error becomes a message.
    function changePort(port) {
        root.busy = true
        root.successMessage = qsTr("Порт обновлён: %1").arg(port)
        root.pendingRun = root.service.changePort(String(port))
    }
    function changeFolder(folder) {
        root.busy = true
        root.successMessage = ""
        root.pendingRun = root.service.changeStoragePath(folder)
    }

    Connections {
        target: root.service
        function onOperationFinished(id, operation, error) {
            if (id === root.backupRun) {
                root.backupRun = -1
                root.busy = false
                root.message(error !== "" ? qsTr("Ошибка: %1").arg(error) : qsTr("Резервная копия ключей сохранена: %1").arg(root.backupPath))
                return
            }
            // The switch went back to the saved value by itself; say why.
            if (operation === StorageService.SetMinimizeToTray && error !== "") {
                root.message(qsTr("Не удалось сохранить настройку: %1").arg(error))
                return
            }
            if (id !== root.pendingRun)
                return
            root.pendingRun = -1
            if (error !== "")
                root.message(root.service.changeError !== "" ? root.service.changeError : qsTr("Ошибка: %1").arg(error))
            else if (root.successMessage !== "")
                root.message(root.successMessage)
            root.busy = false
        }
    }

    function openFolderDialog() { folderDialog.open() }
    function openResetDialog() { resetDialog.open() }
    function closeDialogs() {
        folderDialog.close()
        resetDialog.close()
        backupDialog.close()
    }

    function savePort() {
        const text = portField.text.trim()
        const port = /^[0-9]+$/.test(text) ? parseInt(text, 10) : NaN
        if (isNaN(port) || port < root.service.minPort || port > root.service.maxPort) {
            root.message(root.portRangeText)
            return
        }
        if (port === root.service.listenPort)
            return
        root.changePort(port)
    }

    Connections {
        target: App
        function onFolderPicked(requestId, path, chosen) {
            if (requestId !== root.pickRequest || !chosen)
                return
            root.pickedFolder = path
            root.openFolderDialog()
        }
        function onSaveFileChosen(requestId, path, chosen) {
            if (requestId !== root.backupPickRequest || !chosen)
                return
            root.openBackupDialog(path)
        }
    }

    AppText {
        objectName: "settingsChangeError"
        visible: text !== ""
        Layout.fillWidth: true
        role: "bodyMedium"
        color: Theme.error
        wrapMode: Text.Wrap
        text: root.service.changeError
    }
    AppText { role: "titleMedium"; color: Theme.primary; text: qsTr("Хранение") }
    RowLayout {
        Layout.fillWidth: true
        spacing: 16
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            AppText { role: "bodyLarge"; text: qsTr("Папка") }
            AppText {
                objectName: "settingsFolder"
                Layout.fillWidth: true
                role: "mono"
                color: Theme.onSurfaceVariant
                wrapMode: Text.Wrap
                text: root.service.storagePath !== "" ? Format.pathText(root.service.storagePath) : "—"
            }
        }
        OutlinedButton {
            objectName: "changeFolderButton"
            text: qsTr("Сменить")
            onClicked: root.pickRequest = App.pickFolder(root.service.storagePath)
        }
    }

    Rectangle { Layout.fillWidth: true; height: 1; color: Theme.outlineVariant }
    AppText { role: "titleMedium"; color: Theme.primary; text: qsTr("Сеть") }
    RowLayout {
        spacing: 16
        OutlinedTextField {
            id: portField
            objectName: "portField"
            Layout.preferredWidth: 160
            label: qsTr("Порт HTTP")
            inputMethodHints: Qt.ImhDigitsOnly
            // The saved port when the page is made; not rewritten afterwards.
            Component.onCompleted: text = String(root.service.settingsPort)
            onAccepted: root.savePort()
        }
        FilledButton {
            objectName: "applyPortButton"
            text: qsTr("Применить")
            onClicked: root.savePort()
        }
    }

    Rectangle { Layout.fillWidth: true; height: 1; color: Theme.outlineVariant }
    AppText { role: "titleMedium"; color: Theme.primary; text: qsTr("Приложение") }
    RowLayout {
        Layout.fillWidth: true
        spacing: 16
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            AppText {
                Layout.fillWidth: true
                role: "bodyLarge"
                wrapMode: Text.Wrap
                id: trayTitle
                text: qsTr("Сворачивать в tray при закрытии")
            }
            AppText {
                objectName: "traySubtitle"
                id: traySubtitle
                Layout.fillWidth: true
                role: "bodyMedium"
                color: Theme.onSurfaceVariant
                wrapMode: Text.Wrap
                // Without a tray on this desktop the window goes to the taskbar instead.
                text: App.trayAvailable ? qsTr("Сервер продолжит работу в фоне")
                                        : qsTr("Сервер продолжит работу в фоне. Области уведомлений (tray) на этом рабочем столе нет: окно свернётся на панель задач")
            }
        }
        AppSwitch {
            objectName: "traySwitch"
            Accessible.name: trayTitle.text
            Accessible.description: traySubtitle.text
            checked: root.service.minimizeToTray
            // The switch shows the saved value: it follows once the service has saved the change.
            onToggled: {
                root.service.changeMinimizeToTray(checked)
                checked = Qt.binding(() => root.service.minimizeToTray)
            }
        }
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 16
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            AppText {
                Layout.fillWidth: true
                role: "bodyLarge"
                wrapMode: Text.Wrap
                id: loginStartTitle
                text: qsTr("Запускать при входе в систему")
            }
            AppText {
                Layout.fillWidth: true
                role: "bodyMedium"
                color: Theme.onSurfaceVariant
                wrapMode: Text.Wrap
                id: loginStartSubtitle
                text: App.trayAvailable ? qsTr("Сервер начнёт работу сразу, окно останется в tray")
                                        : qsTr("Сервер начнёт работу сразу, окно будет свёрнуто на панель задач")
            }
        }
        AppSwitch {
            objectName: "loginStartSwitch"
            Accessible.name: loginStartTitle.text
            Accessible.description: loginStartSubtitle.text
            checked: App.launchAtLogin
            // The switch shows whether the autostart entry is there.
            onToggled: {
                const error = App.setLaunchAtLogin(checked)
                if (error !== "")
                    root.message(qsTr("Ошибка: %1").arg(error))
                checked = Qt.binding(() => App.launchAtLogin)
            }
        }
    }

    Rectangle { Layout.fillWidth: true; height: 1; color: Theme.outlineVariant }
    AppText { role: "titleMedium"; color: Theme.primary; text: qsTr("Ключи") }
    AppText {
        objectName: "backupExplanation"
        Layout.fillWidth: true
        role: "bodyMedium"
        color: Theme.onSurfaceVariant
        wrapMode: Text.Wrap
        text: root.backupExplanation
    }
    OutlinedButton {
        objectName: "backupButton"
        iconGlyph: root.keyGlyph
        text: root.backupTitle + "…"
        onClicked: root.backupPickRequest = App.pickSaveFile(root.backupTitle, "nookbox-keys.backup")
    }

    Rectangle { Layout.fillWidth: true; height: 1; color: Theme.outlineVariant }
    OutlinedButton {
        objectName: "resetButton"
        Layout.topMargin: 8
        iconGlyph: Icons.restartAlt
        text: qsTr("Сбросить онбординг")
        onClicked: root.openResetDialog()
    }
    Spinner {
        objectName: "settingsBusy"
        visible: root.busy
        size: 32
    }

    // While a change runs nothing on the page takes the pointer.
    MouseArea {
        objectName: "busyShield"
        parent: root
        anchors.fill: parent
        z: 100
        visible: root.busy
        enabled: root.busy
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        preventStealing: true
        onWheel: wheel => wheel.accepted = true
    }

    AppDialog {
        id: folderDialog
        objectName: "folderDialog"
        title: qsTr("Сменить папку?")
        AppText {
            Layout.fillWidth: true
            role: "bodyMedium"
            color: Theme.onSurfaceVariant
            wrapMode: Text.Wrap
            text: qsTr("Сервер перезапустится с новой папкой.\nДанные в старой папке останутся на диске.")
        }
        actions: [
            TextButton { objectName: "folderCancel"; text: qsTr("Отмена"); onClicked: folderDialog.reject() },
            FilledButton { objectName: "folderOk"; text: "OK"; onClicked: folderDialog.accept() }
        ]
        onAccepted: root.changeFolder(root.pickedFolder)
    }

    AppDialog {
        id: backupDialog
        objectName: "backupDialog"
        initialFocus: passphraseField
        firstControl: passphraseField
        title: root.backupTitle
        AppText {
            Layout.fillWidth: true
            role: "bodyMedium"
            color: Theme.onSurfaceVariant
            wrapMode: Text.Wrap
            text: qsTr("Придумайте пароль не короче %n символов: без него файл не открыть. Любой, у кого есть файл и пароль, может действовать от имени этого узла.", "", root.minPassphraseLength)
        }
        AppText {
            objectName: "backupPath"
            Layout.fillWidth: true
            role: "mono"
            color: Theme.onSurfaceVariant
            wrapMode: Text.WrapAnywhere
            text: root.backupPath
        }
        OutlinedTextField {
            id: passphraseField
            objectName: "passphraseField"
            Layout.fillWidth: true
            labelBackground: Theme.surfaceContainerHigh
            label: qsTr("Пароль")
            echoMode: TextInput.Password
            inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
            onAccepted: passphraseAgainField.forceActiveFocus()
        }
        OutlinedTextField {
            id: passphraseAgainField
            objectName: "passphraseAgainField"
            Layout.fillWidth: true
            labelBackground: Theme.surfaceContainerHigh
            label: qsTr("Пароль ещё раз")
            echoMode: TextInput.Password
            inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
            onAccepted: root.saveBackup()
        }
        AppText {
            id: backupError
            objectName: "backupError"
            visible: text !== ""
            Layout.fillWidth: true
            role: "bodyMedium"
            color: Theme.error
            wrapMode: Text.Wrap
        }
        actions: [
            TextButton { objectName: "backupCancel"; text: qsTr("Отмена"); onClicked: backupDialog.reject() },
            FilledButton { objectName: "backupSave"; text: qsTr("Сохранить"); onClicked: root.saveBackup() }
        ]
        onRejected: {
            passphraseField.text = ""
            passphraseAgainField.text = ""
        }
    }

    AppDialog {
        id: resetDialog
        objectName: "resetDialog"
        title: qsTr("Сбросить настройки?")
        AppText {
            Layout.fillWidth: true
            role: "bodyMedium"
            color: Theme.onSurfaceVariant
            wrapMode: Text.Wrap
            text: qsTr("Вернётся экран онбординга. Файлы на диске не удаляются.")
        }
        actions: [
            TextButton { objectName: "resetCancel"; text: qsTr("Отмена"); onClicked: resetDialog.reject() },
            FilledButton { objectName: "resetOk"; text: "OK"; onClicked: resetDialog.accept() }
        ]
        onAccepted: root.service.resetSetup()
    }
}
