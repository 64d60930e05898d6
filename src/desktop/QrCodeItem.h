#pragma once
// A QR code drawn for the screen: libqrencode (error correction L, the smallest version that
// holds the text), black modules on white, a quiet zone, and every module covering a whole
// number of device pixels (the module size rounded down and the symbol centred; never a
// smoothed, scaled bitmap), so it stays sharp and readable at any device pixel ratio.

#include <QImage>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqml.h>

#include <vector>

namespace nookbox {

class QrCodeItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_NAMED_ELEMENT(QrCode)
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    // White margin around the symbol, in logical pixels.
    Q_PROPERTY(int quietZone READ quietZone WRITE setQuietZone NOTIFY quietZoneChanged)
    // Modules per side of the current symbol (0 without text or when it does not fit).
    Q_PROPERTY(int modules READ modules NOTIFY textChanged)

public:
    explicit QrCodeItem(QQuickItem *parent = nullptr);

    QString text() const { return _text; }
    void setText(const QString &text);
    int quietZone() const { return _quietZone; }
    void setQuietZone(int px);
    int modules() const { return _modules; }

    void paint(QPainter *painter) override;

    // The picture the item draws: symbolSide logical pixels of symbol area plus the quiet zone
    // on each side, at the device pixel ratio given; a white image when the text cannot be
    // encoded.
    static QImage render(const QString &text, int symbolSide, int quietZone, qreal devicePixelRatio);
    using Grid = std::vector<std::vector<bool>>;
    static QImage render(const Grid &grid, int symbolSide, int quietZone, qreal devicePixelRatio);
    // Module grid of the text (true: dark), empty when it cannot be encoded.
    static Grid encode(const QString &text);

Q_SIGNALS:
    void textChanged();
    void quietZoneChanged();

private:
    QString _text;
    int _quietZone = 10;
    int _modules = 0;
    // Encoded once per text; every repaint draws from it.
    Grid _grid;
};

}  // namespace nookbox
