import QtQuick
import QtQuick.Layouts
import Nookbox.Ui

// A label, a selectable monospace value under it, and a copy button at the right.
RowLayout {
    id: root
    property string label
    property string value
    signal copyRequested()
    spacing: 8
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 2
        AppText { Layout.fillWidth: true; role: "bodySmall"; color: Theme.onSurfaceVariant; text: root.label }
        TextEdit {
            Layout.fillWidth: true
            readOnly: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            text: root.value
            font: Theme.mono
            color: Theme.onSurface
            selectionColor: Theme.primaryContainer
            selectedTextColor: Theme.onPrimaryContainer
        }
    }
    IconButton {
        objectName: "copy" + root.label
        glyph: Icons.contentCopy
        toolTipText: qsTr("Копировать")
        Accessible.name: qsTr("Копировать: %1").arg(root.label)
        onClicked: root.copyRequested()
    }
}
