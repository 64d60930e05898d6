// The largest upload the API takes, 512 MiB, streams through the spool folder: it is read,
// hashed once and handed over without the process ever holding it in memory, and the spool is
// empty afterwards. One byte more is refused before the body is sent.

#include "crypto/Crypto.h"
#include "support/HttpTestClient.h"
#include "transport/HvnServer.h"
#include "transport/PathToken.h"
#include "support/TestNode.h"

#include <QCoroTask>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>
#include <string>

using namespace nookbox;
using namespace nookbox::test;

namespace {

// Peak resident memory of this process in KiB.
std::int64_t peakRssKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoll(line.substr(6));
    }
    return -1;
}

// Starts the peak over from the current size, where the kernel allows it.
void resetPeakRss()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

TEST(LargeUpload, FiveHundredTwelveMiBStreamThroughTheSpoolAndOneByteMoreIsRefused)
{
    TestNode node;
    const SigningClient me = node.pair("dev-1");
    constexpr std::int64_t kLimit = 536870912;
    constexpr std::size_t kChunk = 1 << 20;
    std::string chunk(kChunk, '\0');
    for (std::size_t i = 0; i < kChunk; ++i)
        chunk[i] = char((i * 131 + 7) % 251);
    crypto::Sha256 hasher;
    for (std::int64_t sent = 0; sent < kLimit; sent += kChunk)
        hasher.update(chunk.data(), kChunk);
    const std::string bodySha = hasher.finishHex();

    struct Seen {
        std::int64_t length = -1;
        std::string sha;
        bool spooled = false;
        std::int64_t fileSize = -1;
    } seen;
    node.server().setRouteHandler(HvnRoute::putBlob, [&](HvnRequest &req) -> QCoro::Task<void> {
        const http::HttpRequest &r = req.http();
        seen = {r.bodyLength(), r.bodySha256(), r.bodyFile() != nullptr, r.bodyFile() ? r.bodyFile()->size() : -1};
        req.exchange->reply(200, HvnServer::kJsonContentType, R"({"ok":true})");
        co_return;
    });

    const std::string target = "/hvn/blob/dev-1/" + bodySha;
    const std::string head = "PUT " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
        + me.signatureHeaders("PUT", target, bodySha, nowSeconds()) + "Content-Length: " + std::to_string(kLimit)
        + "\r\n\r\n";

    resetPeakRss();
    const std::int64_t peakBefore = peakRssKiB();
    const auto response = runOffThread([&] {
        RawConnection conn(node.port(), 120s);
        conn.send(head);
        for (std::int64_t sent = 0; sent < kLimit; sent += kChunk)
            conn.send(chunk);
        return conn.readResponse();
    });
    const std::int64_t peakAfter = peakRssKiB();

    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(seen.length, kLimit);
    EXPECT_EQ(seen.sha, bodySha);
    EXPECT_TRUE(seen.spooled);
    EXPECT_EQ(seen.fileSize, kLimit);
    EXPECT_TRUE(waitUntil([&] { return node.spoolFiles().isEmpty(); })) << node.spoolFiles().join(",").toStdString();
    // Holding the body would have added 512 MiB; streaming adds buffers of a few hundred KiB.
    EXPECT_LT(peakAfter - peakBefore, 64 * 1024) << "peak RSS before " << peakBefore << " KiB, after " << peakAfter
                                                  << " KiB";

    // One byte more: refused from the declared length, before any of the body is sent.
    const std::string tooLong = "PUT " + target + " HTTP/1.1\r\nHost: t\r\n"
        + me.signatureHeaders("PUT", target, bodySha, nowSeconds()) + "Content-Length: "
        + std::to_string(kLimit + 1) + "\r\n\r\n";
    const auto refused = runOffThread([&] {
        RawConnection conn(node.port());
        conn.send(tooLong);
        auto r = conn.readResponse();
        return std::make_pair(r, conn.waitClosed());
    });
    ASSERT_TRUE(refused.first);
    EXPECT_EQ(refused.first->status, 413);
    EXPECT_EQ(refused.first->body, R"({"error":"payload_too_large","detail":"request body exceeds limit"})");
    EXPECT_TRUE(refused.second);
    EXPECT_TRUE(node.spoolFiles().isEmpty());
}

}  // namespace

// Only a paired device makes the node write an upload to disk. Under an unknown key, or with a
// wrong signature, a large body is read and hashed but stored nowhere, and the answer is the
// one the signature earns.
TEST(LargeUpload, BodiesOfUnpairedKeysNeverReachTheDisk)
{
    TestNode node;
    const SigningClient paired = node.pair("dev-1");
    const crypto::Ed25519KeyPair strangerKey = crypto::Ed25519KeyPair::generate();
    const SigningClient stranger(node.port(), strangerKey, "dev-2");
    const std::string body(4 << 20, 'q');
    const std::string hash = crypto::Sha256::hex(QByteArray::fromStdString(body));
    const struct {
        const char *name;
        const SigningClient &client;
        std::string target;
        std::optional<std::string> signedBody;
        int status;
        std::string answer;
        bool spools;
    } cases[] = {
        {"unknown key", stranger, "/hvn/blob/dev-2/" + hash, std::nullopt, 401,
         R"({"error":"unauthorized","detail":"notPaired"})", false},
        {"unknown key, wrong signature", stranger, "/hvn/blob/dev-2/" + hash, std::string("other"), 401,
         R"({"error":"unauthorized","detail":"badSignature"})", false},
        {"paired device", paired, "/hvn/blob/dev-1/" + hash, std::nullopt, 200, "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SignedRequest req{.method = "PUT", .target = c.target, .body = body};
        req.signedBody = c.signedBody;
        const std::string bytes = c.client.build(req);
        const std::size_t half = bytes.size() / 2;
        std::atomic<bool> sentHalf{false}, goOn{false};
        std::optional<HttpResult> result;
        std::thread client([&] {
            RawConnection conn(node.port());
            conn.send(std::string_view(bytes).substr(0, half));
            sentHalf = true;
            while (!goOn)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            conn.send(std::string_view(bytes).substr(half));
            result = conn.readResponse();
        });
        // Half of the body is in: a paired device's upload is in the spool by now, nobody
        // else's is anywhere on disk.
        spinEventLoopUntil(sentHalf);
        waitUntil([&] { return !node.spoolFiles().isEmpty(); }, std::chrono::milliseconds(c.spools ? 10000 : 500));
        EXPECT_EQ(!node.spoolFiles().isEmpty(), c.spools) << node.spoolFiles().join(",").toStdString();
        goOn = true;
        std::atomic<bool> done{false};
        std::thread waiter([&] { client.join(); done = true; });
        spinEventLoopUntil(done);
        waiter.join();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status);
        if (!c.answer.empty()) {
            EXPECT_EQ(result->body, c.answer);
        }
    }
    EXPECT_TRUE(waitUntil([&] { return node.spoolFiles().isEmpty(); }));
}

// One device writes at most a few uploads to the spool at once; more are refused at once and
// accepted again when one is done.
TEST(LargeUpload, OneDeviceSpoolsAFewUploadsAtOnce)
{
    TestNode node;
    const SigningClient device = node.pair("dev-1");
    const std::string body(1 << 20, 'u');
    const std::string hash = crypto::Sha256::hex(QByteArray::fromStdString(body));
    const std::string bytes = device.build({.method = "PUT", .target = "/hvn/blob/dev-1/" + hash, .body = body});
    const std::size_t head = bytes.find("\r\n\r\n") + 4;
    std::vector<std::unique_ptr<RawConnection>> started;
    // Head and half the body of as many uploads as are allowed: all in progress.
    runOffThread([&] {
        for (int i = 0; i < HvnServer::kMaxSpoolingPerDevice; ++i) {
            started.push_back(std::make_unique<RawConnection>(node.port()));
            started.back()->send(std::string_view(bytes).substr(0, head + body.size() / 2));
        }
    });
    ASSERT_TRUE(waitUntil([&] { return node.spoolFiles().size() == std::size_t(HvnServer::kMaxSpoolingPerDevice); }));
    const auto refused = runOffThread([&] {
        RawConnection c(node.port());
        c.send(std::string_view(bytes).substr(0, head));
        return c.readResponse();
    });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 429);
    EXPECT_EQ(refused->body,
              R"({"error":"too_many_uploads","detail":"at most 4 uploads of one device at once"})");

    // One finishes: there is room again.
    const auto first = runOffThread([&] {
        started.front()->send(std::string_view(bytes).substr(head + body.size() / 2));
        return started.front()->readResponse();
    });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    const auto again = runOffThread([&] { return exchangeOnce(node.port(), bytes); });
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    runOffThread([&] { started.clear(); });
}

// A blob's address is its body's digest, so an upload under a paired device's id and key (both
// travel in clear) with a signature that does not hold for that address is refused from its head:
// nothing spooled, no slot taken, whatever the body would have been.
TEST(LargeUpload, AForgedBlobUploadIsRefusedBeforeItsBody)
{
    TestNode node;
    const SigningClient device = node.pair("dev-1");
    const std::string body(4 << 20, 'f');
    const std::string target = "/hvn/blob/dev-1/" + crypto::Sha256::hex(QByteArray::fromStdString(body));
    // A real signature of the device, overheard on another request.
    const std::string overheard = device.build({.method = "PUT", .target = target, .body = "x"});
    const std::size_t at = overheard.find("X-HVN-Signature: ") + 17;
    const std::string reused = overheard.substr(at, overheard.find("\r\n", at) - at);
    const struct {
        const char *name;
        std::string signature;
    } cases[] = {
        {"made-up signature", std::string(86, 'A') + "=="},
        {"signature of another body", reused},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes =
            device.build({.method = "PUT", .target = target, .body = body, .signature = c.signature});
        const auto result = runOffThread([&] {
            RawConnection conn(node.port());
            conn.send(std::string_view(bytes).substr(0, bytes.find("\r\n\r\n") + 4));
            auto r = conn.readResponse();
            return std::make_pair(r, conn.waitClosed());
        });
        ASSERT_TRUE(result.first);
        EXPECT_EQ(result.first->status, 401);
        EXPECT_EQ(result.first->body, R"({"error":"unauthorized","detail":"badSignature"})");
        EXPECT_TRUE(result.second);
        EXPECT_TRUE(node.spoolFiles().isEmpty());
    }
}

// Upload slots are a device's per source address: uploads under its name that trickle in from
// elsewhere (a replayed shared-file upload, whose digest is known only at its end) hold none of
// the slots the device uses from where it is.
TEST(LargeUpload, UploadSlotsAreCountedPerSourceAddress)
{
    TestNode node;
    const SigningClient device = node.pair("dev-1");
    const std::string body(1 << 20, 's');
    const std::string bytes =
        device.build({.method = "PUT", .target = "/hvn/file/dev-1/" + pathtoken::encode("big.bin"), .body = body});
    const std::size_t head = bytes.find("\r\n\r\n") + 4;
    std::vector<std::unique_ptr<RawConnection>> elsewhere;
    runOffThread([&] {
        for (int i = 0; i < HvnServer::kMaxSpoolingPerDevice; ++i) {
            elsewhere.push_back(std::make_unique<RawConnection>(node.port(), "127.0.0.2"));
            elsewhere.back()->send(std::string_view(bytes).substr(0, head + 1000));
        }
    });
    ASSERT_TRUE(waitUntil([&] { return node.spoolFiles().size() == std::size_t(HvnServer::kMaxSpoolingPerDevice); }));
    const auto fromThere = runOffThread([&] {
        RawConnection c(node.port(), "127.0.0.2");
        c.send(std::string_view(bytes).substr(0, head));
        return c.readResponse();
    });
    ASSERT_TRUE(fromThere);
    EXPECT_EQ(fromThere->status, 429);
    const HttpResult fromHere = device.send({.method = "PUT", .target = "/hvn/file/dev-1/" + pathtoken::encode("own.bin"),
                                             .body = body});
    EXPECT_EQ(fromHere.status, 200);
    runOffThread([&] { elsewhere.clear(); });
}
