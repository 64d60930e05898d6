import QtQuick
import Nookbox.Ui

// The root screen: one screen per phase of the storage service.
Item {
    id: root
    objectName: "entry"
    readonly property StorageService service: App.service
    readonly property string phase: service.phase

    Loader {
        id: screen
        anchors.fill: parent
        sourceComponent: {
            switch (root.phase) {
            case "onboarding": return onboarding
            case "ready": return controlCenter
            case "error": return errorScreen
            default: return loading
            }
        }
    }

    Component { id: loading; LoadingScreen { } }
    Component { id: onboarding; OnboardingScreen { service: root.service } }
    Component { id: controlCenter; StorageControlCenter { service: root.service } }
    Component { id: errorScreen; ErrorScreen { service: root.service } }
}
