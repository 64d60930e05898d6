import QtQuick
import Nookbox.Ui
import QtQuick.Layouts

// Whether the node serves: a dot in the primary colour (running) or the outline colour
// (stopped), with the words when there is room for them.
RowLayout {
    id: root
    property bool running: false
    property bool showText: true
    readonly property string statusText: running ? qsTr("Нода работает") : qsTr("Нода остановлена")
    spacing: 8
    Accessible.role: Accessible.StaticText
    Accessible.name: statusText

    Rectangle {
        objectName: "statusDot"
        Layout.alignment: Qt.AlignVCenter
        width: 10
        height: 10
        radius: 5
        color: root.running ? Theme.primary : Theme.outline
        Behavior on color { ColorAnimation { duration: Theme.animationMs } }
    }
    AppText {
        visible: root.showText
        Accessible.ignored: true
        role: "bodyMedium"
        color: Theme.onSurfaceVariant
        text: root.statusText
    }
}
