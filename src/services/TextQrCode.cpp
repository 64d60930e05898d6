/*
 * Encodes a string with libqrencode and prints the square two module rows at a time, each
 * character showing one upper and one lower module.
 */
#include "services/TextQrCode.h"

#include "models/Errors.h"

#include <qrencode.h>

#include <memory>

namespace nookbox {

namespace {
constexpr int kQuietZone = 2;
constexpr const char *kUpper = "\u2580";  // upper half block
constexpr const char *kLower = "\u2584";  // lower half block
constexpr const char *kFull = "\u2588";   // full block
}  // namespace

std::string qrCodeText(const std::string &text)
{
    std::unique_ptr<QRcode, void (*)(QRcode *)> code(
        QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_L), QRcode_free);
    if (!code)
        throw HvnError("cannot draw the QR code: the text is too long");
    const int width = code->width;
    const int size = width + 2 * kQuietZone;
    // Light unless a dark module of the code lies there.
    const auto light = [&](int x, int y) {
        x -= kQuietZone;
        y -= kQuietZone;
        if (x < 0 || y < 0 || x >= width || y >= width)
            return true;
        // libqrencode keeps the colour in the lowest bit of each module byte, 1 for dark; the
        // other bits must be masked off.
        return (code->data[y * width + x] & 1) == 0;
    };
    std::string out;
    for (int y = 0; y < size; y += 2) {
        for (int x = 0; x < size; ++x) {
            const bool top = light(x, y);
            // QR widths are odd, so size is too: 21 + 4 = 25 gives 13 text rows, the last without
            // a lower module.
            const bool bottom = y + 1 < size ? light(x, y + 1) : false;
            out += top && bottom ? kFull : top ? kUpper : bottom ? kLower : " ";
        }
        out += '\n';
    }
    return out;
}

}  // namespace nookbox
