#pragma once
// A QR code drawn with text, for terminals: Unicode half blocks, two modules per character row.

#include <string>

namespace nookbox {

// The QR code of the UTF-8 text, lines ending in "\n", light modules drawn (for the usual dark
// terminal background) and a quiet zone around it. HvnError when the text cannot be encoded.
std::string qrCodeText(const std::string &text);

}  // namespace nookbox
