#include "models/Identifiers.h"

#include <array>

namespace nookbox {

namespace {

// The node-id alphabet as a lookup table: no regular expression on every request.
constexpr std::array<bool, 256> kNodeIdChars = [] {
    std::array<bool, 256> t{};
    for (int c = 'A'; c <= 'Z'; ++c)
        t[std::size_t(c)] = true;
    for (int c = 'a'; c <= 'z'; ++c)
        t[std::size_t(c)] = true;
    for (int c = '0'; c <= '9'; ++c)
        t[std::size_t(c)] = true;
    for (char c : {'.', '_', ':', '-'})
        t[std::size_t(c)] = true;
    return t;
}();

}  // namespace

bool isValidNodeId(std::string_view id)
{
    if (id.empty() || id.size() > kMaxNodeIdLength)
        return false;
    for (char c : id) {
        if (!kNodeIdChars[static_cast<unsigned char>(c)])
            return false;
    }
    return true;
}

}  // namespace nookbox
