/*
 * Maps errno values and exceptions to failure kinds and builds the messages of two error classes.
 * throwFileError picks the exception type from the mapped kind; failureKindOf goes the other way
 * and recovers a kind from a caught exception, using the same errno table for filesystem errors.
 */
#include "models/Errors.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace nookbox {

std::string_view toString(FailureKind k)
{
    // Without a default case the compiler can warn when a new kind has no name here.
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
    case FailureKind::keyStoresDisagree: return "keyStoresDisagree";
    }
    return "?";
}

FailureKind failureKindOfErrno(int err)
{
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
    const FailureKind kind = failureKindOfErrno(err);
    // A full disk gets its own type so that callers can catch it apart; ENOSPC and EDQUOT both end
    // here.
    if (kind == FailureKind::diskFull)
        throw StorageFullError(text);
    throw HvnError(kind, std::move(text));
}

FailureKind failureKindOf(const std::exception &e)
{
    if (const auto *own = dynamic_cast<const HvnError *>(&e))
        return own->kind();
    if (const auto *fs = dynamic_cast<const std::filesystem::filesystem_error *>(&e)) {
        // Only these two categories carry errno values on POSIX; a number from another category
        // would be misread by the table.
        if (fs->code().category() == std::generic_category() || fs->code().category() == std::system_category())
            return failureKindOfErrno(fs->code().value());
    }
    return FailureKind::other;
}

// The base is initialised before the members, so the message copies both strings before they are
// moved from.
IntegrityError::IntegrityError(std::string expected, std::string actual)
    : HvnError("IntegrityError(expected=" + expected + ", actual=" + actual + ")")
    , _expected(std::move(expected))
    , _actual(std::move(actual))
{
}

// With "bad hash", what() gives "InvalidAddressError(bad hash)" while detail() keeps the bare
// text.
InvalidAddressError::InvalidAddressError(std::string detail)
    : HvnError("InvalidAddressError(" + detail + ")")
    , _detail(std::move(detail))
{
}

}  // namespace nookbox
