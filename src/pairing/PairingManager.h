#pragma once
// One-time six-digit pairing codes, held in memory only, and the pairing of a device with one.

#include "models/Config.h"
#include "models/Records.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

namespace nookbox {

class MetaDb;

class PairingManager {
public:
    static constexpr std::int64_t kCodeLifetimeSeconds = 300;
    // Guessing is bounded per code window (from one issued code to the next): one source
    // address may fail this often, then it is refused until a new code is issued...
    static constexpr int kMaxFailedPerSource = 10;
    // ...and after this many failures from all sources together every pending code is withdrawn
    // (a guess then has at most 100 tries at 900,000 codes). No single client can withdraw the
    // code a real device is about to use.
    static constexpr int kMaxFailedAttempts = 100;

    PairingManager(MetaDb &db, std::string storagePubkey);

    PairCode issueCode();
    // Inputs are validated by the pairing endpoint beforehand.
    PairResult pair(const std::string &code, const std::string &name, const std::string &userId,
                    const std::string &pubkey);
    // Records a refused attempt (answered "bad_code") from a source address; after too many,
    // that source is refused, and after many more every pending code is withdrawn.
    void noteFailedAttempt(const std::string &source);
    // The source has used up its attempts in this code window.
    bool isSourceRefused(const std::string &source) const;
    // The audit row that counts a refused source's further attempts in this code window, once
    // one was written: a flood from one source is one row, not one per attempt.
    std::optional<std::int64_t> refusedRow(const std::string &source) const;
    void setRefusedRow(const std::string &source, std::int64_t auditId) { _refusedRowBySource[source] = auditId; }

    // Test seam: the clock in whole Unix seconds.
    void setClock(std::function<std::int64_t()> clock) { _clock = std::move(clock); }

private:
    std::int64_t _now() const { return _clock(); }

    MetaDb &_db;
    std::string _storagePubkey;
    std::unordered_map<std::string, std::int64_t> _pending;
    int _failedSinceIssue = 0;
    std::unordered_map<std::string, int> _failedBySource;
    std::unordered_map<std::string, std::int64_t> _refusedRowBySource;
    std::function<std::int64_t()> _clock = nowSeconds;
};

}  // namespace nookbox
