import QtQuick
import QtQuick.Layouts
import Nookbox.Ui

// A round icon badge, a small label and a value of at most two lines, with an optional line
// under it and an optional warning in the error colour.
Card {
    id: root
    property string glyph
    property string label
    property string value
    property bool mono: false
    property string valueObjectName
    property string detail
    property string detailObjectName
    property string warning
    property string warningObjectName
    RowLayout {
        Layout.fillWidth: true
        spacing: 16
        Rectangle {
            Layout.alignment: Qt.AlignTop
            width: 40; height: 40; radius: 20
            color: Theme.secondaryContainer
            Behavior on color { ColorAnimation { duration: Theme.animationMs } }
            Icon { anchors.centerIn: parent; glyph: root.glyph; size: 20; color: Theme.onSecondaryContainer }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            AppText { Layout.fillWidth: true; role: "bodySmall"; color: Theme.onSurfaceVariant; text: root.label }
            AppText {
                objectName: root.valueObjectName
                Layout.fillWidth: true
                role: root.mono ? "mono" : "bodyLarge"
                text: root.value
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
            AppText {
                objectName: root.detailObjectName
                visible: root.detail !== ""
                Layout.fillWidth: true
                role: "bodyMedium"
                color: Theme.onSurfaceVariant
                text: root.detail
            }
            AppText {
                objectName: root.warningObjectName
                visible: root.warning !== ""
                Layout.fillWidth: true
                role: "bodySmall"
                color: Theme.error
                wrapMode: Text.Wrap
                text: root.warning
            }
        }
    }
}
