/*
 * Keeps each device's newest request time in memory, writes it to the database when due, and
 * answers lastSeen from the newer of memory and the stored time.
 */
#include "app/DevicePresence.h"

#include "models/Config.h"
#include "models/Log.h"
#include "storage/MetaDb.h"

#include <algorithm>

namespace nookbox {

DevicePresence::DevicePresence(MetaDb &db, std::function<std::int64_t()> clock)
    : _db(db)
    , _clock(clock ? std::move(clock) : std::function<std::int64_t()>(nowSeconds))
{
}

void DevicePresence::seen(const std::string &userId)
{
    Seen &s = _seen[userId];
    // After 1000, a clock set back to 990 leaves 1000.
    s.at = std::max(s.at, _clock());
    // With 1000 written, a request at 1059 stays in memory and one at 1060 is written.
    if (s.written == 0 || s.at - s.written >= kWriteEverySeconds)
        _write(userId, s);
}

bool DevicePresence::_write(const std::string &userId, Seen &seen)
{
    try {
        _db.setPeerLastSeen(userId, seen.at);
        // Set only after the database call returns, so a throw leaves the time due for seen() and
        // flush().
        seen.written = seen.at;
        return true;
    } catch (const std::exception &e) {
        // Only a time of presence: the request itself goes on, and a later one writes it.
        qCWarning(logStorage, "could not record when device %s was seen: %s", userId.c_str(), e.what());
        return false;
    }
}

std::optional<std::int64_t> DevicePresence::lastSeen(const std::string &userId, std::optional<std::int64_t> stored) const
{
    const auto it = _seen.find(userId);
    if (it == _seen.end())
        return stored;
    return stored ? std::max(*stored, it->second.at) : it->second.at;
}

void DevicePresence::flush()
{
    for (auto &[userId, s] : _seen) {
        if (s.at > s.written)
            _write(userId, s);
    }
}

}  // namespace nookbox
