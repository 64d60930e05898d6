import QtQuick
import Nookbox.Ui

// Indeterminate circular progress: an arc that grows and shrinks while the
// ring turns. Canvas keeps it antialiased on every scene graph backend.
Item {
    id: spinner

    property color color: Theme.primary
    property int size: 48
    property bool running: true

    // Four 270-degree cycles add up to whole turns, so the loop has no seam.
    property real phase

    implicitWidth: size
    implicitHeight: size

    Accessible.role: Accessible.Indicator
    Accessible.name: qsTr("Загрузка")
    Accessible.ignored: !visible

    NumberAnimation on phase {
        from: 0
        to: 4
        duration: 4 * 1333
        loops: Animation.Infinite
        running: spinner.running && spinner.visible
    }

    Behavior on color {
        ColorAnimation { duration: Theme.animationMs }
    }

    onPhaseChanged: canvas.requestPaint()
    onColorChanged: canvas.requestPaint()

    Canvas {
        id: canvas

        anchors.centerIn: parent
        width: spinner.size
        height: spinner.size

        function ease(t) {
            return t < 0.5 ? 4 * t * t * t : 1 - Math.pow(-2 * t + 2, 3) / 2
        }

        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 1568
            loops: Animation.Infinite
            running: spinner.running && spinner.visible
        }

        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            const lineWidth = Math.max(2, Math.round(spinner.size / 12))
            const radius = (Math.min(width, height) - lineWidth) / 2
            const cycle = Math.floor(spinner.phase)
            const t = spinner.phase - cycle
            // First half of a cycle the head runs ahead, second half the tail catches up.
            const head = t < 0.5 ? ease(t * 2) * 270 : 270
            const tail = t < 0.5 ? 0 : ease((t - 0.5) * 2) * 270
            const base = cycle * 270 - 90
            const toRad = Math.PI / 180
            ctx.lineWidth = lineWidth
            ctx.lineCap = "round"
            ctx.strokeStyle = spinner.color
            ctx.beginPath()
            ctx.arc(width / 2, height / 2, radius, (base + tail) * toRad, (base + head + 18) * toRad, false)
            ctx.stroke()
        }
    }
}
