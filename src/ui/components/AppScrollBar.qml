import QtQuick
import QtQuick.Controls
import Nookbox.Ui

// A list's vertical scroll bar that stays in sight while the list is longer than its view, so
// that a long list shows it has more (the style's own one shows only while scrolling).
ScrollBar {
    policy: size < 1.0 ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
    Accessible.name: qsTr("Прокрутка")
}
