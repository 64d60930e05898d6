/*
 * Draws a text as a QR code in a Qt Quick item. setText encodes the text once into a grid of
 * modules; each paint renders that grid to an image at the window's device pixel ratio and draws
 * it unsmoothed. The static render functions share this path and need no item.
 */
#include "desktop/QrCodeItem.h"

#include <QPainter>
#include <QQuickWindow>

#include <qrencode.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace nookbox {

QrCodeItem::QrCodeItem(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(false);
    // Opaque painting needs every pixel covered. The white fill takes care of what paint() leaves
    // untouched, such as the strip beside the square when the item is not square.
    setOpaquePainting(true);
    setFillColor(Qt::white);
}

void QrCodeItem::setText(const QString &text)
{
    if (text == _text)
        return;
    _text = text;
    // Grid and module count must be current before textChanged, which is also the notify signal of
    // modules.
    _grid = encode(_text);
    _modules = int(_grid.size());
    Q_EMIT textChanged();
    update();
}

void QrCodeItem::setQuietZone(int px)
{
    if (px == _quietZone)
        return;
    _quietZone = std::max(0, px);
    Q_EMIT quietZoneChanged();
    update();
}

QrCodeItem::Grid QrCodeItem::encode(const QString &text)
{
    if (text.isEmpty())
        return {};
    const QByteArray utf8 = text.toUtf8();
    // Version 0 leaves the symbol size to the library. The result is null when encoding fails, for
    // example for a text too long for any symbol; otherwise the deleter frees it on return.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(int(utf8.size()), reinterpret_cast<const unsigned char *>(utf8.constData()), 0, QR_ECLEVEL_L),
        &QRcode_free);
    if (!code)
        return {};
    const int n = code->width;
    auto grid = std::vector<std::vector<bool>>(std::size_t(n), std::vector<bool>(std::size_t(n)));
    for (int y = 0; y < n; ++y) {
        // The library stores one byte per module, row by row; the lowest bit tells dark from light
        // and the others must be masked off.
        for (int x = 0; x < n; ++x)
            grid[std::size_t(y)][std::size_t(x)] = code->data[y * n + x] & 1;
    }
    return grid;
}

namespace {

// Draws the grid in device pixels into a square of sideDevice device pixels at origin.
void drawModules(QPainter &p, const std::vector<std::vector<bool>> &grid, QPoint origin, int sideDevice)
{
    const int n = int(grid.size());
    if (n == 0)
        return;
    // Whole device pixels per module, at least one; the symbol centred in its square.
    const int module = std::max(1, sideDevice / n);
    // A side of 210 with 25 modules gives 8 pixels per module, 200 in all, and an offset of 5.
    const int offset = (sideDevice - module * n) / 2;
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            if (grid[std::size_t(y)][std::size_t(x)])
                p.fillRect(origin.x() + offset + x * module, origin.y() + offset + y * module, module, module, Qt::black);
        }
    }
}

}  // namespace

QImage QrCodeItem::render(const QString &text, int symbolSide, int quietZone, qreal devicePixelRatio)
{
    return render(encode(text), symbolSide, quietZone, devicePixelRatio);
}

QImage QrCodeItem::render(const Grid &grid, int symbolSide, int quietZone, qreal devicePixelRatio)
{
    // 200 logical pixels with a quiet zone of 10 at ratio 1.5 make a side of 330 and a zone of 15,
    // leaving 300 for the symbol.
    const int side = int(std::lround((symbolSide + 2 * quietZone) * devicePixelRatio));
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, false);
    const int zone = int(std::lround(quietZone * devicePixelRatio));
    drawModules(p, grid, QPoint(zone, zone), side - 2 * zone);
    p.end();
    // Set only after drawing: a painter opened on an image with a ratio scales its coordinates,
    // and the device pixel positions would be off.
    image.setDevicePixelRatio(devicePixelRatio);
    return image;
}

void QrCodeItem::paint(QPainter *painter)
{
    const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    const int side = int(std::min(width(), height()));
    // The item's own quiet zone is part of its size: the symbol gets what is left.
    const QImage image = render(_grid, std::max(0, side - 2 * _quietZone), _quietZone, dpr);
    painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter->drawImage(QRectF(0, 0, side, side), image);
}

}  // namespace nookbox
