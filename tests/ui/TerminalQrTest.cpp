// The QR code `ctl pair-code --qr` prints, drawn the way a terminal draws it (colour codes
// applied, half blocks painted in the foreground colour over the background) on a light and on
// a dark terminal, then read back by zbar: it must scan on both, with its quiet zone.
#include "UiFixture.h"

#include "services/TextQrCode.h"

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QString>

#include <gtest/gtest.h>

using namespace nookbox;
using namespace nookbox::test;

namespace {

constexpr int kModulePx = 4;

struct TerminalColours {
    const char *name;
    QColor foreground;
    QColor background;
};

// The eight basic colours and their bright variants, as common terminals show them.
QColor ansiColour(int index, bool bright)
{
    static const QColor basic[8] = {Qt::black, QColor(0xcd, 0, 0), QColor(0, 0xcd, 0), QColor(0xcd, 0xcd, 0),
                                    QColor(0, 0, 0xee), QColor(0xcd, 0, 0xcd), QColor(0, 0xcd, 0xcd), QColor(0xe5, 0xe5, 0xe5)};
    static const QColor light[8] = {QColor(0x7f, 0x7f, 0x7f), Qt::red, Qt::green, Qt::yellow,
                                    QColor(0x5c, 0x5c, 0xff), Qt::magenta, Qt::cyan, Qt::white};
    return bright ? light[index] : basic[index];
}

struct Rendering {
    QImage image;
    // Rows and columns of cells that hold nothing but background, at each edge.
    int blankTopRows = 0;
    int blankLeftColumns = 0;
};

// Paints the text cell by cell: one cell is one module wide and two high, SGR codes change the
// colours, every line starts in the terminal's own colours (as after a reset).
Rendering paintTerminal(const std::string &text, const TerminalColours &terminal)
{
    const QStringList lines = QString::fromStdString(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    int columns = 0;
    std::vector<std::vector<std::pair<QChar, std::pair<QColor, QColor>>>> cells;
    QColor fg = terminal.foreground, bg = terminal.background;
    for (const QString &line : lines) {
        auto &row = cells.emplace_back();
        for (qsizetype i = 0; i < line.size(); ++i) {
            if (line[i] == QChar(0x1b) && i + 1 < line.size() && line[i + 1] == QLatin1Char('[')) {
                const qsizetype end = line.indexOf(QLatin1Char('m'), i);
                EXPECT_GT(end, i) << "an escape sequence that is not a colour";
                for (const QString &part : line.mid(i + 2, end - i - 2).split(QLatin1Char(';'))) {
                    const int n = part.isEmpty() ? 0 : part.toInt();
                    if (n == 0) {
                        fg = terminal.foreground;
                        bg = terminal.background;
                    } else if (n >= 30 && n <= 37) {
                        fg = ansiColour(n - 30, false);
                    } else if (n >= 40 && n <= 47) {
                        bg = ansiColour(n - 40, false);
                    } else if (n >= 90 && n <= 97) {
                        fg = ansiColour(n - 90, true);
                    } else if (n >= 100 && n <= 107) {
                        bg = ansiColour(n - 100, true);
                    } else if (n == 39) {
                        fg = terminal.foreground;
                    } else if (n == 49) {
                        bg = terminal.background;
                    }
                }
                i = end;
                continue;
            }
            row.push_back({line[i], {fg, bg}});
        }
        columns = std::max(columns, int(row.size()));
    }
    // A margin in the terminal's background around the text, as the rest of the window is.
    const int margin = 2 * kModulePx;
    Rendering out;
    out.image = QImage(columns * kModulePx + 2 * margin, int(cells.size()) * 2 * kModulePx + 2 * margin,
                       QImage::Format_RGB32);
    out.image.fill(terminal.background);
    QPainter painter(&out.image);
    const auto blank = [](const auto &cell) { return cell.first == QLatin1Char(' '); };
    for (std::size_t y = 0; y < cells.size(); ++y) {
        bool rowBlank = true;
        for (std::size_t x = 0; x < cells[y].size(); ++x) {
            const auto &[glyph, colours] = cells[y][x];
            const QRect cell(margin + int(x) * kModulePx, margin + int(y) * 2 * kModulePx, kModulePx, 2 * kModulePx);
            painter.fillRect(cell, colours.second);
            if (glyph == QChar(0x2588))
                painter.fillRect(cell, colours.first);
            else if (glyph == QChar(0x2580))
                painter.fillRect(cell.adjusted(0, 0, 0, -kModulePx), colours.first);
            else if (glyph == QChar(0x2584))
                painter.fillRect(cell.adjusted(0, kModulePx, 0, 0), colours.first);
            else
                EXPECT_TRUE(blank(cells[y][x])) << "an unexpected character in the code";
            rowBlank = rowBlank && blank(cells[y][x]);
        }
        if (rowBlank && out.blankTopRows == int(y))
            ++out.blankTopRows;
    }
    out.blankLeftColumns = columns;
    for (const auto &row : cells) {
        int blanks = 0;
        while (blanks < int(row.size()) && blank(row[std::size_t(blanks)]))
            ++blanks;
        out.blankLeftColumns = std::min(out.blankLeftColumns, blanks);
    }
    return out;
}

}  // namespace

TEST(TerminalQr, ScansOnLightAndDarkTerminalsWithItsQuietZone)
{
    // About the size of a pairing payload, so the code has many modules.
    const std::string payload = R"({"v":1,"storage_pubkey":"ed25519:)" + std::string(44, 'A')
                                + R"(","code":"123456","lan":["http://192.168.1.5:7345"]})";
    const std::string text = qrCodeText(payload);
    for (const TerminalColours terminal : {TerminalColours{"dark", QColor(0xd0, 0xd0, 0xd0), QColor(0x1e, 0x1e, 0x1e)},
                                           TerminalColours{"light", QColor(0x20, 0x20, 0x20), QColor(0xfa, 0xfa, 0xfa)}}) {
        SCOPED_TRACE(terminal.name);
        const Rendering r = paintTerminal(text, terminal);
        EXPECT_EQ(decodeQr(r.image), payload);
        // Four light modules on each side: two lines of half blocks at the top, four cells at
        // the left (the code is square and centred, so the other sides match).
        EXPECT_GE(r.blankTopRows, 2);
        EXPECT_GE(r.blankLeftColumns, 4);
        // The light margin is white on both terminals, not the terminal's background.
        const QColor corner = r.image.pixelColor(2 * kModulePx + 1, 2 * kModulePx + 1);
        EXPECT_GT(corner.lightness(), 240) << corner.name().toStdString();
    }
}
