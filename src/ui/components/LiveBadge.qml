import QtQuick
import Nookbox.Ui

// "В сети" / "Остановлено" in a pill tinted with the status colour.
Rectangle {
    id: root
    property bool running: false
    readonly property color statusColor: running ? Theme.primary : Theme.outline
    implicitWidth: row.implicitWidth + 24
    implicitHeight: 32
    radius: 16
    color: Theme.withAlpha(statusColor, 0.14)
    Behavior on color { ColorAnimation { duration: Theme.animationMs } }
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 8
        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            width: 8; height: 8; radius: 4
            color: root.statusColor
            Behavior on color { ColorAnimation { duration: Theme.animationMs } }
        }
        AppText {
            objectName: "liveBadgeText"
            anchors.verticalCenter: parent.verticalCenter
            role: "labelLarge"
            color: root.running ? Theme.primary : Theme.onSurfaceVariant
            text: root.running ? qsTr("В сети") : qsTr("Остановлено")
        }
    }
}
