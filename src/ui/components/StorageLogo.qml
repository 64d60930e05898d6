import QtQuick
import Nookbox.Ui

// The application's mark: a rounded square in the primary colour bearing an archive box.
Rectangle {
    property int size: 40
    width: size
    height: size
    radius: size * 0.3
    color: Theme.primary
    Behavior on color { ColorAnimation { duration: Theme.animationMs } }
    Icon {
        anchors.centerIn: parent
        glyph: Icons.inventory2
        size: Math.round(parent.size * 0.6)
        color: Theme.onPrimary
    }
}
