/*
 * Pins the mapping between audit values and their texts in both directions, so that changing a
 * text on one side only, or on both at once, fails.
 */
#include "models/Records.h"

#include <gtest/gtest.h>

using namespace nookbox;

// The history's texts are what databases of every version hold: each reads back as its operation
// or result, and a text no version wrote is none of them.
TEST(Records, AuditTextsAreTheStoredOnes)
{
    const std::pair<AuditOp, const char *> ops[] = {{AuditOp::put, "PUT"},
                                                    {AuditOp::get, "GET"},
                                                    {AuditOp::remove, "DELETE"},
                                                    {AuditOp::pair, "PAIR"},
                                                    {AuditOp::revoke, "REVOKE"}};
    // Checking both directions per row catches a writer and a reader that have drifted apart.
    for (const auto &[op, text] : ops) {
        EXPECT_EQ(toString(op), text);
        EXPECT_EQ(auditOpFromText(text), op) << text;
    }
    const std::pair<AuditResult, const char *> results[] = {{AuditResult::ok, "ok"},
                                                            {AuditResult::range, "range"},
                                                            {AuditResult::badCode, "bad_code"},
                                                            {AuditResult::quotaExceeded, "quota_exceeded"},
                                                            {AuditResult::integrity, "integrity"},
                                                            {AuditResult::insufficientStorage, "insufficient_storage"}};
    for (const auto &[result, text] : results) {
        EXPECT_EQ(toString(result), text);
        EXPECT_EQ(auditResultFromText(text), result) << text;
    }
    // Each text goes through both parsers. "put" and "OK" show that case matters, "PUT " that
    // blanks are not trimmed, and the empty text that it yields nullopt rather than a default.
    for (const char *unknown : {"", "put", "MOVE", "OK", "PUT "}) {
        EXPECT_EQ(auditOpFromText(unknown), std::nullopt) << unknown;
        EXPECT_EQ(auditResultFromText(unknown), std::nullopt) << unknown;
    }
    // The exact wording and order are fixed here, so a new operation has to be added to this
    // sentence too.
    EXPECT_EQ(auditOpChoices(), "PUT, GET, DELETE, PAIR or REVOKE");
}
