import QtQuick
import Nookbox.Ui
import QtQuick.Layouts

// A page of the main window: its title bar, then its content in a scrolling column with the
// page padding (24 px, 16 px in narrow windows).
Item {
    id: root
    property string title
    // Items at the right of the title bar (refresh buttons and the like).
    property alias headerActions: header.actions
    default property alias content: column.data
    readonly property int padding: width < 600 ? 16 : 24
    property alias flickable: flick
    // Follows the keyboard focus and scrolls with the keys the focused control leaves unused.
    readonly property KeyboardScroll scroller: KeyboardScroll { flickable: flick }
    Keys.onPressed: (event) => root.scroller.scrollKey(event)

    PageHeader {
        id: header
        anchors { left: parent.left; right: parent.right; top: parent.top }
        padding: root.padding
        title: root.title
    }

    Flickable {
        id: flick
        anchors { left: parent.left; right: parent.right; top: header.bottom; bottom: parent.bottom }
        contentWidth: width
        contentHeight: column.implicitHeight + root.padding
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ColumnLayout {
            id: column
            x: root.padding
            width: flick.width - 2 * root.padding
            spacing: 16
        }
    }
}
