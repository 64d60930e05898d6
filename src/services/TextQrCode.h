#pragma once
// A QR code drawn with text, for terminals: Unicode half blocks, two modules per character row.

#include <string>

namespace nookbox {

// The QR code of the UTF-8 text, lines ending in "\n": dark modules drawn in black on a white
// background set with ANSI colour codes (so it reads the same on light and dark terminals),
// with a quiet zone of four modules around it. HvnError when the text cannot be encoded.
std::string qrCodeText(const std::string &text);

}  // namespace nookbox
