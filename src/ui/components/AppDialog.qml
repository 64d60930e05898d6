import QtQuick
import Nookbox.Ui
import QtQuick.Layouts
import QtQuick.Templates as T

// Modal dialog centred over the window. Children form the body (a column,
// 16 px apart); `actions` holds the buttons, right-aligned. Escape or a click
// outside rejects; Enter accepts (the default action) unless a button has the
// focus, which Enter then presses. Tab walks the body's controls and the buttons.
T.Dialog {
    id: control

    default property alias content: body.data
    property alias actions: actionRow.data
    // The body's first control, where Tab goes from the dialog's opening focus (the buttons
    // follow it); none: Tab goes to the buttons.
    property Item firstControl: null
    // Where the focus is when the dialog opens (its first field, say); none: the dialog itself,
    // where Enter accepts.
    property Item initialFocus: null

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: parent ? Math.min(parent.width - 48, 560) : 560
    modal: true
    focus: true
    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            contentWidth + leftPadding + rightPadding,
                            implicitHeaderWidth,
                            implicitFooterWidth)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding
                             + (implicitHeaderHeight > 0 ? implicitHeaderHeight + spacing : 0)
                             + (implicitFooterHeight > 0 ? implicitFooterHeight + spacing : 0))

    padding: 24
    topPadding: title !== "" ? 16 : 24
    spacing: 0

    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: Theme.animationMs; easing.type: Easing.OutCubic }
        NumberAnimation { property: "scale"; from: 0.92; to: 1; duration: Theme.animationMs; easing.type: Easing.OutCubic }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 150 }
    }

    background: Rectangle {
        radius: 28
        color: Theme.surfaceContainerHigh

        Behavior on color {
            ColorAnimation { duration: Theme.animationMs }
        }
    }

    header: Item {
        implicitHeight: control.title !== "" ? titleText.implicitHeight : 0
        visible: control.title !== ""

        AppText {
            id: titleText
            width: parent.width
            leftPadding: 24
            rightPadding: 24
            topPadding: 24
            role: "headlineSmall"
            text: control.title
            wrapMode: Text.Wrap
        }
    }

    contentItem: ColumnLayout {
        id: body
        spacing: 16
        Keys.onReturnPressed: control.accept()
        Keys.onEnterPressed: control.accept()
        // Holds the focus when the dialog opens: Enter accepts from here, and Tab goes on to the
        // body's first control (the popup's own focus chain passes over the body's controls to
        // the buttons). Takes no room.
        Item {
            id: focusHolder
            Layout.preferredHeight: 0
            Layout.bottomMargin: -body.spacing
            Keys.onReturnPressed: control.accept()
            Keys.onEnterPressed: control.accept()
            Keys.onTabPressed: (event) => {
                if (control.firstControl && control.firstControl.visible && control.firstControl.enabled)
                    control.firstControl.forceActiveFocus(Qt.TabFocusReason)
                else
                    event.accepted = false
            }
        }
    }
    // The control that had the focus before the dialog (the button that opened it) gets it back
    // when the dialog closes, so that the keyboard goes on from there.
    property Item focusBefore: null
    onAboutToShow: control.focusBefore = control.parent ? control.parent.Window.activeFocusItem : null
    onClosed: {
        if (control.focusBefore && control.focusBefore.visible)
            control.focusBefore.forceActiveFocus(Qt.OtherFocusReason)
        control.focusBefore = null
    }
    onOpened: {
        if (control.initialFocus && control.initialFocus.visible && control.initialFocus.enabled)
            control.initialFocus.forceActiveFocus(Qt.TabFocusReason)
        else
            focusHolder.forceActiveFocus()
    }

    footer: Item {
        implicitHeight: actionRow.children.length > 0 ? actionRow.implicitHeight + 24 : 0
        visible: implicitHeight > 0

        Row {
            id: actionRow
            anchors.right: parent.right
            anchors.rightMargin: 24
            layoutDirection: control.mirrored ? Qt.RightToLeft : Qt.LeftToRight
            spacing: 8
        }
    }

    T.Overlay.modal: Rectangle {
        color: Theme.withAlpha(Theme.scrim, 0.32)

        Behavior on color {
            ColorAnimation { duration: Theme.animationMs }
        }
    }
}
