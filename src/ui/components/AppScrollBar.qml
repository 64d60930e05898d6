import QtQuick
import QtQuick.Controls
import Nookbox.Ui

// A list's vertical scroll bar that stays in sight while the list is longer than its view, so
// that a long list shows it has more (the style's own one shows only while scrolling). It sits
// in the page padding at the right of the list.
ScrollBar {
    required property Flickable view
    parent: view.parent
    anchors { top: view.top; bottom: view.bottom; left: view.right }
    // From the view's own heights: a list view's estimate of its extent (the bar's size) can be
    // short of 1 for a list that fits.
    readonly property bool needed: view.contentHeight > view.height
    visible: needed
    policy: needed ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
    Accessible.name: qsTr("Прокрутка")
}
