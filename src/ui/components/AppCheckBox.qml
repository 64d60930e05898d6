import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Nookbox.Ui

// A checkbox row: box, title and an optional subtitle; the whole row toggles.
T.CheckBox {
    id: root
    property string subtitle
    focusPolicy: Qt.StrongFocus
    Accessible.description: subtitle
    // A screen reader's "press" or "toggle" ticks it as a click does.
    function flip() {
        if (!root.enabled)
            return
        root.toggle()
        root.toggled()
    }
    Accessible.onPressAction: flip()
    Accessible.onToggleAction: flip()
    // Space toggles; Enter too, except in a dialog, where Enter is the dialog's action.
    property bool enterToggles: true
    Keys.onReturnPressed: (event) => { if (root.enterToggles) root.toggle(); else event.accepted = false }
    Keys.onEnterPressed: (event) => { if (root.enterToggles) root.toggle(); else event.accepted = false }
    implicitWidth: row.implicitWidth
    implicitHeight: Math.max(48, row.implicitHeight)
    indicator: null
    contentItem: RowLayout {
        id: row
        spacing: 12
        Item {
            Layout.alignment: Qt.AlignTop
            implicitWidth: 40; implicitHeight: 40
            Rectangle {
                anchors.fill: parent
                radius: 20
                color: Theme.onSurface
                opacity: root.pressed ? 0.10 : root.hovered ? 0.08 : 0
            }
            FocusRing { shown: root.visualFocus; baseRadius: 20 }
            Icon {
                anchors.centerIn: parent
                glyph: root.checked ? Icons.checkBox : Icons.checkBoxOutlineBlank
                color: root.checked ? Theme.primary : Theme.onSurfaceVariant
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 2
            AppText { Layout.fillWidth: true; role: "bodyLarge"; text: root.text; wrapMode: Text.Wrap; Accessible.ignored: true }
            AppText {
                visible: root.subtitle !== ""
                Layout.fillWidth: true
                role: "bodyMedium"
                color: Theme.onSurfaceVariant
                Accessible.ignored: true
                text: root.subtitle
                wrapMode: Text.Wrap
            }
        }
    }
}
