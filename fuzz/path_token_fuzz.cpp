// The path tokens of shared files. The input is tried as a token, and as a path that is encoded
// first.
//
// Properties: what decode lets through is a clean relative path (no empty, "." or ".."
// component, no leading "/", no backslash, no control character), and it is a fixed point: its
// own token decodes to it again.

#include "FuzzCheck.h"

#include "transport/PathToken.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace pathtoken = nookbox::pathtoken;

namespace {

void checkDecoded(const std::string &path)
{
    if (path.empty())
        return;  // the device's own top folder
    FUZZ_CHECK(path.front() != '/');
    FUZZ_CHECK(path.find('\\') == std::string::npos);
    FUZZ_CHECK(path.size() <= 3 * 1024);
    std::size_t begin = 0;
    for (;;) {
        const std::size_t slash = path.find('/', begin);
        const std::string_view component =
            std::string_view(path).substr(begin, slash == std::string::npos ? std::string::npos : slash - begin);
        FUZZ_CHECK(!component.empty() && component != "." && component != "..");
        for (const unsigned char c : component)
            FUZZ_CHECK(c >= 32 && c != 127);
        if (slash == std::string::npos)
            break;
        begin = slash + 1;
    }
    const auto again = pathtoken::decode(pathtoken::encode(path));
    FUZZ_CHECK(again && *again == path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    if (const auto path = pathtoken::decode(input))
        checkDecoded(*path);
    if (const auto path = pathtoken::decode(pathtoken::encode(input)))
        checkDecoded(*path);
    return 0;
}
