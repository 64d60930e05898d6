import QtQuick
import QtQuick.Controls
import Nookbox.Ui

// A choice of one among a few, on the style's own drop-down, with the window's focus ring and
// its text in the type scale. The shown text is the box's name's value for a screen reader,
// not an unnamed field of its own.
ComboBox {
    id: box
    contentItem: AppText {
        leftPadding: 12
        rightPadding: box.indicator ? box.indicator.width : 0
        role: "bodyLarge"
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        text: box.displayText
        Accessible.ignored: true
    }
    FocusRing { baseRadius: 4; shown: box.visualFocus }
}
