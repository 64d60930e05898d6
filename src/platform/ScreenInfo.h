#pragma once
// The screens of the desktop, as far as placing a window needs them.

#include <QPoint>
#include <QRect>

#include <vector>

namespace nookbox {

class ScreenInfo {
public:
    virtual ~ScreenInfo() = default;
    // The visible area of each screen (without panels and docks), in desktop coordinates.
    virtual std::vector<QRect> visibleAreas() const = 0;
    // Index into visibleAreas() of the main screen.
    virtual int primaryScreen() const = 0;
    // Where the mouse pointer is.
    virtual QPoint pointerPosition() const = 0;
};

}  // namespace nookbox
