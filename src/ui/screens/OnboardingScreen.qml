import QtQuick
import Nookbox.Ui
import QtQuick.Layouts

// First run (and after a reset): what the storage is for, the folder it will use, and the start.
Item {
    id: root
    objectName: "onboardingScreen"
    required property StorageService service
    // The chosen folder; empty until the default is known or the user picked one.
    property string folder: ""
    property bool busy: false
    property int pickRequest: 0

    Component.onCompleted: root.folder = root.service.defaultFolder()

    function pickFolder() {
        root.pickRequest = App.pickFolder(root.folder)
    }

    function proceed() {
        if (root.folder === "" || root.busy)
            return
        root.busy = true
        root.service.beginOnboarding(root.folder)
    }

    Connections {
        target: App
        function onFolderPicked(requestId, path, chosen) {
            if (requestId === root.pickRequest && chosen)
                root.folder = path
        }
    }
    Connections {
        target: root.service
        function onOperationFinished(id, operation, error) {
            if (operation === StorageService.CompleteOnboarding)
                root.busy = false
        }
    }

    readonly property KeyboardScroll scroller: KeyboardScroll { flickable: flick }
    Keys.onPressed: (event) => root.scroller.scrollKey(event)

    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 48)
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        ColumnLayout {
            id: column
            width: Math.min(parent.width - 48, 520)
            x: (parent.width - width) / 2
            y: Math.max(24, (parent.height - implicitHeight) / 2)
            spacing: 16

            Icon {
                Layout.alignment: Qt.AlignHCenter
                glyph: Icons.storage
                size: 56
                color: Theme.primary
            }
            AppText {
                Layout.fillWidth: true
                role: "headlineSmall"
                font.weight: Font.Bold
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: qsTr("Личное хранилище")
            }
            AppText {
                Layout.fillWidth: true
                role: "bodyLarge"
                color: Theme.onSurfaceVariant
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: qsTr("Выберите папку на этом компьютере для E2EE-блобов мессенджера. ПК видит только шифротекст — ключи остаются у клиентов.")
            }
            Rectangle {
                objectName: "syncWarning"
                Layout.fillWidth: true
                Layout.topMargin: 8
                implicitHeight: warningRow.implicitHeight + 24
                radius: 12
                color: Theme.errorContainer
                Behavior on color { ColorAnimation { duration: Theme.animationMs } }
                RowLayout {
                    id: warningRow
                    anchors.fill: parent
                    anchors.margins: 12
                    spacing: 12
                    Icon {
                        Layout.alignment: Qt.AlignTop
                        glyph: Icons.warning
                        size: 20
                        color: Theme.error
                    }
                    AppText {
                        Layout.fillWidth: true
                        role: "bodySmall"
                        color: Theme.onErrorContainer
                        wrapMode: Text.Wrap
                        text: qsTr("Не выбирайте папку внутри iCloud, Dropbox или OneDrive — синхронизация может повредить данные.")
                    }
                }
            }
            AppText {
                Layout.topMargin: 8
                role: "titleMedium"
                text: qsTr("Папка хранения")
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: folderText.implicitHeight + 24
                radius: 8
                color: "transparent"
                border.width: 1
                border.color: Theme.outlineVariant
                Behavior on border.color { ColorAnimation { duration: Theme.animationMs } }
                AppText {
                    id: folderText
                    objectName: "folderText"
                    anchors.fill: parent
                    anchors.margins: 12
                    role: "mono"
                    wrapMode: Text.WrapAnywhere
                    text: root.folder !== "" ? root.folder : "…"
                }
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 8
                spacing: 8
                OutlinedButton {
                    objectName: "pickButton"
                    text: qsTr("Выбрать другую")
                    iconGlyph: Icons.folderOpen
                    enabled: !root.busy
                    onClicked: root.pickFolder()
                }
                Item { Layout.fillWidth: true }
                FilledButton {
                    objectName: "continueButton"
                    text: qsTr("Продолжить")
                    busy: root.busy
                    enabled: !root.busy && root.folder !== ""
                    onClicked: root.proceed()
                }
            }
        }
    }
}
