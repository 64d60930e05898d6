import QtQuick
import Nookbox.Ui

// While the service loads its settings and starts the node: a centred progress indicator.
Item {
    objectName: "loadingScreen"
    Spinner {
        anchors.centerIn: parent
        size: 48
        color: Theme.primary
    }
}
