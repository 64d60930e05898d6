import QtQuick
import Nookbox.Ui
import QtQuick.Layouts

// The node could not start: what happened and what to do, in Russian; what can help (keys in a
// file, another folder, another port) besides "Повторить"; the node's own English text under
// "Подробнее", selectable and copyable for a bug report.
Item {
    id: root
    objectName: "errorScreen"
    required property StorageService service
    readonly property string action: service.errorAction
    property bool showDetails: false
    property int pickRequest: 0
    // Why the last action offered here did not even start (a port that is not a number).
    property string actionError: ""
    readonly property string unknownError: qsTr("Неизвестная ошибка")

    Connections {
        target: App
        function onFolderPicked(requestId, path, chosen) {
            if (requestId === root.pickRequest && chosen)
                root.service.retryInFolder(path)
        }
    }
    Connections {
        target: root.service
        function onOperationFinished(id, operation, error) {
            // A start there that fails shows as the error phase; only a port that is not one comes here.
            root.actionError = operation === StorageService.RetryWith && error !== "" ? qsTr("Введите номер порта от %1 до %2.").arg(root.service.minPort).arg(root.service.maxPort) : ""
        }
    }

    readonly property KeyboardScroll scroller: KeyboardScroll { flickable: flick }
    Keys.onPressed: (event) => root.scroller.scrollKey(event)

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: Math.max(height, column.implicitHeight + 48)
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        ColumnLayout {
            id: column
            x: (parent.width - width) / 2
            y: Math.max(24, (parent.height - implicitHeight) / 2)
            width: Math.min(root.width - 48, 520)
            spacing: 16

            Icon {
                Layout.alignment: Qt.AlignHCenter
                glyph: Icons.errorOutline
                size: 48
                color: Theme.error
            }
            AppText {
                objectName: "errorText"
                Layout.fillWidth: true
                role: "bodyLarge"
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: root.service.errorText !== "" ? root.service.errorText : root.unknownError
            }

            // Keys in a file of the user's own: what that means, then the switch.
            ColumnLayout {
                visible: root.action === "useFileKeyStore"
                Layout.fillWidth: true
                spacing: 8
                AppText {
                    objectName: "fileKeyStoreExplanation"
                    Layout.fillWidth: true
                    role: "bodyMedium"
                    color: Theme.onSurfaceVariant
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    text: qsTr("Ключи узла будут храниться в файле ~/.config/nookbox/keys, который может читать только "
                          + "ваша учётная запись, — и при этом запуске, и в следующих. Кто получит копию этого файла, "
                          + "сможет действовать от имени узла. Данные, зашифрованные ключом из связки, этим ключом "
                          + "не откроются: для них разблокируйте связку.")
                }
                TonalButton {
                    objectName: "useFileKeyStoreButton"
                    Layout.alignment: Qt.AlignHCenter
                    text: qsTr("Хранить ключи в файле")
                    enabled: !root.service.busy
                    onClicked: root.service.useFileKeyStore()
                }
            }

            TonalButton {
                objectName: "chooseFolderButton"
                visible: root.action === "chooseFolder"
                Layout.alignment: Qt.AlignHCenter
                text: qsTr("Выбрать другую папку")
                iconGlyph: Icons.folderOpen
                enabled: !root.service.busy
                onClicked: root.pickRequest = App.pickFolder(root.service.storagePath !== ""
                                                             ? root.service.storagePath : root.service.defaultFolder())
            }

            ColumnLayout {
                visible: root.action === "choosePort"
                Layout.alignment: Qt.AlignHCenter
                spacing: 4
                RowLayout {
                    Layout.alignment: Qt.AlignHCenter
                    spacing: 12
                    OutlinedTextField {
                        id: portField
                        objectName: "errorPortField"
                        Layout.preferredWidth: 140
                        label: qsTr("Другой порт")
                        inputMethodHints: Qt.ImhDigitsOnly
                        Component.onCompleted: text = String(root.service.listenPort === root.service.maxPort ? root.service.defaultPort : root.service.listenPort + 1)
                        onAccepted: root.service.retryOnPort(text)
                    }
                    TonalButton {
                        objectName: "retryOnPortButton"
                        text: qsTr("Запустить на этом порту")
                        enabled: !root.service.busy
                        onClicked: root.service.retryOnPort(portField.text)
                    }
                }
                AppText {
                    objectName: "errorPortHint"
                    visible: root.actionError !== ""
                    Layout.alignment: Qt.AlignHCenter
                    role: "bodySmall"
                    color: Theme.error
                    text: root.actionError
                }
            }

            FilledButton {
                objectName: "retryButton"
                Layout.alignment: Qt.AlignHCenter
                text: qsTr("Повторить")
                enabled: !root.service.busy
                onClicked: root.service.retryInit()
            }

            TextButton {
                objectName: "detailsButton"
                Layout.alignment: Qt.AlignHCenter
                text: root.showDetails ? qsTr("Скрыть подробности") : qsTr("Подробнее")
                onClicked: root.showDetails = !root.showDetails
            }
            Card {
                objectName: "errorDetails"
                visible: root.showDetails
                Layout.fillWidth: true
                outlined: true
                CopyRow {
                    Layout.fillWidth: true
                    label: qsTr("Текст ошибки для сообщения о ней")
                    value: root.service.errorMessage !== "" ? root.service.errorMessage : "—"
                    onCopyRequested: App.copyToClipboard(value)
                }
            }
        }
    }
}
