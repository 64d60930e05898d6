/*
 * Reads the system clock as Unix seconds, and builds the port range text from the two limits so
 * that messages follow them.
 */
#include "models/Config.h"

#include <chrono>

namespace nookbox {

std::int64_t nowSeconds()
{
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return static_cast<std::int64_t>(ms / 1000);
}

std::string portRangeText()
{
    return std::to_string(kMinPort) + "-" + std::to_string(kMaxPort);
}

}  // namespace nookbox
