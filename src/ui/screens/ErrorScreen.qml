import QtQuick
import Nookbox.Ui
import QtQuick.Layouts

// The service could not start: its message and a retry that runs its init again.
Item {
    id: root
    objectName: "errorScreen"
    required property StorageService service
    readonly property string unknownError: "Неизвестная ошибка"

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 520)
        spacing: 16

        Icon {
            Layout.alignment: Qt.AlignHCenter
            glyph: Icons.errorOutline
            size: 48
            color: Theme.error
        }
        AppText {
            objectName: "errorMessage"
            Layout.fillWidth: true
            role: "bodyLarge"
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: root.service.errorMessage !== "" ? root.service.errorMessage : root.unknownError
        }
        FilledButton {
            objectName: "retryButton"
            Layout.alignment: Qt.AlignHCenter
            text: "Повторить"
            onClicked: root.service.retryInit()
        }
    }
}
