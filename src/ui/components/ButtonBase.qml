import QtQuick
import Nookbox.Ui
import QtQuick.Templates as T

// Common body of the filled, tonal, outlined and text buttons: a fully
// rounded 40 px pill with an optional leading icon and a busy state.
T.Button {
    id: control

    property string iconGlyph: ""
    // While busy a spinner replaces the label, the width stays and clicks are ignored.
    property bool busy: false

    // Set by the variants.
    property color containerColor: "transparent"
    property color contentColor: Theme.primary
    property color outlineColor: "transparent"
    property int leadingPadding: iconGlyph !== "" ? 16 : 24
    property int trailingPadding: 24

    readonly property color effectiveContentColor: enabled ? contentColor
                                                           : Theme.withAlpha(Theme.onSurface, 0.38)

    QtObject {
        id: d
        // Enter gives the same brief pressed look as Space.
        property bool keyFlash: false
        function activate() {
            keyFlash = true
            flashTimer.restart()
            control.clicked()
        }
    }

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)

    leftPadding: mirrored ? trailingPadding : leadingPadding
    rightPadding: mirrored ? leadingPadding : trailingPadding
    topPadding: 0
    bottomPadding: 0
    spacing: 8
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    // A screen reader's "press" does what a click does.
    Accessible.onPressAction: if (control.enabled && !control.busy) d.activate()

    Keys.onPressed: (event) => {
        const enter = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
        if (enter || (busy && event.key === Qt.Key_Space)) {
            event.accepted = true
            if (enter && !event.isAutoRepeat && !busy)
                d.activate()
        }
    }
    Keys.onReleased: (event) => {
        if (busy && event.key === Qt.Key_Space)
            event.accepted = true
    }

    Timer {
        id: flashTimer
        interval: 120
        onTriggered: d.keyFlash = false
    }

    // Swallows pointer presses while busy so no second request starts.
    MouseArea {
        anchors.fill: parent
        enabled: control.busy
        acceptedButtons: Qt.AllButtons
    }

    contentItem: Item {
        implicitWidth: label.implicitWidth
        implicitHeight: label.implicitHeight

        Row {
            id: label
            anchors.centerIn: parent
            spacing: control.spacing
            opacity: control.busy ? 0 : 1

            Icon {
                anchors.verticalCenter: parent.verticalCenter
                visible: control.iconGlyph !== ""
                glyph: control.iconGlyph
                size: 18
                color: control.effectiveContentColor
            }
            AppText {
                anchors.verticalCenter: parent.verticalCenter
                role: "labelLarge"
                Accessible.ignored: true
                text: control.text
                color: control.effectiveContentColor
                elide: Text.ElideRight
            }
        }

        Spinner {
            anchors.centerIn: parent
            visible: control.busy
            size: 18
            color: control.effectiveContentColor
        }
    }

    background: Rectangle {
        implicitWidth: 64
        implicitHeight: 40
        radius: height / 2
        color: {
            if (control.enabled || control.containerColor.a === 0)
                return control.containerColor
            return Theme.withAlpha(Theme.onSurface, 0.12)
        }
        border.width: control.outlineColor.a > 0 ? 1 : 0
        border.color: control.enabled ? control.outlineColor : Theme.withAlpha(Theme.onSurface, 0.12)

        Behavior on color {
            ColorAnimation { duration: Theme.animationMs }
        }
        Behavior on border.color {
            ColorAnimation { duration: Theme.animationMs }
        }

        // State layer: hover and press tint in the content colour.
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: control.effectiveContentColor
            opacity: {
                if (!control.enabled || control.busy)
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
            baseRadius: parent.radius
            shown: control.visualFocus
        }
    }
}
