import QtQuick
import Nookbox.Ui
import QtQuick.Layouts
import QtQuick.Templates as T

// Bottom navigation for narrow windows: every destination with its label.
Rectangle {
    id: root
    property var destinations: []
    property int currentIndex: 0
    signal selected(int index)

    implicitHeight: 80
    color: Theme.surfaceContainer
    Behavior on color { ColorAnimation { duration: Theme.animationMs } }

    RowLayout {
        anchors.fill: parent
        spacing: 0
        Repeater {
            model: root.destinations
            delegate: T.AbstractButton {
                id: destination
                required property int index
                required property var modelData
                readonly property bool current: index === root.currentIndex
                objectName: "barItem" + index
                Layout.fillWidth: true
                Layout.fillHeight: true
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
                        width: 64
                        height: 32
                        radius: 16
                        x: (parent.width - width) / 2
                        y: 12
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
                        Icon {
                            anchors.centerIn: parent
                            glyph: destination.modelData.glyph
                            size: 24
                            color: destination.current ? Theme.onSecondaryContainer : Theme.onSurfaceVariant
                        }
                    }
                    AppText {
                        role: "labelMedium"
                        text: destination.modelData.label
                        Accessible.ignored: true
                        color: destination.current ? Theme.onSurface : Theme.onSurfaceVariant
                        x: (parent.width - width) / 2
                        y: pill.y + pill.height + 4
                    }
                }
            }
        }
    }
}
