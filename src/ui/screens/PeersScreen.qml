import QtQuick
import Nookbox.Ui

// Page 1: the paired devices.
PageScaffold {
    id: root
    required property var service
    signal message(string text)
    title: "Подключённые устройства"
}
