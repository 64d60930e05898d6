import QtQuick
import Nookbox.Ui

// The centred, muted text of an empty list.
AppText {
    role: "bodyLarge"
    color: Theme.onSurfaceVariant
    horizontalAlignment: Text.AlignHCenter
    wrapMode: Text.Wrap
}
