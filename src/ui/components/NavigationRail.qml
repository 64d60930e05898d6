import QtQuick
import Nookbox.Ui
import QtQuick.Layouts
import QtQuick.Templates as T

// Side navigation: collapsed (76 px, only the selected destination labelled) or expanded
// (at least 232 px, every destination labelled, the application's name in the header).
Rectangle {
    id: root
    property var destinations: []
    property int currentIndex: 0
    property bool expanded: false
    property bool running: false
    signal selected(int index)
    signal toggleExpanded()

    width: expanded ? Math.max(232, content.implicitWidth) : 76
    color: Theme.surfaceContainer
    Behavior on color { ColorAnimation { duration: Theme.animationMs } }

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.topMargin: 16
        anchors.bottomMargin: 16
        spacing: 4

        // Header: the logo above the toggle when collapsed, one row when expanded.
        ColumnLayout {
            visible: !root.expanded
            Layout.alignment: Qt.AlignHCenter
            spacing: 8
            StorageLogo { Layout.alignment: Qt.AlignHCenter; size: 40 }
            IconButton {
                objectName: "railToggle"
                Layout.alignment: Qt.AlignHCenter
                glyph: Icons.keyboardDoubleArrowRight
                toolTipText: qsTr("Развернуть меню")
                onClicked: root.toggleExpanded()
            }
        }
        RowLayout {
            visible: root.expanded
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 8
            spacing: 12
            StorageLogo { size: 40 }
            AppText {
                Layout.fillWidth: true
                role: "titleMedium"
                font.weight: Font.DemiBold
                text: "QOR Storage"
                elide: Text.ElideRight
            }
            IconButton {
                objectName: "railToggleExpanded"
                glyph: Icons.keyboardDoubleArrowLeft
                toolTipText: qsTr("Свернуть меню")
                onClicked: root.toggleExpanded()
            }
        }

        Item { Layout.preferredHeight: 12 }

        Repeater {
            model: root.destinations
            delegate: T.AbstractButton {
                id: destination
                required property int index
                required property var modelData
                readonly property bool current: index === root.currentIndex
                objectName: "railItem" + index
                Layout.fillWidth: true
                Layout.leftMargin: root.expanded ? 12 : 0
                Layout.rightMargin: root.expanded ? 12 : 0
                implicitHeight: root.expanded ? 56 : (current ? 64 : 56)
                focusPolicy: Qt.StrongFocus
                Accessible.name: modelData.label
                Accessible.selected: current
                Accessible.onPressAction: clicked()
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                onClicked: root.selected(index)

                contentItem: Item {
                    Rectangle {
                        id: pill
                        width: root.expanded ? parent.width : 56
                        height: root.expanded ? 56 : 32
                        radius: height / 2
                        x: root.expanded ? 0 : (parent.width - width) / 2
                        y: root.expanded ? (parent.height - height) / 2 : 4
                        color: destination.current ? Theme.secondaryContainer : "transparent"
                        Behavior on color { ColorAnimation { duration: Theme.animationMs } }
                        Rectangle {
                            anchors.fill: parent
                            radius: parent.radius
                            color: Theme.onSurface
                            opacity: destination.pressed ? 0.10 : destination.hovered ? 0.08 : 0
                        }
                        FocusRing {
                            shown: destination.visualFocus
                            anchors.margins: -3
                            baseRadius: parent.radius - 1
                        }
                    }
                    Icon {
                        id: glyph
                        glyph: destination.modelData.glyph
                        size: 24
                        color: destination.current ? Theme.onSecondaryContainer : Theme.onSurfaceVariant
                        x: root.expanded ? 16 : (parent.width - width) / 2
                        anchors.verticalCenter: pill.verticalCenter
                    }
                    AppText {
                        visible: root.expanded || destination.current
                        role: root.expanded ? "labelLarge" : "labelMedium"
                        text: destination.modelData.label
                        Accessible.ignored: true
                        color: destination.current ? (root.expanded ? Theme.onSecondaryContainer : Theme.onSurface)
                                                   : Theme.onSurfaceVariant
                        x: root.expanded ? glyph.x + glyph.width + 12 : (parent.width - width) / 2
                        y: root.expanded ? (parent.height - height) / 2 : pill.y + pill.height + 4
                    }
                }
            }
        }

        Item { Layout.fillHeight: true }

        NodeStatus {
            objectName: "nodeStatus"
            Layout.alignment: root.expanded ? Qt.AlignLeft : Qt.AlignHCenter
            Layout.leftMargin: root.expanded ? 24 : 0
            running: root.running
            showText: root.expanded
        }
    }
}
