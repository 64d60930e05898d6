/*
 * Turns the records' enumerations into text and writes usage as JSON. The audit texts sit in two
 * tables indexed by enumerator value, and one shared search turns a stored text back into its
 * enumerator, so both directions rest on the same order. The other enumerations go one way only,
 * through switches that give "?" for a value outside the enumeration.
 */
#include "models/Records.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace nookbox {

namespace {

// The stored texts, each at its enumerator's place.
constexpr std::array<std::string_view, 5> kAuditOpTexts{"PUT", "GET", "DELETE", "PAIR", "REVOKE"};
constexpr std::array<std::string_view, 6> kAuditResultTexts{"ok",        "range",     "bad_code", "quota_exceeded",
                                                            "integrity", "insufficient_storage"};
// Checks against revoke, the last enumerator: 4 + 1 = 5 texts. An operation added after it must
// take its place in this line, or the check no longer covers the table.
static_assert(std::size_t(AuditOp::revoke) + 1 == kAuditOpTexts.size(), "a text for every operation");
static_assert(std::size_t(AuditResult::insufficientStorage) + 1 == kAuditResultTexts.size(), "a text for every result");

// The match's distance from the start of the table is the enumerator's value: "DELETE" is found at
// 2, which is AuditOp::remove. The comparison is exact, so "delete" gives nullopt.
template <typename Enum, std::size_t N>
std::optional<Enum> fromText(const std::array<std::string_view, N> &texts, std::string_view text)
{
    const auto it = std::find(texts.begin(), texts.end(), text);
    return it == texts.end() ? std::nullopt : std::optional(Enum(std::distance(texts.begin(), it)));
}

}  // namespace

std::string_view toString(AuditOp op)
{
    // A value cast from outside the enumeration makes at() throw std::out_of_range instead of
    // reading past the table.
    return kAuditOpTexts.at(std::size_t(op));
}

std::string_view toString(AuditResult result)
{
    return kAuditResultTexts.at(std::size_t(result));
}

std::optional<AuditOp> auditOpFromText(std::string_view text)
{
    return fromText<AuditOp>(kAuditOpTexts, text);
}

std::optional<AuditResult> auditResultFromText(std::string_view text)
{
    return fromText<AuditResult>(kAuditResultTexts, text);
}

std::string auditOpChoices()
{
    std::string out;
    for (std::size_t i = 0; i < kAuditOpTexts.size(); ++i)
        out += std::string(i == 0 ? "" : i + 1 == kAuditOpTexts.size() ? " or " : ", ") + std::string(kAuditOpTexts[i]);
    return out;
}

bool isError(AuditResult result)
{
    return result != AuditResult::ok && result != AuditResult::range;
}

std::string Usage::toJson() const
{
    // The members are plain integers, so nothing here needs JSON escaping.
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
