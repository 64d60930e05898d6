import QtQuick
import QtQuick.Layouts
import Nookbox.Ui

// The pairing payload as a QR code on white, with its caption; nothing without a payload.
ColumnLayout {
    id: root
    property string payload
    visible: payload !== ""
    spacing: 8
    // At least 3 pixels per module, so that a camera or a screenshot reads it: the symbol is
    // 180 px, or larger for a payload with many modules.
    readonly property int minModulePixels: 3
    readonly property int symbolSide: Math.max(180, qr.modules * root.minModulePixels)
    Rectangle {
        objectName: "pairingQrBox"
        Layout.alignment: Qt.AlignHCenter
        width: root.symbolSide + 20
        height: width
        radius: 12
        color: "white"
        QrCode {
            id: qr
            objectName: "pairingQr"
            // The white box is the 10 px quiet zone around the symbol.
            anchors.fill: parent
            anchors.margins: 10
            quietZone: 0
            text: root.payload
            Accessible.role: Accessible.Graphic
            Accessible.name: qsTr("QR-код для сопряжения")
        }
    }
    AppText {
        Layout.fillWidth: true
        role: "bodySmall"
        color: Theme.onSurfaceVariant
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: qsTr("Отсканируйте QR на ноде или вставьте JSON вручную")
    }
}
