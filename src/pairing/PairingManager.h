#pragma once
// One-time six-digit pairing codes, held in memory only, and the pairing of a device with one.

#include "models/Config.h"
#include "models/Records.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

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
    // that source is refused, and after many more every pending code is withdrawn. True when
    // this attempt shut out the first source of this code window (the moment to tell the user).
    bool noteFailedAttempt(const std::string &source);
    // The source has used up its attempts in this code window.
    bool isSourceRefused(const std::string &source) const;
    // The one history row that counts every refused attempt of this code window, from every
    // source, once it was written: a flood of wrong codes is one row, and the history's pages
    // keep showing what devices did.
    std::optional<std::int64_t> refusedRow() const { return _refusedRow; }
    void setRefusedRow(std::int64_t auditId) { _refusedRow = auditId; }
    // Refused attempts of this code window, from how many sources, how many of them shut out.
    struct Refusals {
        int attempts = 0;
        int sources = 0;
        int shutOut = 0;
    };
    // Counts one more refused attempt (wrong code, or from a source shut out) for the history.
    Refusals noteRefusal(const std::string &source);

    // Test seam: the clock in whole Unix seconds.
    void setClock(std::function<std::int64_t()> clock) { _clock = std::move(clock); }

private:
    std::int64_t _now() const { return _clock(); }

    MetaDb &_db;
    std::string _storagePubkey;
    std::unordered_map<std::string, std::int64_t> _pending;
    int _failedSinceIssue = 0;
    std::unordered_map<std::string, int> _failedBySource;
    std::optional<std::int64_t> _refusedRow;
    std::unordered_set<std::string> _refusalSources;
    int _refusals = 0;
    int _shutOut = 0;
    std::function<std::int64_t()> _clock = nowSeconds;
};

}  // namespace nookbox
