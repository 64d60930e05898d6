#pragma once
// Value records that cross the node's components, with their text forms.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace nookbox {

inline constexpr const char *kSoftwareVersion = "0.0.1";
inline constexpr const char *kDefaultBindHost = "0.0.0.0";
inline constexpr int kDefaultPort = 7345;
// The ports the node may be moved to: unprivileged ones.
inline constexpr int kMinPort = 1024;
inline constexpr int kMaxPort = 65535;
// How far a signed request's timestamp may be from the node's clock, either way.
inline constexpr std::int64_t kClockSkewSeconds = 300;
// Request bodies: 64 KiB for every request, 512 MiB for uploads of blobs and shared files.
inline constexpr std::int64_t kSmallBodyLimit = 64 * 1024;
inline constexpr std::int64_t kUploadBodyLimit = 512ll * 1024 * 1024;

// Current wall-clock time in whole Unix seconds (milliseconds / 1000, truncated).
std::int64_t nowSeconds();

struct StorageConfig {
    std::string storagePath;
    int port = kDefaultPort;
    std::string bindHost = kDefaultBindHost;
    std::string version = kSoftwareVersion;
};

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
};

struct AuditEntry {
    std::int64_t ts = 0;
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

// What kind of failure stopped the node from starting or a change from taking, so that the
// window can say it in the user's language and offer what helps. The message stays English.
enum class FailureKind {
    other,
    portInUse,
    portNotAllowed,
    folderNotWritable,
    folderMissing,
    diskFull,
    keyStoreLocked,
    keyStoreNoCollection,
    keyStoreUnreachable,
    databaseKeyMismatch,
    folderInUse,
};
std::string_view toString(FailureKind k);
// The kind a failed file operation's errno stands for: other when it says nothing of the folder.
FailureKind failureKindOfErrno(int err);

// Base of the node's own errors: plain English messages, with the kind where it is known.
class HvnError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    HvnError(FailureKind kind, const std::string &what)
        : std::runtime_error(what)
        , _kind(kind)
    {
    }
    FailureKind kind() const { return _kind; }

private:
    FailureKind _kind = FailureKind::other;
};
// The kind of any exception: HvnError's own, a filesystem error's by its errno, else other.
FailureKind failureKindOf(const std::exception &e);

// The body of an upload does not hash to its address.
class IntegrityError : public HvnError {
public:
    IntegrityError(std::string expected, std::string actual);
    const std::string &expected() const { return _expected; }
    const std::string &actual() const { return _actual; }

private:
    std::string _expected;
    std::string _actual;
};

// The file system of the storage folder has no room for a write (ENOSPC, EDQUOT, a full
// database). Answered 507 at the edge of a request; the write it interrupted left nothing behind.
class StorageFullError : public HvnError {
public:
    explicit StorageFullError(const std::string &what)
        : HvnError(FailureKind::diskFull, what)
    {
    }
};

// The error of a file operation that failed with err: StorageFullError when the file system has
// no room, else an HvnError of the kind the errno stands for.
[[noreturn]] void throwFileError(int err, std::string text);

// A user id or hash is malformed, or the path it gives would leave the storage root.
class InvalidAddressError : public HvnError {
public:
    explicit InvalidAddressError(std::string detail);
    const std::string &detail() const { return _detail; }

    static constexpr const char *badUserId = "bad user_id";
    static constexpr const char *badHash = "bad hash";
    static constexpr const char *pathEscapes = "path escapes allowed_root";

private:
    std::string _detail;
};

}  // namespace nookbox
