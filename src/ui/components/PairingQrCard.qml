import QtQuick
import QtQuick.Layouts
import Nookbox.Ui

// The pairing payload as a QR code on white, with its caption; nothing without a payload.
ColumnLayout {
    id: root
    property string payload
    visible: payload !== ""
    spacing: 8
    Rectangle {
        Layout.alignment: Qt.AlignHCenter
        width: 200
        height: 200
        radius: 12
        color: "white"
        QrCode {
            objectName: "pairingQr"
            // The white box is the 10 px quiet zone around the 180 px symbol.
            anchors.fill: parent
            anchors.margins: 10
            quietZone: 0
            text: root.payload
        }
    }
    AppText {
        Layout.fillWidth: true
        role: "bodySmall"
        color: Theme.onSurfaceVariant
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: "Отсканируйте QR на ноде или вставьте JSON вручную"
    }
}
