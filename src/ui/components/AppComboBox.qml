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
    // A glyph of the icon font, not the style's picture: the style's picture goes through the
    // pixmap cache, whose texture Qt 6.4 leaves behind at exit (LeakSanitizer finds it).
    indicator: Icon {
        x: box.width - width - 4
        y: (box.height - height) / 2
        glyph: Icons.arrowDropDown
        color: box.enabled ? Theme.onSurfaceVariant : Theme.outline
    }
    FocusRing { baseRadius: 4; shown: box.visualFocus }
}
