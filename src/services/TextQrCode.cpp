#include "services/TextQrCode.h"

#include "models/Errors.h"

#include <qrencode.h>

#include <memory>

namespace nookbox {

namespace {
// The four modules of light margin that readers look for around the symbol.
constexpr int kQuietZone = 4;
constexpr const char *kUpper = "\u2580";  // upper half block
constexpr const char *kLower = "\u2584";  // lower half block
constexpr const char *kFull = "\u2588";   // full block
// Black glyphs on a bright white background whatever the terminal's own colours are: a code
// drawn in the terminal's colours comes out inverted on a light background, and many readers
// do not decode an inverted code. The colours are reset before each line ends, so that a
// terminal that fills the rest of the line with the current background leaves it alone.
constexpr const char *kBlackOnWhite = "\x1b[30;107m";
constexpr const char *kReset = "\x1b[0m";
}  // namespace

std::string qrCodeText(const std::string &text)
{
    std::unique_ptr<QRcode, void (*)(QRcode *)> code(
        QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_L), QRcode_free);
    if (!code)
        throw HvnError("cannot draw the QR code: the text is too long");
    const int width = code->width;
    const int size = width + 2 * kQuietZone;
    // Dark where a dark module of the code lies, light in the quiet zone and elsewhere.
    const auto dark = [&](int x, int y) {
        x -= kQuietZone;
        y -= kQuietZone;
        if (x < 0 || y < 0 || x >= width || y >= width)
            return false;
        return (code->data[y * width + x] & 1) != 0;
    };
    std::string out;
    // An odd number of rows leaves the lower half of the last line light (the background).
    for (int y = 0; y < size; y += 2) {
        out += kBlackOnWhite;
        for (int x = 0; x < size; ++x) {
            const bool top = dark(x, y);
            const bool bottom = y + 1 < size && dark(x, y + 1);
            out += top && bottom ? kFull : top ? kUpper : bottom ? kLower : " ";
        }
        out += kReset;
        out += '\n';
    }
    return out;
}

}  // namespace nookbox
