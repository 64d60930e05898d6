import QtQuick
import Nookbox.Ui

// One glyph of the icon font, centred in a size x size box.
Text {
    id: icon

    property string glyph: ""
    property int size: 24

    text: glyph
    color: Theme.onSurface
    font.family: Theme.iconFamily
    font.pixelSize: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter

    Accessible.ignored: true

    Behavior on color {
        ColorAnimation { duration: Theme.animationMs }
    }
}
