// Signed requests that change something, sent again with the same signature: a retry after a lost
// answer gets the first answer again while the resource is as that answer left it; once the
// resource changed since (a device that sent the same thing twice within a second, a captured
// request replayed), the repeat is refused with 409 and nothing is done. The memory of answers is
// per device and survives a restart.
#include "crypto/Crypto.h"
#include "support/TestNode.h"
#include "transport/PathToken.h"
#include "transport/ReplayCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <map>
#include <optional>

using namespace nookbox;
using namespace nookbox::test;

namespace {

// Blobs are addressed by the hash of their content, so each target below is derived from the bytes
// being sent.
std::string sha(const std::string &bytes)
{
    return crypto::Sha256::hex(QByteArray::fromStdString(bytes));
}

constexpr const char *kConflict = R"({"error":"conflict","detail":"repeated request"})";

// Requests are named by a letter; a step sends the request of that letter (the same bytes each
// time it is sent) and expects a status, and what happens between steps.
struct Step {
    char request;
    int status;
    const char *body = nullptr;  // expected answer, when it matters
    enum class Between { nothing, restart, otherDeviceTraffic } then = Between::nothing;
};

struct Case {
    const char *name;
    std::vector<Step> steps;
    // The blob's content afterwards ("" when it must be gone), or the shared file's.
    std::string blobAfter;
    std::string fileAfter;
};

}  // namespace

TEST(Replay, ExactRepeatsGetTheFirstAnswerOnlyWhileNothingChangedSince)
{
    const std::string content = "ciphertext";
    const std::string hash = sha(content);
    const std::string blob = "/hvn/blob/dev-1/" + hash;
    const std::string file = "/hvn/file/dev-1/" + pathtoken::encode("notes.txt");
    const std::int64_t now = nowSeconds();
    // One second for all: as a device signing with whole seconds sends them.
    const std::map<char, SignedRequest> requests = {
        {'P', {.method = "PUT", .target = blob, .body = content, .timestamp = now}},
        {'D', {.method = "DELETE", .target = blob, .timestamp = now}},
        {'Q', {.method = "PUT", .target = blob, .body = content, .timestamp = now - 1}},  // the same, signed anew
        {'1', {.method = "PUT", .target = file, .body = "version 1", .timestamp = now}},
        {'2', {.method = "PUT", .target = file, .body = "version two", .timestamp = now}},
    };
    using B = Step::Between;
    const std::vector<Case> cases = {
        {"a retry after a lost answer", {{'P', 200}, {'P', 200, R"({"ok":true,"size":10})"}}, content, ""},
        {"put, delete, put within one second", {{'P', 200}, {'D', 200}, {'P', 409, kConflict}}, "", ""},
        {"a captured delete after a re-upload", {{'P', 200}, {'D', 200}, {'Q', 200}, {'D', 409, kConflict}}, content, ""},
        {"the captured delete after a restart",
         {{'P', 200}, {'D', 200}, {'Q', 200, nullptr, B::restart}, {'D', 409, kConflict}},
         content,
         ""},
        {"the retry after a restart", {{'P', 200, nullptr, B::restart}, {'P', 200, R"({"ok":true,"size":10})"}}, content, ""},
        {"the captured delete after another device's many requests",
         {{'P', 200}, {'D', 200}, {'Q', 200, nullptr, B::otherDeviceTraffic}, {'D', 409, kConflict}},
         content,
         ""},
        {"shared file v1, v2, v1 within one second", {{'1', 200}, {'2', 200}, {'1', 409, kConflict}}, "", "version two"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestNode node;
        std::optional<SigningClient> dev(node.pair("dev-1"));
        for (const Step &step : c.steps) {
            const HttpResult r = dev->send(requests.at(step.request));
            EXPECT_EQ(r.status, step.status) << step.request << ": " << r.body;
            if (step.body) {
                EXPECT_EQ(r.body, step.body);
            }
            if (step.then == B::restart) {
                node.restart();
                dev.emplace(dev->atPort(node.port()));
            } else if (step.then == B::otherDeviceTraffic) {
                // Far more answers than any shared memory of them would hold.
                const SigningClient other = node.pair("dev-2");
                for (int i = 0; i < 5000; ++i)
                    node.db().recordAnswer("dev-2", "sig" + std::to_string(i), now + 300,
                                           MetaDb::StoredAnswer{200, "application/json", "{}", "/r", {}}, true);
                for (int i = 0; i < 20; ++i)
                    ASSERT_EQ(other.send({.method = "PUT", .target = "/hvn/blob/dev-2/" + sha(std::to_string(i)),
                                          .body = std::to_string(i)})
                                  .status,
                              200);
            }
        }
        const HttpResult stored = dev->send({.target = blob});
        EXPECT_EQ(stored.status, c.blobAfter.empty() ? 404 : 200);
        if (!c.blobAfter.empty()) {
            EXPECT_EQ(stored.body, c.blobAfter);
        }
        if (!c.fileAfter.empty()) {
            EXPECT_EQ(dev->send({.target = file}).body, c.fileAfter);
        }
        EXPECT_TRUE(node.spoolFiles().isEmpty());
    }
}

// A device that fills its share of the memory is slowed, never forgotten: its next change is
// refused with 429 while another device goes on.
TEST(Replay, ADeviceOverItsBoundIsSlowedNotForgotten)
{
    TestNode node;
    const SigningClient dev = node.pair("dev-1");
    const SigningClient other = node.pair("dev-2");
    const std::int64_t now = nowSeconds();
    for (std::int64_t i = 0; i < ReplayCache::kMaxAnswersPerDevice; ++i)
        node.db().recordAnswer("dev-1", "sig" + std::to_string(i), now + 300,
                               MetaDb::StoredAnswer{200, "application/json", "{}", "/r" + std::to_string(i), {}}, true);
    const HttpResult slowed = dev.send({.method = "PUT", .target = "/hvn/blob/dev-1/" + sha("x"), .body = "x"});
    EXPECT_EQ(slowed.status, 429) << slowed.body;
    EXPECT_EQ(other.send({.method = "PUT", .target = "/hvn/blob/dev-2/" + sha("x"), .body = "x"}).status, 200);
    // Once the old answers leave the window, the device is answered again.
    node.db().pruneAnswers(now + 301);
    node.restart();
    EXPECT_EQ(dev.atPort(node.port()).send({.method = "PUT", .target = "/hvn/blob/dev-1/" + sha("x"), .body = "x"}).status,
              200);
}

// The same request twice at once: the second waits for the first and gets its answer; the blob
// is stored once.
TEST(Replay, ARepeatArrivingWhileTheFirstIsDoneWaitsForItsAnswer)
{
    TestNode node;
    const SigningClient dev = node.pair("dev-1");
    const std::string content(200'000, 'r');  // spooled: the first is under way for a while
    const std::string bytes =
        dev.build({.method = "PUT", .target = "/hvn/blob/dev-1/" + sha(content), .body = content});
    const auto statuses = runOffThread([&] {
        std::vector<int> out(2, 0);
        std::thread other([&] {
            const auto r = exchangeOnce(node.port(), bytes);
            out[1] = r ? r->status : -1;
        });
        const auto r = exchangeOnce(node.port(), bytes);
        out[0] = r ? r->status : -1;
        other.join();
        return out;
    });
    EXPECT_EQ(statuses, (std::vector<int>{200, 200}));
    const auto rows = node.db().listAudit();
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const AuditEntry &e) { return e.op == "PUT"; }), 1);
    EXPECT_EQ(node.db().userUsage("dev-1"), std::make_pair(std::int64_t(content.size()), std::int64_t(1)));
}
