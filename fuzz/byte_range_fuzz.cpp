// The Range header of a blob download. Input: the blob's length in decimal, a line feed, then
// the header value; without a line feed (or with a length that is no number) the whole input is
// the value. The value is judged against that length and against a few lengths that sit at the
// edges (empty, one byte, the largest a file can have).
//
// Property: a range that comes back lies within the blob, its start no later than its end, so
// that its length (end - start + 1) is positive and cannot overflow.

#include "FuzzCheck.h"

#include "transport/BlobEndpoints.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>

using nookbox::BlobEndpoints;

namespace {

void check(std::string_view value, std::int64_t length)
{
    const auto range = BlobEndpoints::_parseByteRange(value, length);
    if (!range)
        return;
    const auto [start, end] = *range;
    FUZZ_CHECK(start >= 0);
    FUZZ_CHECK(start <= end);
    FUZZ_CHECK(end < length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    std::string_view value = input;
    if (const std::size_t newline = input.find('\n'); newline != std::string_view::npos) {
        std::int64_t length = 0;
        const std::string_view digits = input.substr(0, newline);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
        if (ec == std::errc() && end == digits.data() + digits.size() && length >= 0) {
            value = input.substr(newline + 1);
            check(value, length);
        }
    }
    for (const std::int64_t length : {std::int64_t(0), std::int64_t(1), std::int64_t(1000),
                                      std::numeric_limits<std::int64_t>::max()})
        check(value, length);
    return 0;
}
