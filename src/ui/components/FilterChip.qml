import QtQuick
import Nookbox.Ui

// A filter chip: 32 px high, 8 px corners; outlined when off, filled with a check when on.
ButtonBase {
    id: chip
    property bool selected: false
    iconGlyph: selected ? Icons.check : ""
    leadingPadding: selected ? 8 : 16
    trailingPadding: 16
    containerColor: selected ? Theme.secondaryContainer : "transparent"
    contentColor: selected ? Theme.onSecondaryContainer : Theme.onSurfaceVariant
    outlineColor: selected ? "transparent" : Theme.outline
    Accessible.checkable: true
    Accessible.checked: selected
    background: Rectangle {
        implicitWidth: 48
        implicitHeight: 32
        radius: 8
        color: chip.containerColor
        border.width: chip.outlineColor.a > 0 ? 1 : 0
        border.color: chip.outlineColor
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: chip.effectiveContentColor
            opacity: chip.down ? 0.10 : chip.hovered ? 0.08 : 0
        }
        FocusRing { baseRadius: 8; shown: chip.visualFocus }
    }
}
