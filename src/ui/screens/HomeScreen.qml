import QtQuick
import Nookbox.Ui

// Page 0: the overview.
PageScaffold {
    id: root
    required property var service
    signal openPage(int index)
    signal message(string text)
    title: "Обзор"
}
