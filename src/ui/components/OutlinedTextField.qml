import QtQuick
import QtQuick.Templates as T
import Nookbox.Ui

// An outlined one-line text field with its label on the border.
T.TextField {
    id: root
    property string label
    // What the field lies on: the label's patch on the border is painted in it.
    property color labelBackground: Theme.surface
    implicitWidth: 160
    implicitHeight: 56
    leftPadding: 16
    rightPadding: 16
    verticalAlignment: TextInput.AlignVCenter
    font.family: Theme.bodyLarge.family
    font.pixelSize: Theme.bodyLarge.pixelSize
    color: enabled ? Theme.onSurface : Theme.withAlpha(Theme.onSurface, 0.38)
    selectionColor: Theme.primaryContainer
    selectedTextColor: Theme.onPrimaryContainer
    placeholderTextColor: Theme.onSurfaceVariant
    selectByMouse: true
    Accessible.name: label
    Accessible.passwordEdit: echoMode === TextInput.Password || echoMode === TextInput.PasswordEchoOnEdit
    // Enter is the field's own (its `accepted`): it goes no further, so that a dialog around the
    // field does not take it as its own default action as well.
    Keys.priority: Keys.AfterItem
    Keys.onReturnPressed: (event) => event.accepted = true
    Keys.onEnterPressed: (event) => event.accepted = true

    background: Rectangle {
        radius: 4
        color: "transparent"
        border.width: root.activeFocus ? 2 : 1
        border.color: root.activeFocus ? Theme.primary : Theme.outline
        Behavior on border.color { ColorAnimation { duration: Theme.animationMs } }
        // The label sits on the border, on the colour of what the field lies on.
        Rectangle {
            x: 12
            y: -height / 2
            width: labelText.implicitWidth + 8
            height: labelText.implicitHeight
            color: root.labelBackground
            visible: root.label !== ""
            AppText {
                id: labelText
                anchors.centerIn: parent
                role: "bodySmall"
                Accessible.ignored: true
                color: root.activeFocus ? Theme.primary : Theme.onSurfaceVariant
                text: root.label
            }
        }
    }
}
