import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Nookbox.Ui

// Page 2: the newest events of the audit log, of one kind (the chips) and of one device or all
// (the choice in the title bar), 200 more at a time, the result coloured by outcome.
Item {
    id: root
    objectName: "activityScreen"
    required property StorageService service
    readonly property int padding: width < 600 ? 16 : 24

    AuditListModel {
        id: events
        service: root.service
    }

    readonly property KeyboardScroll scroller: KeyboardScroll { flickable: eventsListView }
    Keys.onPressed: (event) => root.scroller.scrollKey(event)

    function resultColor(kind) {
        return kind === "ok" ? Theme.okColor : kind === "error" ? Theme.error : Theme.onSurfaceVariant
    }

    // Rows come and go in place. A view scrolled to the top stays there, so that what is new
    // shows; one scrolled down keeps its rows where they are.
    property bool wasAtTop: true
    Connections {
        target: events
        function onRowsAboutToBeInserted(parent, first, last) { root.wasAtTop = eventsListView.atYBeginning }
        function onRowsInserted(parent, first, last) {
            if (first === 0 && root.wasAtTop)
                eventsListView.positionViewAtBeginning()
        }
    }

    PageHeader {
        id: header
        anchors { left: parent.left; right: parent.right; top: parent.top }
        padding: root.padding
        title: qsTr("События")
        AppComboBox {
            id: deviceChoice
            objectName: "eventDevice"
            anchors.verticalCenter: parent.verticalCenter
            // Wide enough for "Все устройства" and most names; longer ones are cut.
            width: 232
            Accessible.description: displayText
            Accessible.name: qsTr("Устройство")
            textRole: "title"
            valueRole: "userId"
            model: [{ userId: "", title: qsTr("Все устройства") }].concat(events.devices)
            // Follows the model's choice as the list of devices changes (a rename, a new one).
            currentIndex: { model; count; return indexOfValue(events.device) }
            // A device chosen before it was disconnected keeps its rows, shown by its id.
            displayText: currentIndex < 0 ? events.device : currentText
            onActivated: (index) => {
                events.device = valueAt(index)
                currentIndex = Qt.binding(() => { model; count; return indexOfValue(events.device) })
            }
        }
        IconButton {
            objectName: "eventsRefresh"
            glyph: Icons.refresh
            toolTipText: qsTr("Обновить")
            onClicked: events.refresh()
        }
    }

    Flow {
        id: chips
        objectName: "eventFilters"
        anchors { left: parent.left; right: parent.right; top: header.bottom }
        anchors.leftMargin: root.padding
        anchors.rightMargin: root.padding
        spacing: 8
        Repeater {
            model: [
                { name: "all", label: qsTr("Все") },
                { name: "uploads", label: qsTr("Загрузки") },
                { name: "downloads", label: qsTr("Скачивания") },
                { name: "deletions", label: qsTr("Удаления") },
                { name: "pairings", label: qsTr("Подключения") },
                { name: "errors", label: qsTr("Ошибки") }
            ]
            delegate: FilterChip {
                required property var modelData
                objectName: "filter_" + modelData.name
                text: modelData.label
                selected: events.filter === modelData.name
                onClicked: events.filter = modelData.name
            }
        }
    }

    EmptyText {
        objectName: "eventsEmpty"
        visible: events.count === 0
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 520)
        text: events.filter === "all" && events.device === ""
              ? qsTr("Пока нет событий.\nЗагрузка, скачивание, удаление и подключение устройств появятся здесь.")
              : qsTr("Таких событий пока нет.")
    }

    ListView {
        id: eventsListView
        objectName: "eventsList"
        // Tab goes through the rows' controls, not to the list itself; the page scrolls it.
        activeFocusOnTab: false
        Accessible.role: Accessible.List
        Accessible.name: header.title
        visible: events.count > 0
        anchors { left: parent.left; right: parent.right; top: chips.bottom; bottom: parent.bottom }
        anchors.topMargin: 8
        anchors.leftMargin: root.padding
        anchors.rightMargin: root.padding
        clip: true
        model: events
        boundsBehavior: Flickable.StopAtBounds
        reuseItems: true
        ScrollBar.vertical: AppScrollBar { view: eventsListView }
        footer: Item {
            width: ListView.view.width
            height: events.hasMore ? 64 : 0
            visible: events.hasMore
            OutlinedButton {
                objectName: "showMoreEvents"
                anchors.centerIn: parent
                text: qsTr("Показать ещё")
                onClicked: events.showMore()
            }
        }
        delegate: Item {
            id: tile
            required property int index
            required property string avatar
            required property string title
            required property string resultKind
            required property string subtitle
            Accessible.role: Accessible.ListItem
            Accessible.name: tile.title
            Accessible.description: tile.subtitle
            width: ListView.view.width
            implicitHeight: tileRow.implicitHeight + 16
            RowLayout {
                id: tileRow
                anchors.fill: parent
                anchors.topMargin: 8
                anchors.bottomMargin: 8
                spacing: 12
                Rectangle {
                    Layout.alignment: Qt.AlignTop
                    width: 32; height: 32; radius: 16
                    color: Theme.secondaryContainer
                    AppText { anchors.centerIn: parent; role: "labelLarge"; color: Theme.onSecondaryContainer; text: tile.avatar; Accessible.ignored: true }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    AppText {
                        objectName: "eventTitle"
                        Layout.fillWidth: true
                        role: "titleMedium"
                        color: root.resultColor(tile.resultKind)
                        text: tile.title
                        elide: Text.ElideRight
                    }
                    AppText {
                        objectName: "eventSubtitle"
                        Layout.fillWidth: true
                        role: "mono"
                        font.pixelSize: 12
                        color: Theme.onSurfaceVariant
                        text: tile.subtitle
                        wrapMode: Text.Wrap
                    }
                }
            }
            Rectangle {
                visible: tile.index > 0
                anchors { left: parent.left; right: parent.right; top: parent.top }
                height: 1
                color: Theme.outlineVariant
            }
        }
    }
}
