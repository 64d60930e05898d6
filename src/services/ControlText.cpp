/*
 * Turns JSON members of control replies into terminal text. Values pass through str or num, which
 * put up with missing or wrongly typed members, before table and pairCodeCaption lay them out; no
 * state is kept between calls.
 */
#include "services/ControlText.h"

#include "models/Format.h"
#include "models/Text.h"

#include <algorithm>

namespace nookbox::ctltext {

using nlohmann::ordered_json;

std::string str(const ordered_json &v, const std::string &absent)
{
    if (v.is_string())
        return escapeControls(v.get_ref<const std::string &>());
    if (v.is_null())
        return absent;
    // Numbers, booleans, arrays and objects print as compact JSON; the replace handler keeps
    // invalid UTF-8 from throwing.
    return escapeControls(v.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

std::int64_t num(const ordered_json &v)
{
    return v.is_number_integer() ? v.get<std::int64_t>() : 0;
}

std::string table(const std::vector<std::vector<std::string>> &rows)
{
    std::vector<std::size_t> widths;
    for (const auto &row : rows)
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (widths.size() <= i)
                widths.push_back(0);
            // Every cell counts towards its column's width, so the padding subtraction below
            // cannot go negative.
            widths[i] = std::max(widths[i], utf8Length(row[i]));
        }
    std::string out;
    for (const auto &row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            out += row[i];
            if (i + 1 < row.size())
                out += std::string(widths[i] - utf8Length(row[i]) + 2, ' ');
        }
        out += '\n';
    }
    return out;
}

std::string durationText(std::int64_t seconds)
{
    if (seconds <= 0)
        return "expired";
    if (seconds < 60)
        return std::to_string(seconds) + " s";
    // Minutes are the largest unit: 3600 gives "60 min 0 s".
    return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
}

std::string pairCodeCaption(const ordered_json &payload, std::int64_t now)
{
    const std::string code = str(payload.value("code", ordered_json()));
    const std::int64_t expires = num(payload.value("expires_at", ordered_json()));
    // substr(11) drops the leading date part and throws if the formatted text is shorter than
    // that.
    return "Pairing code " + code + ", valid for " + durationText(expires - now) + " (until "
           + formatTimestamp(expires).substr(11) + ")\n";
}

}  // namespace nookbox::ctltext
