import QtQuick
import QtQuick.Layouts
import QtQuick.Window
import Nookbox.Ui

// Page 0: whether the node runs and how it is reached, pairing codes with their QR code, and
// the node's identity.
PageScaffold {
    id: root
    objectName: "homeScreen"
    required property StorageService service
    signal openPage(int index)
    signal message(string text)
    title: qsTr("Обзор")

    // The machine's addresses, read once when the page is made.
    property var addresses: []
    readonly property bool running: service.running
    readonly property string code: service.pairCode
    readonly property string freeSpacePrefix: qsTr("Свободно: ")
    readonly property string lowSpaceText: qsTr("Мало места на диске: новые загрузки могут быть отклонены")
    // Seconds left of the code on offer; counted down by the timer below, which runs only while
    // a code is shown in a visible window.
    property int ttlRemaining: 0
    function updateCountdown() {
        root.service.clearExpiredCode()
        root.ttlRemaining = root.code === "" ? 0
                          : Math.max(0, Math.min(300, root.service.pairCodeExpiresAt - App.now()))
    }
    onCodeChanged: root.updateCountdown()
    readonly property string payload: {
        root.code
        // Its signal, changed(), also tells of the reach channels: the payload says whether mDNS is up.
        root.service.running
        root.service.listenPort
        return root.code === "" ? "" : root.service.pairingPayload()
    }
    // The node's URLs on the LAN, one per line, never broken inside one.
    readonly property var lanUrls: {
        root.service.listenPort
        return root.addresses.length === 0 ? [] : root.service.lanUrls()
    }

    Component.onCompleted: {
        root.addresses = root.service.machineAddresses()
        root.updateCountdown()
    }

    Timer {
        objectName: "countdownTimer"
        interval: 1000
        repeat: true
        running: root.code !== "" && root.visible && root.Window.window !== null && root.Window.window.visible
        onTriggered: root.updateCountdown()
        onRunningChanged: if (running) root.updateCountdown()
    }

    // A new code and its QR come into view, once the layout has made room for them.
    Timer {
        id: revealCode
        interval: 50
        onTriggered: root.scroller.reveal(pairingArea)
    }
    Connections {
        target: root
        function onCodeChanged() {
            if (root.code !== "")
                revealCode.restart()
        }
    }

    function copy(label, text) {
        App.copyToClipboard(text)
        root.message(qsTr("%1 скопировано").arg(label))
    }

    headerActions: [
        LiveBadge { objectName: "liveBadge"; running: root.running }
    ]

    AppText {
        Layout.fillWidth: true
        role: "headlineSmall"
        font.weight: Font.Bold
        text: qsTr("Личное хранилище")
    }
    AppText {
        objectName: "statusSentence"
        Layout.fillWidth: true
        Layout.topMargin: -8
        role: "bodyLarge"
        color: Theme.onSurfaceVariant
        wrapMode: Text.Wrap
        text: root.running ? qsTr("Нода работает, данные доступны вашим устройствам.")
                           : qsTr("Нода остановлена. Запустите её для синхронизации.")
    }

    // Quick actions: one row from 620 px of width, stacked below.
    GridLayout {
        objectName: "quickActions"
        readonly property bool stacked: width < 620
        Layout.fillWidth: true
        columns: stacked ? 1 : 3
        rowSpacing: 8
        columnSpacing: 16
        QuickAction {
            objectName: "quickDevices"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            glyph: Icons.devices; title: qsTr("Устройства"); subtitle: qsTr("Доступ к файлам")
            onClicked: root.openPage(1)
        }
        QuickAction {
            objectName: "quickEvents"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            glyph: Icons.history; title: qsTr("События"); subtitle: qsTr("История операций")
            onClicked: root.openPage(2)
        }
        QuickAction {
            objectName: "quickSettings"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            glyph: Icons.tune; title: qsTr("Настроить"); subtitle: qsTr("Папка и сеть")
            onClicked: root.openPage(3)
        }
    }

    // The node's state and its reach channels.
    Card {
        objectName: "statusCard"
        Layout.fillWidth: true
        tint: root.running ? Theme.primary : "transparent"
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            AppText {
                id: statusTitle
                objectName: "statusTitle"
                // The dot sits in the title's left padding, on its first line also when it wraps.
                leftPadding: 22
                Rectangle {
                    objectName: "statusCardDot"
                    x: 0
                    y: statusTitle.topPadding + (Theme.titleMediumLine - height) / 2
                    width: 10; height: 10; radius: 5
                    color: root.running ? Theme.primary : Theme.outline
                    Behavior on color { ColorAnimation { duration: Theme.animationMs } }
                }
                Layout.fillWidth: true
                role: "titleMedium"
                font.weight: Font.Bold
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                text: root.running ? qsTr("Хранилище готово") : qsTr("Хранилище остановлено")
            }
            AppSwitch {
                objectName: "serverSwitch"
                Accessible.name: qsTr("Сервер")
                checked: root.running
                // Whatever its new position: the service decides and the switch follows.
                onToggled: {
                    root.service.toggleListening()
                    checked = Qt.binding(() => root.running)
                }
            }
        }
        // A port or folder change that did not take: why, and what runs instead, until the next action.
        AppText {
            objectName: "statusChangeError"
            visible: text !== ""
            Layout.fillWidth: true
            role: "bodyMedium"
            color: Theme.error
            wrapMode: Text.Wrap
            text: root.service.changeError
        }
        ColumnLayout {
            objectName: "statusDetails"
            visible: root.running
            Layout.fillWidth: true
            Layout.leftMargin: 22
            spacing: 4
            AppText { role: "bodyMedium"; text: qsTr("Порт: %1").arg(root.service.listenPort) }
            Repeater {
                objectName: "reachLines"
                model: ReachListModel { service: root.service }
                delegate: AppText {
                    required property string name
                    required property string summary
                    objectName: "reach_" + name
                    Layout.fillWidth: true; role: "bodyMedium"; wrapMode: Text.Wrap
                    text: summary
                }
            }
            ColumnLayout {
                objectName: "lanLine"
                visible: root.lanUrls.length > 0
                Layout.fillWidth: true
                spacing: 0
                Repeater {
                    model: root.lanUrls
                    delegate: AppText {
                        required property string modelData
                        required property int index
                        Layout.fillWidth: true; role: "mono"; wrapMode: Text.NoWrap; elide: Text.ElideRight
                        text: (index === 0 ? "LAN: " : "     ") + modelData
                    }
                }
            }
        }
    }

    // Folder and usage: side by side from 680 px of width.
    GridLayout {
        objectName: "infoCards"
        readonly property bool stacked: width < 680
        Layout.fillWidth: true
        columns: stacked ? 1 : 2
        rowSpacing: 16
        columnSpacing: 16
        InfoCard {
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            Layout.fillHeight: true
            glyph: Icons.folder
            label: qsTr("Папка хранения")
            mono: true
            value: root.service.storagePath !== "" ? Format.pathText(root.service.storagePath) : "—"
        }
        InfoCard {
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            Layout.fillHeight: true
            glyph: Icons.dataUsage
            label: qsTr("Использование")
            valueObjectName: "usageValue"
            value: Format.formatBytes(root.service.usedBytes) + " · " + Format.fileCount(root.service.usedFiles)
            detailObjectName: "freeSpaceValue"
            detail: root.service.freeBytes >= 0 ? root.freeSpacePrefix + Format.formatBytes(root.service.freeBytes) : ""
            warningObjectName: "lowSpaceWarning"
            warning: root.service.lowOnSpace ? root.lowSpaceText : ""
        }
    }

    AppText { Layout.topMargin: 8; role: "titleMedium"; text: qsTr("Сопряжение с нодой") }
    AppText {
        Layout.fillWidth: true
        Layout.topMargin: -8
        role: "bodyMedium"
        color: Theme.onSurfaceVariant
        wrapMode: Text.Wrap
        text: qsTr("Сгенерируйте код и введите его на ноде (larkspur backend desk_node). Код одноразовый, действует 5 минут.")
    }

    // The code on screen was used: the device that paired with it, in its place.
    Rectangle {
        objectName: "pairedNotice"
        visible: root.code === "" && root.service.pairedDevice !== ""
        Layout.fillWidth: true
        implicitHeight: pairedText.implicitHeight + 32
        radius: 12
        color: Theme.primaryContainer
        AppText {
            id: pairedText
            objectName: "pairedText"
            anchors.centerIn: parent
            width: parent.width - 32
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            role: "titleMedium"
            color: Theme.onPrimaryContainer
            text: qsTr("Устройство «%1» подключено").arg(root.service.pairedDevice)
        }
    }

    ColumnLayout {
        id: pairingArea
        objectName: "pairingArea"
        visible: root.code !== ""
        Layout.fillWidth: true
        spacing: 16
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: codeColumn.implicitHeight + 32
            radius: 12
            color: Theme.primaryContainer
            Behavior on color { ColorAnimation { duration: Theme.animationMs } }
            ColumnLayout {
                id: codeColumn
                anchors.centerIn: parent
                spacing: 4
                AppText {
                    objectName: "pairCode"
                    // Read digit by digit, not as one large number.
                    Accessible.name: qsTr("Код сопряжения: %1").arg(root.code.split("").join(" "))
                    Layout.alignment: Qt.AlignHCenter
                    role: "codeDigits"
                    font.letterSpacing: 8
                    color: Theme.onPrimaryContainer
                    text: root.code
                }
                AppText {
                    objectName: "pairCountdown"
                    Layout.alignment: Qt.AlignHCenter
                    role: "bodyMedium"
                    color: Theme.onPrimaryContainer
                    text: qsTr("осталось %1 с").arg(root.ttlRemaining)
                }
            }
        }
        PairingQrCard {
            Layout.fillWidth: true
            payload: root.payload
        }
        OutlinedButton {
            objectName: "copyJsonButton"
            Layout.alignment: Qt.AlignHCenter
            iconGlyph: Icons.dataObject
            text: qsTr("Копировать JSON для ноды")
            onClicked: {
                const json = root.service.pairingPayload()
                if (json !== "")
                    root.copy(qsTr("Pairing JSON"), json)
            }
        }
    }

    FilledButton {
        objectName: "codeButton"
        iconGlyph: Icons.link
        text: root.code === "" ? qsTr("Сгенерировать код") : qsTr("Новый код")
        enabled: root.running
        onClicked: root.service.requestPairingCode()
    }

    AppText { Layout.topMargin: 8; role: "titleMedium"; text: qsTr("Идентификация nookbox") }
    CopyRow {
        Layout.fillWidth: true
        label: "Fingerprint"
        value: root.service.fingerprint !== "" ? root.service.fingerprint : "—"
        onCopyRequested: root.copy(qsTr("Fingerprint"), root.service.fingerprint)
    }
    CopyRow {
        Layout.fillWidth: true
        label: qsTr("Публичный ключ")
        value: root.service.storagePubkey !== "" ? root.service.storagePubkey : "—"
        onCopyRequested: root.copy(qsTr("Ключ"), root.service.storagePubkey)
    }
}
