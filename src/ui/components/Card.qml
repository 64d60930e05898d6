import QtQuick
import Nookbox.Ui
import QtQuick.Layouts

// Container for a group of lines. Children are stacked in a column 12 px
// apart; give wide ones Layout.fillWidth. Height follows the content.
Item {
    id: card

    default property alias content: column.data
    property alias spacing: column.spacing
    property int padding: 16
    property bool outlined: false
    // Drawn at tintOpacity over the card, e.g. primary for a running node.
    property color tint: "transparent"
    property real tintOpacity: 0.12
    // Qt.AlignVCenter centres the content in a card taller than it, e.g. a
    // fixed-height action row.
    property int verticalAlignment: Qt.AlignTop
    readonly property int radius: 12

    implicitWidth: column.implicitWidth + 2 * padding
    implicitHeight: column.implicitHeight + 2 * padding

    Rectangle {
        anchors.fill: parent
        radius: card.radius
        color: card.outlined ? Theme.surface : Theme.surfaceContainerLow
        border.width: card.outlined ? 1 : 0
        border.color: Theme.outlineVariant

        Behavior on color {
            ColorAnimation { duration: Theme.animationMs }
        }
        Behavior on border.color {
            ColorAnimation { duration: Theme.animationMs }
        }
    }

    Rectangle {
        anchors.fill: parent
        radius: card.radius
        color: Qt.rgba(card.tint.r, card.tint.g, card.tint.b, 1)
        opacity: card.tint.a * card.tintOpacity
        visible: opacity > 0

        Behavior on color {
            ColorAnimation { duration: Theme.animationMs }
        }
        Behavior on opacity {
            NumberAnimation { duration: Theme.animationMs }
        }
    }

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: card.padding
        y: card.verticalAlignment === Qt.AlignVCenter ? Math.max(card.padding, (card.height - height) / 2)
                                                      : card.padding
        spacing: 12
    }
}
