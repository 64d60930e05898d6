import QtQuick
import Nookbox.Ui
import QtQuick.Templates as T

// On/off switch: 52 x 32 track, handle grows from 16 (off) to 24 (on) and
// to 28 while pressed. An optional label sits right of the track.
T.Switch {
    id: control

    readonly property color stateLayerColor: checked ? Theme.primary : Theme.onSurface
    // Handle centre: 16 px from the track's start when off, 16 px from its end when on.
    readonly property real handleCentre: 16 + visualPosition * 20

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding,
                             implicitIndicatorHeight + topPadding + bottomPadding)

    padding: 0
    spacing: 16
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    // Enter and a screen reader's "press" or "toggle" flip it as a click does.
    function flip() {
        if (!control.enabled)
            return
        control.toggle()
        control.toggled()
        control.clicked()
    }
    Accessible.onPressAction: flip()
    Accessible.onToggleAction: flip()

    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            event.accepted = true
            if (!event.isAutoRepeat)
                control.flip()
        }
    }

    indicator: Rectangle {
        implicitWidth: 52
        implicitHeight: 32
        x: control.mirrored ? control.width - width - control.rightPadding : control.leftPadding
        y: control.topPadding + (control.availableHeight - height) / 2
        radius: height / 2
        color: {
            if (control.enabled)
                return control.checked ? Theme.primary : Theme.surfaceContainerHighest
            return control.checked ? Theme.withAlpha(Theme.onSurface, 0.12)
                                   : Theme.withAlpha(Theme.surfaceContainerHighest, 0.12)
        }
        border.width: 2
        border.color: {
            if (!control.enabled)
                return Theme.withAlpha(Theme.onSurface, 0.12)
            return control.checked ? Theme.primary : Theme.outline
        }

        Behavior on color {
            ColorAnimation { duration: Theme.animationMs }
        }
        Behavior on border.color {
            ColorAnimation { duration: Theme.animationMs }
        }

        // State layer around the handle.
        Rectangle {
            width: 40
            height: 40
            radius: 20
            x: control.handleCentre - width / 2
            y: (parent.height - height) / 2
            color: control.stateLayerColor
            opacity: {
                if (!control.enabled)
                    return 0
                if (control.pressed)
                    return 0.10
                return control.hovered ? 0.08 : 0
            }

            Behavior on x {
                enabled: !control.pressed
                NumberAnimation { duration: Theme.animationMs; easing.type: Easing.OutCubic }
            }
            Behavior on color {
                ColorAnimation { duration: Theme.animationMs }
            }
            Behavior on opacity {
                NumberAnimation { duration: 90 }
            }
        }

        Rectangle {
            width: control.pressed ? 28 : control.checked ? 24 : 16
            height: width
            radius: width / 2
            x: control.handleCentre - width / 2
            y: (parent.height - height) / 2
            color: {
                if (!control.enabled)
                    return control.checked ? Theme.surface : Theme.withAlpha(Theme.onSurface, 0.38)
                if (control.checked)
                    return control.pressed || control.hovered ? Theme.primaryContainer : Theme.onPrimary
                return control.pressed || control.hovered ? Theme.onSurfaceVariant : Theme.outline
            }

            Behavior on width {
                NumberAnimation { duration: Theme.animationMs; easing.type: Easing.OutCubic }
            }
            Behavior on x {
                enabled: !control.pressed
                NumberAnimation { duration: Theme.animationMs; easing.type: Easing.OutCubic }
            }
            Behavior on color {
                ColorAnimation { duration: Theme.animationMs }
            }
        }

        FocusRing {
            baseRadius: parent.radius
            shown: control.visualFocus
        }
    }

    contentItem: AppText {
        leftPadding: !control.mirrored ? control.indicator.width + (text !== "" ? control.spacing : 0) : 0
        rightPadding: control.mirrored ? control.indicator.width + (text !== "" ? control.spacing : 0) : 0
        role: "bodyLarge"
        Accessible.ignored: true
        text: control.text
        color: control.enabled ? Theme.onSurface : Theme.withAlpha(Theme.onSurface, 0.38)
        verticalAlignment: Text.AlignVCenter
    }
}
