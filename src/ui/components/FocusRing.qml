import QtQuick
import Nookbox.Ui

// Keyboard focus indicator: a 2 px ring 2 px outside its parent's shape.
Rectangle {
    property real baseRadius: 0
    property bool shown: false

    anchors.fill: parent
    anchors.margins: -4
    radius: baseRadius + 4
    color: "transparent"
    border.width: 2
    border.color: Theme.primary
    visible: shown

    Behavior on border.color {
        ColorAnimation { duration: Theme.animationMs }
    }
}
