import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Nookbox.Ui
import QtQuick.Templates as T

// Page 1: the paired devices with their identity and usage; disconnecting one.
Item {
    id: root
    objectName: "peersScreen"
    required property StorageService service
    signal message(string text)
    readonly property int padding: width < 600 ? 16 : 24

    PeerListModel {
        id: peers
        service: root.service
    }

    // A device heard from in the last 5 minutes is online; the clock moves on while the page shows.
    readonly property int onlineSeconds: 300
    property real now: App.now()
    Timer {
        interval: 15000
        repeat: true
        running: root.visible
        triggeredOnStart: true
        onTriggered: root.now = App.now()
    }
    function online(lastSeen) { return lastSeen > 0 && root.now - lastSeen < root.onlineSeconds }
    function presence(lastSeen) {
        if (lastSeen <= 0)
            return ""
        return root.online(lastSeen) ? qsTr("в сети") : qsTr("был(а) в сети %1").arg(Format.formatTimestamp(lastSeen))
    }

    function revoke(userId, name) {
        dialog.userId = userId
        dialog.shownName = name !== "" ? name : userId
        dialog.wipe = false
        dialog.open()
    }

    function closeDialogs() { dialog.close() }

    readonly property KeyboardScroll scroller: KeyboardScroll { flickable: list }
    Keys.onPressed: (event) => root.scroller.scrollKey(event)

    // Disconnects under way (operation id to device id) and why the last one of a device failed
    // (device id to the node's message), shown in the device's card until it is tried again.
    property var revoking: ({})
    property var revokeErrors: ({})
    function disconnect(userId, wipe) {
        const errors = Object.assign({}, root.revokeErrors)
        delete errors[userId]
        root.revokeErrors = errors
        const pending = Object.assign({}, root.revoking)
        pending[root.service.disconnectDevice(userId, wipe)] = userId
        root.revoking = pending
    }
    Connections {
        target: root.service
        function onOperationFinished(id, operation, error) {
            if (operation !== StorageService.RevokePeer || root.revoking[id] === undefined)
                return
            const userId = root.revoking[id]
            const pending = Object.assign({}, root.revoking)
            delete pending[id]
            root.revoking = pending
            if (error === "")
                return
            const errors = Object.assign({}, root.revokeErrors)
            errors[userId] = error
            root.revokeErrors = errors
        }
    }

    // Rows come and go in place. A view scrolled to the top stays there, so that what is new
    // shows; one scrolled down keeps its rows where they are.
    property bool wasAtTop: true
    Connections {
        target: peers
        function onRowsAboutToBeInserted(parent, first, last) { root.wasAtTop = list.atYBeginning }
        function onRowsInserted(parent, first, last) {
            if (first === 0 && root.wasAtTop)
                list.positionViewAtBeginning()
        }
    }

    PageHeader {
        id: header
        anchors { left: parent.left; right: parent.right; top: parent.top }
        padding: root.padding
        title: qsTr("Подключённые устройства")
        AppText {
            objectName: "peersCount"
            anchors.verticalCenter: parent.verticalCenter
            visible: peers.total > 0
            rightPadding: 8
            role: "bodyMedium"
            color: Theme.onSurfaceVariant
            // While searching: how many of all are shown.
            text: peers.search.trim() === "" ? qsTr("%n устройств", "", peers.total)
                                             : qsTr("%1 из %2").arg(peers.count).arg(peers.total)
        }
        IconButton {
            objectName: "peersRefresh"
            glyph: Icons.refresh
            toolTipText: qsTr("Обновить")
            onClicked: peers.refresh()
        }
    }

    OutlinedTextField {
        id: searchField
        objectName: "peersSearch"
        // Shown once there is something to search, and kept while a search finds nothing.
        visible: peers.total > 0
        anchors { left: parent.left; right: parent.right; top: header.bottom }
        anchors.leftMargin: root.padding
        anchors.rightMargin: root.padding
        height: visible ? implicitHeight : 0
        label: qsTr("Поиск по имени или ID")
        inputMethodHints: Qt.ImhNoPredictiveText
        onTextChanged: peers.search = text
        Keys.onEscapePressed: (event) => {
            event.accepted = text !== ""
            text = ""
        }
    }

    EmptyText {
        objectName: "peersNotFound"
        visible: peers.total > 0 && peers.count === 0
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 520)
        text: qsTr("Нет устройств с «%1» в имени или ID.").arg(peers.search.trim())
    }

    EmptyText {
        objectName: "peersEmpty"
        visible: peers.total === 0
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 520)
        text: qsTr("Пока нет подключённых устройств.\nСгенерируйте код на главном экране и подтвердите подключение.")
    }

    ListView {
        id: list
        objectName: "peersList"
        // Tab goes through the rows' controls, not to the list itself; the page scrolls it.
        activeFocusOnTab: false
        Accessible.role: Accessible.List
        Accessible.name: header.title
        visible: peers.count > 0
        anchors { left: parent.left; right: parent.right; top: searchField.bottom; bottom: parent.bottom }
        anchors.topMargin: 16
        anchors.leftMargin: root.padding
        anchors.rightMargin: root.padding
        clip: true
        spacing: 12
        model: peers
        ScrollBar.vertical: AppScrollBar { view: list }
        boundsBehavior: Flickable.StopAtBounds
        footer: Item { height: root.padding }
        delegate: Card {
            id: row
            required property string userUuid
            required property string name
            required property string title
            required property string fingerprint
            required property string added
            required property string lastAccess
            required property string usage
            required property real lastSeen
            required property bool usesTls
            objectName: "peerRow_" + userUuid
            Accessible.role: Accessible.ListItem
            Accessible.name: row.title
            // Its state: whether it is online, and what it keeps here.
            Accessible.description: [root.presence(row.lastSeen), row.usesTls ? tlsChip.spoken : "", row.usage]
                                    .filter(s => s !== "").join(", ")
            width: ListView.view.width
            RowLayout {
                Layout.fillWidth: true
                spacing: 16
                Rectangle {
                    Layout.alignment: Qt.AlignTop
                    width: 40; height: 40; radius: 20
                    color: Theme.secondaryContainer
                    Icon { anchors.centerIn: parent; glyph: Icons.hub; size: 20; color: Theme.onSecondaryContainer }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 8
                        // The chip follows the name; a long name is cut before it.
                        AppText {
                            Layout.fillWidth: true
                            Layout.maximumWidth: implicitWidth
                            role: "titleMedium"; text: row.title; elide: Text.ElideRight
                        }
                        // A device that spoke TLS: the node refuses it plain HTTP from then on.
                        Rectangle {
                            objectName: "tls_" + row.userUuid
                            visible: row.usesTls
                            Accessible.role: Accessible.StaticText
                            Accessible.name: tlsChip.spoken
                            implicitWidth: tlsRow.implicitWidth + 16
                            implicitHeight: 24
                            radius: 8
                            color: Theme.secondaryContainer
                            Row {
                                id: tlsRow
                                anchors.centerIn: parent
                                spacing: 4
                                Icon { anchors.verticalCenter: parent.verticalCenter; glyph: Icons.lock; size: 14; color: Theme.onSecondaryContainer }
                                AppText {
                                    id: tlsChip
                                    anchors.verticalCenter: parent.verticalCenter
                                    Accessible.ignored: true
                                    role: "labelMedium"
                                    color: Theme.onSecondaryContainer
                                    text: qsTr("TLS")
                                    // What a screen reader says instead of the bare letters.
                                    readonly property string spoken: qsTr("соединение по TLS")
                                }
                            }
                        }
                        Item { Layout.fillWidth: true }
                    }
                    RowLayout {
                        visible: row.lastSeen > 0
                        spacing: 6
                        Rectangle {
                            visible: root.online(row.lastSeen)
                            width: 8; height: 8; radius: 4
                            color: Theme.okColor
                        }
                        AppText {
                            objectName: "presence_" + row.userUuid
                            role: "bodyMedium"
                            color: root.online(row.lastSeen) ? Theme.okColor : Theme.onSurfaceVariant
                            text: root.presence(row.lastSeen)
                        }
                    }
                    AppText { Layout.fillWidth: true; role: "mono"; color: Theme.onSurfaceVariant; text: "ID: " + row.userUuid; wrapMode: Text.WrapAnywhere }
                    AppText { role: "bodyMedium"; color: Theme.onSurfaceVariant; text: qsTr("Ключ: %1").arg(row.fingerprint) }
                    AppText { role: "bodyMedium"; color: Theme.onSurfaceVariant; text: qsTr("Добавлен: %1").arg(row.added) }
                    AppText { visible: row.lastAccess !== ""; role: "bodyMedium"; color: Theme.onSurfaceVariant; text: qsTr("Активность: %1").arg(row.lastAccess) }
                    AppText { role: "bodyMedium"; color: Theme.onSurfaceVariant; text: row.usage }
                    AppText {
                        objectName: "revokeError_" + row.userUuid
                        readonly property string reason: root.revokeErrors[row.userUuid] ?? ""
                        visible: reason !== ""
                        Layout.fillWidth: true
                        role: "bodyMedium"
                        color: Theme.error
                        wrapMode: Text.Wrap
                        text: qsTr("Не удалось отключить устройство: %1").arg(reason)
                    }
                }
                IconButton {
                    objectName: "revoke_" + row.userUuid
                    Layout.alignment: Qt.AlignTop
                    glyph: Icons.linkOff
                    iconColor: Theme.error
                    toolTipText: qsTr("Отключить устройство")
                    Accessible.name: qsTr("Отключить устройство «%1»").arg(row.title)
                    onClicked: root.revoke(row.userUuid, row.name)
                }
            }
        }
    }

    AppDialog {
        id: dialog
        objectName: "revokeDialog"
        property string userId
        property string shownName
        property bool wipe: false
        title: qsTr("Отключить устройство?")
        firstControl: wipeCheck
        AppText {
            Layout.fillWidth: true
            role: "bodyMedium"
            color: Theme.onSurfaceVariant
            wrapMode: Text.Wrap
            text: qsTr("Устройство «%1» потеряет доступ.").arg(dialog.shownName)
        }
        AppCheckBox {
            id: wipeCheck
            objectName: "wipeCheck"
            Layout.fillWidth: true
            enterToggles: false
            text: qsTr("Удалить блобы этого пира")
            subtitle: qsTr("Папка users/<id>/ на диске")
            checked: dialog.wipe
            onToggled: dialog.wipe = checked
        }
        actions: [
            TextButton { objectName: "revokeCancel"; text: qsTr("Отмена"); onClicked: dialog.reject() },
            FilledButton { objectName: "revokeConfirm"; text: qsTr("Отключить"); onClicked: dialog.accept() }
        ]
        // Only "Отключить" disconnects; Escape, a click outside or "Отмена" change nothing.
        onAccepted: root.disconnect(dialog.userId, dialog.wipe)
    }
}
