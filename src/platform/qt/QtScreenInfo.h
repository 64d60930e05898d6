#pragma once
// ScreenInfo from QGuiApplication's screens and the cursor.

#include "platform/ScreenInfo.h"

namespace nookbox {

class QtScreenInfo : public ScreenInfo {
public:
    std::vector<QRect> visibleAreas() const override;
    int primaryScreen() const override;
    QPoint pointerPosition() const override;
};

}  // namespace nookbox
