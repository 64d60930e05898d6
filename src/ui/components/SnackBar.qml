import QtQuick
import Nookbox.Ui

// Short status messages, one at a time, each for `duration` ms; messages
// that arrive meanwhile wait their turn. The caller anchors it at the bottom.
Item {
    id: bar

    property int duration: 4000
    readonly property string currentText: d.showing ? d.text : ""
    readonly property bool showing: d.showing

    function show(text) {
        d.queue.push(String(text))
        d.next()
    }

    width: parent ? Math.min(parent.width - 32, 560) : 560
    implicitHeight: box.height
    visible: box.opacity > 0

    QtObject {
        id: d

        property var queue: []
        property string text: ""
        property bool showing: false

        function next() {
            if (showing || gapTimer.running || queue.length === 0)
                return
            text = queue.shift()
            showing = true
            holdTimer.restart()
        }
    }

    Timer {
        id: holdTimer
        interval: bar.duration
        onTriggered: {
            d.showing = false
            gapTimer.restart()
        }
    }

    // Lets the fade-out finish before the next message fades in.
    Timer {
        id: gapTimer
        interval: Theme.animationMs
        onTriggered: d.next()
    }

    Rectangle {
        id: box

        width: parent.width
        height: Math.max(48, label.implicitHeight + 28)
        anchors.bottom: parent.bottom
        radius: 4
        color: Theme.inverseSurface
        opacity: d.showing ? 1 : 0

        Accessible.role: Accessible.AlertMessage
        Accessible.name: d.text

        Behavior on color {
            ColorAnimation { duration: Theme.animationMs }
        }
        Behavior on opacity {
            NumberAnimation { duration: Theme.animationMs }
        }

        AppText {
            id: label
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            role: "bodyMedium"
            Accessible.ignored: true
            text: d.text
            wrapMode: Text.Wrap
            color: Theme.inverseOnSurface
        }
    }
}
