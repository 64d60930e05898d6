import QtQuick
import Nookbox.Ui

// Page 2: the newest events of the audit log.
PageScaffold {
    id: root
    required property var service
    title: "События"
}
