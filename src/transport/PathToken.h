#pragma once
// Paths of shared files as they travel in URLs: the URL-safe Base64 of the UTF-8 relative path,
// without padding, and "-" for the empty path (the device's own top folder). Decoding is where a
// path from a client is first judged: only a normalised relative path that stays inside the
// device's folder comes out.

#include <optional>
#include <string>
#include <string_view>

namespace nookbox::pathtoken {

// The token of a relative path ("-" for the empty path).
std::string encode(std::string_view relativePath);

// The checked, normalised relative path of a token ("" for "-"), or absent when the token is not
// acceptable: characters outside the URL-safe alphabet, more than 1400 of them, not Base64, not
// UTF-8, more than 1024 characters of path, absolute, leading outside the folder after
// normalisation ("\" counts as "/"), or a component that is longer than 255 characters or holds
// a control character.
std::optional<std::string> decode(std::string_view token);

}  // namespace nookbox::pathtoken
