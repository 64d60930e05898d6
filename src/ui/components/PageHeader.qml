import QtQuick
import QtQuick.Layouts
import Nookbox.Ui

// A page's title bar: its title (titleLarge) and actions at the right end.
RowLayout {
    id: root
    property string title
    // Page padding at the left (the actions sit 8 px closer to the edge).
    property int padding: 24
    default property alias actions: actionRow.data
    height: 64
    AppText {
        objectName: "pageTitle"
        Layout.fillWidth: true
        Layout.leftMargin: root.padding
        role: "titleLarge"
        text: root.title
        elide: Text.ElideRight
    }
    Row {
        id: actionRow
        Layout.rightMargin: root.padding - 8
        spacing: 4
    }
}
