import QtQuick
import Nookbox.Ui
import QtQuick.Layouts

// The main window: four pages, a side navigation from 900 px on, a bottom bar below.
Item {
    id: root
    objectName: "controlCenter"
    required property StorageService service
    // 0 overview, 1 devices, 2 events, 3 settings.
    property int currentIndex: 0
    property bool expanded: false
    readonly property bool wide: width >= 900

    readonly property var destinations: [
        { label: qsTr("Обзор"), glyph: Icons.dashboard },
        { label: qsTr("Устройства"), glyph: Icons.devices },
        { label: qsTr("События"), glyph: Icons.receiptLong },
        { label: qsTr("Настройки"), glyph: Icons.settings }
    ]

    function select(index) { root.currentIndex = index }
    function showMessage(text) { snackBar.show(text) }

    // A click on a desktop notification opens the page it is about.
    Connections {
        target: App
        function onPageRequested(page) { root.select(page) }
    }

    NavigationRail {
        id: rail
        objectName: "navigationRail"
        visible: root.wide
        anchors { left: parent.left; top: parent.top; bottom: parent.bottom }
        destinations: root.destinations
        currentIndex: root.currentIndex
        expanded: root.expanded
        running: root.service.running
        onSelected: index => root.select(index)
        onToggleExpanded: root.expanded = !root.expanded
    }
    Rectangle {
        id: divider
        visible: root.wide
        anchors { left: rail.right; top: parent.top; bottom: parent.bottom }
        width: 1
        color: Theme.outlineVariant
    }

    Item {
        id: pageArea
        anchors {
            left: root.wide ? divider.right : parent.left
            right: parent.right
            top: parent.top
            bottom: root.wide ? parent.bottom : bottomBar.top
        }
        clip: true

        // At most 1440 px wide, centred at the top of the space left.
        Item {
            id: pages
            width: Math.min(parent.width, 1440)
            height: parent.height
            x: (parent.width - width) / 2

            HomeScreen {
                objectName: "page0"
                anchors.fill: parent
                visible: root.currentIndex === 0
                service: root.service
                onOpenPage: index => root.select(index)
                onMessage: text => root.showMessage(text)
            }
            PeersScreen {
                objectName: "page1"
                anchors.fill: parent
                visible: root.currentIndex === 1
                service: root.service
                onMessage: text => root.showMessage(text)
            }
            ActivityScreen {
                objectName: "page2"
                anchors.fill: parent
                visible: root.currentIndex === 2
                service: root.service
            }
            SettingsScreen {
                objectName: "page3"
                anchors.fill: parent
                visible: root.currentIndex === 3
                service: root.service
                onMessage: text => root.showMessage(text)
            }
        }
    }

    BottomBar {
        id: bottomBar
        objectName: "bottomBar"
        visible: !root.wide
        height: visible ? implicitHeight : 0
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        destinations: root.destinations
        currentIndex: root.currentIndex
        onSelected: index => root.select(index)
    }

    SnackBar {
        id: snackBar
        objectName: "snackBar"
        anchors.horizontalCenter: pageArea.horizontalCenter
        anchors.bottom: pageArea.bottom
        anchors.bottomMargin: 16
    }
}
