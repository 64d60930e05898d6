/*
 * Turns usage figures and outcome enums into text: one compact JSON object for the figures, and
 * for each enumerator a word spelled like the enumerator. The words are string literals, so a
 * returned view stays valid for the whole run.
 */
#include "models/Records.h"

namespace nookbox {

std::string Usage::toJson() const
{
    return "{\"used_bytes\":" + std::to_string(usedBytes) + ",\"used_files\":" + std::to_string(usedFiles)
        + ",\"quota_bytes\":" + std::to_string(quotaBytes) + "}";
}

std::string_view toString(AuthResult r)
{
    // Without a default label, a compiler can warn when a new enumerator has no case; "?" answers
    // values outside the list.
    switch (r) {
    case AuthResult::ok: return "ok";
    case AuthResult::missingHeaders: return "missingHeaders";
    case AuthResult::badTimestamp: return "badTimestamp";
    case AuthResult::badSignature: return "badSignature";
    case AuthResult::notPaired: return "notPaired";
    }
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

}  // namespace nookbox
