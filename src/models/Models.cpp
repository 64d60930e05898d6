/*
 * Gives the shared value records and enumerations their text forms, reads the clock, and sorts
 * failures into kinds. The errno mapping is the common step: throwFileError uses it to choose what
 * to throw, and failureKindOf uses it for filesystem exceptions caught later. An HvnError already
 * carries its kind and skips the mapping. The functions keep no state of their own.
 */
#include "models/Models.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace nookbox {

std::int64_t nowSeconds()
{
    using namespace std::chrono;
    // system_clock follows changes to the system time, so two readings may go backwards; use it
    // for timestamps, not for measuring durations.
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return static_cast<std::int64_t>(ms / 1000);
}

std::string Usage::toJson() const
{
    // All three values are integers, so nothing needs escaping; 5 bytes in 1 file with a quota of
    // 10 gives {"used_bytes":5,"used_files":1,"quota_bytes":10}.
    return "{\"used_bytes\":" + std::to_string(usedBytes) + ",\"used_files\":" + std::to_string(usedFiles)
        + ",\"quota_bytes\":" + std::to_string(quotaBytes) + "}";
}

std::string_view toString(AuthResult r)
{
    switch (r) {
    case AuthResult::ok: return "ok";
    case AuthResult::missingHeaders: return "missingHeaders";
    case AuthResult::badTimestamp: return "badTimestamp";
    case AuthResult::badSignature: return "badSignature";
    case AuthResult::notPaired: return "notPaired";
    }
    // A value cast from an integer outside the enumeration ends here; a new enumerator needs its
    // own case above, or it would read "?" as well.
    return "?";
}

std::string_view toString(PutOutcome o)
{
    switch (o) {
    case PutOutcome::created: return "created";
    case PutOutcome::alreadyExists: return "alreadyExists";
    }
    return "?";
}

std::string_view toString(StorageUiPhase p)
{
    switch (p) {
    case StorageUiPhase::loading: return "loading";
    case StorageUiPhase::onboarding: return "onboarding";
    case StorageUiPhase::ready: return "ready";
    case StorageUiPhase::error: return "error";
    }
    return "?";
}

std::string_view toString(FailureKind k)
{
    // The names match the enumerators letter for letter, so a rename has to be made in both
    // places.
    switch (k) {
    case FailureKind::other: return "other";
    case FailureKind::portInUse: return "portInUse";
    case FailureKind::portNotAllowed: return "portNotAllowed";
    case FailureKind::folderNotWritable: return "folderNotWritable";
    case FailureKind::folderMissing: return "folderMissing";
    case FailureKind::diskFull: return "diskFull";
    case FailureKind::keyStoreLocked: return "keyStoreLocked";
    case FailureKind::keyStoreNoCollection: return "keyStoreNoCollection";
    case FailureKind::keyStoreUnreachable: return "keyStoreUnreachable";
    case FailureKind::databaseKeyMismatch: return "databaseKeyMismatch";
    case FailureKind::folderInUse: return "folderInUse";
    }
    return "?";
}

FailureKind failureKindOfErrno(int err)
{
    // ENOTDIR means that a part of the path is not a folder, so it counts as a missing folder. An
    // errno not listed, such as EIO, gives other.
    switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
        return FailureKind::folderNotWritable;
    case ENOENT:
    case ENOTDIR:
        return FailureKind::folderMissing;
    case ENOSPC:
    case EDQUOT:
        return FailureKind::diskFull;
    default:
        return FailureKind::other;
    }
}

void throwFileError(int err, std::string text)
{
    // Takes the errno as an argument, so the caller can save it before building the text, which
    // might change the global value.
    const FailureKind kind = failureKindOfErrno(err);
    if (kind == FailureKind::diskFull)
        throw StorageFullError(text);
    // Reached by every kind except diskFull, including other, so the function never returns.
    throw HvnError(kind, std::move(text));
}

FailureKind failureKindOf(const std::exception &e)
{
    // The stored kind is trusted before any errno is looked at.
    if (const auto *own = dynamic_cast<const HvnError *>(&e))
        return own->kind();
    if (const auto *fs = dynamic_cast<const std::filesystem::filesystem_error *>(&e)) {
        // Other categories number their errors in their own way, so their values must not be read
        // as errno; such errors fall through to other.
        if (fs->code().category() == std::generic_category() || fs->code().category() == std::system_category())
            return failureKindOfErrno(fs->code().value());
    }
    return FailureKind::other;
}

// Base before members: the message is put together from the parameters while they still hold their
// text, and only then are they moved.
IntegrityError::IntegrityError(std::string expected, std::string actual)
    : HvnError("IntegrityError(expected=" + expected + ", actual=" + actual + ")")
    , _expected(std::move(expected))
    , _actual(std::move(actual))
{
}

// The detail is kept apart from the message, so detail() returns "bad hash" while what() returns
// "InvalidAddressError(bad hash)".
InvalidAddressError::InvalidAddressError(std::string detail)
    : HvnError("InvalidAddressError(" + detail + ")")
    , _detail(std::move(detail))
{
}

}  // namespace nookbox
