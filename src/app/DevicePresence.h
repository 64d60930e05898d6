#pragma once
// When each paired device was last heard from (a signed request, direct or through the relay),
// kept in memory as requests arrive and written to the database at most once a minute per
// device: never a write per request.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

namespace nookbox {

class MetaDb;

class DevicePresence {
public:
    // A written time may lag the real one by this much.
    static constexpr std::int64_t kWriteEverySeconds = 60;
    // A device heard from this recently counts as online.
    static constexpr std::int64_t kOnlineSeconds = 300;

    explicit DevicePresence(MetaDb &db, std::function<std::int64_t()> clock = {});

    // A signed request of the device arrived now. Writes when the last write for it is a minute
    // old (or there was none in this run); a failed write is retried at a later request.
    void seen(const std::string &userId);
    // The newer of what this run heard and what the database holds.
    std::optional<std::int64_t> lastSeen(const std::string &userId, std::optional<std::int64_t> stored) const;
    // Writes every time heard but not written yet (before the database closes).
    void flush();

private:
    struct Seen {
        std::int64_t at = 0;
        std::int64_t written = 0;
    };
    bool _write(const std::string &userId, Seen &seen);

    MetaDb &_db;
    std::function<std::int64_t()> _clock;
    std::unordered_map<std::string, Seen> _seen;
};

}  // namespace nookbox
