import QtQuick
import Nookbox.Ui
import QtQuick.Window
import QtQuick.Controls.Material

// The application's one window. It stays hidden until the host has given it its size, place
// and title; then the root screen follows the storage service.
Window {
    id: window
    visible: false
    width: 520
    height: 720
    title: "nookbox"
    color: Theme.surface
    Behavior on color { ColorAnimation { duration: Theme.animationMs } }

    Binding { target: Theme; property: "dark"; value: App.dark }
    // Stock controls (text-field menus, tooltips) in the same light or dark look.
    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.accent: Theme.primary
    Material.primary: Theme.primary
    Material.background: Theme.surface
    Material.foreground: Theme.onSurface

    Loader {
        anchors.fill: parent
        active: App.windowReady
        sourceComponent: StorageAppEntryView { }
    }
}
