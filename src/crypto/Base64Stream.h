#pragma once
// Standard base64 in pieces, for bodies too large to hold twice: encoding and decoding of whole
// groups straight into a caller's buffer, and the checks of canonical text that can be made
// before the first byte is decoded.

#include <cstdint>
#include <cstddef>

namespace nookbox::crypto {

// Encodes n bytes (a multiple of 3 except for the last piece of a text) to 4 * ceil(n / 3)
// characters at out, with "=" padding for a last partial group.
void base64EncodeInto(const unsigned char *in, std::size_t n, char *out);

// Decodes whole groups of 4 characters (n a multiple of 4) without padding to 3 * n / 4 bytes at
// out. False when a character is outside the standard alphabet ("=" included).
bool base64DecodeGroups(const char *in, std::size_t n, unsigned char *out);

// The decoded size of a canonical padded base64 text of n characters whose last two characters
// are given, or -1 when such a text cannot be canonical: n not a multiple of 4, padding of more
// than two characters, or bits below the padding that are not zero (the text would not
// re-encode to itself). The characters before the last group are checked by
// base64DecodeGroups / base64DecodeLastGroup.
std::int64_t base64CanonicalSize(const char *text, std::size_t n);

// Decodes the last group of 4 characters, which may end in "=" or "==": writes 1 to 3 bytes at
// out and returns how many; -1 when it is not canonical.
int base64DecodeLastGroup(const char *group, unsigned char *out);

}  // namespace nookbox::crypto
