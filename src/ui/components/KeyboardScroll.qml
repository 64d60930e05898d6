import QtQuick

// Keeps the keyboard's place in view on a scrolled page: the control that takes the focus is
// scrolled into view, and the keys the focused control leaves unused scroll the page (the arrows
// by a line, PageUp and PageDown by a page, Home and End to either end). The page hands those
// keys over with `Keys.onPressed: (event) => scroller.scrollKey(event)`.
QtObject {
    id: scroller
    required property Flickable flickable
    // Room kept above or below a control brought into view (its focus ring, a little context).
    readonly property int margin: 16
    readonly property int lineStep: 48

    function scrollTo(y) {
        const first = flickable.originY
        const last = first + Math.max(0, flickable.contentHeight - flickable.height)
        flickable.contentY = Math.max(first, Math.min(last, y))
    }

    // Scrolls as little as needed for the item, a descendant of the flickable's content, to be in
    // view; its top wins when it is taller than the view.
    function reveal(item) {
        if (!item || !flickable.contentItem)
            return
        const top = item.mapToItem(flickable.contentItem, 0, 0).y - margin
        const bottom = top + item.height + 2 * margin
        if (top < flickable.contentY)
            scrollTo(top)
        else if (bottom > flickable.contentY + flickable.height)
            scrollTo(Math.min(top, bottom - flickable.height))
    }

    function scrollKey(event) {
        const page = Math.max(scroller.lineStep, flickable.height - scroller.lineStep)
        switch (event.key) {
        case Qt.Key_Up: scrollTo(flickable.contentY - scroller.lineStep); break
        case Qt.Key_Down: scrollTo(flickable.contentY + scroller.lineStep); break
        case Qt.Key_PageUp: scrollTo(flickable.contentY - page); break
        case Qt.Key_PageDown: scrollTo(flickable.contentY + page); break
        case Qt.Key_Home: scrollTo(flickable.originY); break
        case Qt.Key_End: scrollTo(flickable.originY + flickable.contentHeight); break
        default: return
        }
        event.accepted = true
    }

    function contains(item) {
        for (let p = item ? item.parent : null; p; p = p.parent) {
            if (p === flickable.contentItem)
                return true
        }
        return false
    }

    property Connections focusFollower: Connections {
        target: scroller.flickable.Window.window
        function onActiveFocusItemChanged() {
            const item = scroller.flickable.Window.activeFocusItem
            if (scroller.flickable.visible && scroller.contains(item))
                scroller.reveal(item)
        }
    }
}
