#pragma once
// What `nookbox ctl` prints for a person at a terminal: the answers as readable text instead of
// the JSON documents scripts read.

#include <nlohmann/json.hpp>

#include <string>

namespace nookbox {

// The text for a command's result (the JSON document the node answered), ending in a newline.
// now: Unix seconds, for the time left on a pairing code.
std::string ctlHumanText(const std::string &command, const nlohmann::ordered_json &result, std::int64_t now);
// The caption under a pairing QR code: the code and how long it is valid.
std::string pairCodeCaption(const nlohmann::ordered_json &payload, std::int64_t now);
// "4 min 59 s", "59 s", "expired".
std::string durationText(std::int64_t seconds);

}  // namespace nookbox
