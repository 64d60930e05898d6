#pragma once
// Value records that cross the node's components (devices, audit rows, usage, pairing,
// signatures) and the outcomes named in logs, with their text forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nookbox {

struct Peer {
    std::string userUuid;
    std::string pubkey;
    std::string name;
    std::int64_t addedAt = 0;
    std::int64_t quotaBytes = 0;
    bool revoked = false;
    // When a signed request of the device last arrived, as last written (at most a minute
    // behind); absent before the first.
    std::optional<std::int64_t> lastSeen{};
    // It has made a signed request over TLS (and is refused in plain HTTP from then on).
    bool usesTls = false;
};

// What a row of the history records, and how it ended. The texts are what the database stores
// (and `ctl audit` shows): rows written by any version read the same, so they never change.
enum class AuditOp { put, get, remove /* "DELETE" */, pair, revoke };
enum class AuditResult {
    ok,
    range,  // a read whose byte range did not fit the blob
    badCode,
    quotaExceeded,
    integrity,
    insufficientStorage,
};

std::string_view toString(AuditOp op);
std::string_view toString(AuditResult result);
// The operation or result of a stored text; nullopt for a text this version does not know (a
// row of a later version), which is still shown as it is stored.
std::optional<AuditOp> auditOpFromText(std::string_view text);
std::optional<AuditResult> auditResultFromText(std::string_view text);
// Every operation's text in a list for a person: "PUT, GET, DELETE, PAIR or REVOKE".
std::string auditOpChoices();
// A result shown as an error: a refusal or a failure (not ok, nor a read answered otherwise).
bool isError(AuditResult result);

struct AuditEntry {
    std::int64_t ts = 0;
    // The stored texts (toString of AuditOp and AuditResult, or a text of a later version).
    std::string op;
    std::optional<std::string> userUuid;
    std::optional<std::string> hash;
    std::int64_t size = 0;
    std::string result;
    std::string detail;
    // The row's id in the log: insertion order, so that a list can tell new rows from known ones.
    std::int64_t id = 0;
    // How many times it happened (repeated attempts from a source that is shut out share a row).
    std::int64_t count = 1;
};

struct Usage {
    std::int64_t usedBytes = 0;
    std::int64_t usedFiles = 0;
    std::int64_t quotaBytes = 0;
    // Compact JSON with the members "used_bytes", "used_files", "quota_bytes" in that order.
    std::string toJson() const;
};

struct PairCode {
    std::string code;
    std::int64_t expiresAt = 0;
};

struct PairOk {
    std::string storagePubkey;
};
struct PairBadCode {};
using PairResult = std::variant<PairOk, PairBadCode>;

struct SignatureHeaders {
    std::string nodeId;
    std::string pubkey;
    std::int64_t timestamp = 0;
    std::string signature;
};

enum class AuthResult { ok, missingHeaders, badTimestamp, badSignature, notPaired };
enum class PutOutcome { created, alreadyExists };
enum class StorageUiPhase { loading = 0, onboarding = 1, ready = 2, error = 3 };

std::string_view toString(AuthResult r);
std::string_view toString(PutOutcome o);
std::string_view toString(StorageUiPhase p);

}  // namespace nookbox
