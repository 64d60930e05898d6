import QtQuick
import Nookbox.Ui
import QtQuick.Templates as T

// 40 x 40 round button with a 24 px glyph and a tool tip naming the action.
T.Button {
    id: control

    property string glyph: ""
    property string toolTipText: ""
    property color iconColor: Theme.onSurfaceVariant

    readonly property color effectiveIconColor: enabled ? iconColor
                                                        : Theme.withAlpha(Theme.onSurface, 0.38)

    QtObject {
        id: d
        property bool keyFlash: false
        property bool hoverTip: false
    }

    implicitWidth: 40
    implicitHeight: 40
    padding: 8
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true

    Accessible.name: toolTipText
    Accessible.onPressAction: if (control.enabled) control.clicked()

    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            event.accepted = true
            if (!event.isAutoRepeat) {
                d.keyFlash = true
                flashTimer.restart()
                control.clicked()
            }
        }
    }

    onHoveredChanged: if (!hovered) d.hoverTip = false
    onPressedChanged: if (pressed) d.hoverTip = false

    Timer {
        id: flashTimer
        interval: 120
        onTriggered: d.keyFlash = false
    }

    Timer {
        interval: 600
        running: control.hovered && !control.pressed && control.toolTipText !== ""
        onTriggered: d.hoverTip = true
    }

    contentItem: Icon {
        glyph: control.glyph
        size: 24
        color: control.effectiveIconColor
    }

    background: Item {
        implicitWidth: 40
        implicitHeight: 40

        // State layer: hover and press tint in the icon colour.
        Rectangle {
            anchors.fill: parent
            radius: width / 2
            color: control.effectiveIconColor
            opacity: {
                if (!control.enabled)
                    return 0
                if (control.down || d.keyFlash)
                    return 0.10
                return control.hovered ? 0.08 : 0
            }

            Behavior on color {
                ColorAnimation { duration: Theme.animationMs }
            }
            Behavior on opacity {
                NumberAnimation { duration: 90 }
            }
        }

        FocusRing {
            baseRadius: parent.width / 2
            shown: control.visualFocus
        }
    }

    T.ToolTip {
        id: tip

        text: control.toolTipText
        visible: text !== "" && (d.hoverTip || control.visualFocus)
        closePolicy: T.Popup.NoAutoClose
        x: (control.width - width) / 2
        y: control.height + 4
        margins: 8
        leftPadding: 8
        rightPadding: 8
        topPadding: 4
        bottomPadding: 4

        implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                                implicitContentWidth + leftPadding + rightPadding)
        implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                                 implicitContentHeight + topPadding + bottomPadding)

        contentItem: AppText {
            role: "bodySmall"
            Accessible.ignored: true
            text: tip.text
            color: Theme.inverseOnSurface
        }

        background: Rectangle {
            implicitHeight: 24
            radius: 4
            color: Theme.inverseSurface

            Behavior on color {
                ColorAnimation { duration: Theme.animationMs }
            }
        }

        enter: Transition {
            NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 150 }
        }
        exit: Transition {
            NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 100 }
        }
    }
}
