// The largest upload the API takes, 512 MiB, streams through the spool folder: it is read,
// hashed once and handed over without the process ever holding it in memory, and the spool is
// empty afterwards. One byte more is refused before the body is sent.

#include "support/HttpTestClient.h"
#include "support/TestNode.h"

#include <QCoroTask>

#include <gtest/gtest.h>

#include <fstream>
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
