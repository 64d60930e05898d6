#pragma once
// The node's own errors and the kinds of failure the window explains in the user's language.

#include <stdexcept>
#include <string>
#include <string_view>

namespace nookbox {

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
    // The system key store and the key file both hold a database key, and they differ.
    keyStoresDisagree,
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

// The device an upload came from was disconnected (and perhaps wiped) while the upload was under
// way: it is answered as any request of a device that is not paired, and nothing of it is kept.
class DeviceDisconnectedError : public HvnError {
public:
    explicit DeviceDisconnectedError(const std::string &userId)
        : HvnError("device " + userId + " was disconnected during its upload")
    {
    }
};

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
