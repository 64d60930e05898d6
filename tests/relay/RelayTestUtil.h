#pragma once
// Helpers shared by the relay tests.

#include <nlohmann/json.hpp>

#include <cctype>
#include <string>

namespace nookbox::test {

// n distinct spellings of "content-type" (header names are compared case-insensitively), for
// header objects with many entries that are all allowed.
inline nlohmann::json caseVariants(int n)
{
    nlohmann::json h = nlohmann::json::object();
    for (int i = 0; i < n; ++i) {
        std::string name = "content-type";
        for (int bit = 0; bit < 7; ++bit)
            if (i & (1 << bit))
                name[bit] = char(std::toupper(name[bit]));
        h[name] = "text/plain";
    }
    return h;
}

}  // namespace nookbox::test
