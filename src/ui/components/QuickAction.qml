import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Nookbox.Ui

// A tappable card: icon, bold title, small subtitle and a chevron.
T.AbstractButton {
    id: root
    property string glyph
    property string title
    property string subtitle
    implicitHeight: 72
    implicitWidth: 200
    focusPolicy: Qt.StrongFocus
    Accessible.name: title
    Accessible.description: subtitle
    Accessible.onPressAction: root.clicked()
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    background: Rectangle {
        radius: 12
        color: Theme.surfaceContainerLow
        Behavior on color { ColorAnimation { duration: Theme.animationMs } }
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: Theme.onSurface
            opacity: root.pressed ? 0.10 : root.hovered ? 0.08 : 0
        }
        FocusRing { shown: root.visualFocus; baseRadius: 12 }
    }
    contentItem: RowLayout {
        spacing: 16
        Icon { Layout.leftMargin: 16; glyph: root.glyph; color: Theme.primary }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            AppText { Layout.fillWidth: true; role: "titleMedium"; font.weight: Font.Bold; text: root.title; elide: Text.ElideRight; Accessible.ignored: true }
            AppText { Layout.fillWidth: true; role: "bodySmall"; color: Theme.onSurfaceVariant; text: root.subtitle; elide: Text.ElideRight; Accessible.ignored: true }
        }
        Icon { Layout.rightMargin: 12; glyph: Icons.chevronRight; color: Theme.onSurfaceVariant }
    }
}
