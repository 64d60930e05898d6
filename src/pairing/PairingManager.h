#pragma once
// One-time six-digit pairing codes, held in memory only, and the pairing of a device with one.

#include "models/Models.h"

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

namespace nookbox {

class MetaDb;

class PairingManager {
public:
    static constexpr std::int64_t kCodeLifetimeSeconds = 300;
    // Failed attempts (bad codes) tolerated since the latest code was issued; the next one
    // withdraws every pending code.
    static constexpr int kMaxFailedAttempts = 10;

    PairingManager(MetaDb *db, std::string storagePubkey);

    PairCode issueCode();
    // Inputs are validated by the pairing endpoint beforehand.
    PairResult pair(const std::string &code, const std::string &name, const std::string &userId,
                    const std::string &pubkey);
    // Records a refused attempt (answered "bad_code"); after too many, every pending code is withdrawn.
    void noteFailedAttempt();

    // Test seam: the clock in whole Unix seconds.
    void setClock(std::function<std::int64_t()> clock) { _clock = std::move(clock); }

private:
    std::int64_t _now() const { return _clock(); }

    MetaDb *_db;
    std::string _storagePubkey;
    std::unordered_map<std::string, std::int64_t> _pending;
    int _failedSinceIssue = 0;
    std::function<std::int64_t()> _clock = nowSeconds;
};

}  // namespace nookbox
