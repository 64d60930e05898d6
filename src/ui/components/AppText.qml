import QtQuick
import Nookbox.Ui

// Text in one style of the type scale; `role` names it (bodyLarge, titleMedium,
// mono, ...). Lines are a fixed height so blocks line up on the 4 px grid.
Text {
    property string role: "bodyLarge"

    // Bound one by one, so a caller can still set font.weight (or another part) alone.
    font.family: Theme[role].family
    font.pixelSize: Theme[role].pixelSize
    font.weight: Theme[role].weight
    font.letterSpacing: Theme[role].letterSpacing
    lineHeight: Theme[role + "Line"]
    lineHeightMode: Text.FixedHeight
    color: Theme.onSurface
    // Information a screen reader reads out; a control that shows a text names itself with it
    // and leaves its own texts out (Accessible.ignored).
    Accessible.role: Accessible.StaticText
    Accessible.name: text

    Behavior on color {
        ColorAnimation { duration: Theme.animationMs }
    }
}
