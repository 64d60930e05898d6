/*
 * Answers screen geometry queries from the current state of QGuiApplication on each call, keeping
 * nothing, so areas and the primary index share the order of screens().
 */
#include "platform/qt/QtScreenInfo.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

namespace nookbox {

std::vector<QRect> QtScreenInfo::visibleAreas() const
{
    std::vector<QRect> areas;
    for (const QScreen *s : QGuiApplication::screens())
        areas.push_back(s->availableGeometry());
    return areas;
}

int QtScreenInfo::primaryScreen() const
{
    const auto screens = QGuiApplication::screens();
    const int i = int(screens.indexOf(QGuiApplication::primaryScreen()));
    // indexOf gives -1 when no primary screen is listed; index 0 is answered then.
    return i < 0 ? 0 : i;
}

QPoint QtScreenInfo::pointerPosition() const { return QCursor::pos(); }

}  // namespace nookbox
