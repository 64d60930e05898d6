#pragma once
// What `nookbox ctl` prints for a person at a terminal: the pieces each command's text is made
// of (ControlCommands.cpp formats each answer next to the command that gives it).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace nookbox::ctltext {

// A member of an answer as text, with controls written out: names and details come from
// devices, and a database of an older version may hold names with controls, which a terminal
// would act on. absent stands for null.
std::string str(const nlohmann::ordered_json &v, const std::string &absent = "-");
// An integer member; 0 when it is not one.
std::int64_t num(const nlohmann::ordered_json &v);
// Columns padded to the widest cell (one column per character); the last column is not padded.
std::string table(const std::vector<std::vector<std::string>> &rows);
// "4 min 59 s", "59 s", "expired".
std::string durationText(std::int64_t seconds);
// The caption under a pairing QR code: the code and how long it is valid. now: Unix seconds.
std::string pairCodeCaption(const nlohmann::ordered_json &payload, std::int64_t now);

}  // namespace nookbox::ctltext
