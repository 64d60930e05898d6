// The blob endpoints over real HTTP on 127.0.0.1, with a real database and blob store.
#include "crypto/Crypto.h"
#include "support/TestNode.h"
#include "transport/BlobEndpoints.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

using namespace nookbox;
using namespace nookbox::test;

namespace {

std::string sha(const std::string &bytes)
{
    return crypto::Sha256::hex(QByteArray::fromStdString(bytes));
}

std::string blobTarget(const std::string &user, const std::string &hash)
{
    return "/hvn/blob/" + user + "/" + hash;
}

// With no hash given the content goes to its own address; a given hash lets a test send a body
// that does not belong to the address.
HttpResult put(const SigningClient &c, const std::string &content, const std::string &hash = {})
{
    return c.send({.method = "PUT", .target = blobTarget(c.nodeId(), hash.empty() ? sha(content) : hash),
                   .body = content});
}

// Audit rows as "OP/result/size/detail", oldest first.
std::vector<std::string> auditRows(MetaDb &db)
{
    std::vector<std::string> out;
    const auto rows = db.listAudit();
    // listAudit() returns the newest row first, so the rows are walked backwards.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        out.push_back(it->op + "/" + it->result + "/" + std::to_string(it->size) + "/" + it->detail);
    return out;
}

}  // namespace

// Takes one blob through its whole life. The order matters, because the audit check at the end
// expects the rows of exactly these requests.
TEST(BlobEndpoints, UploadDownloadStatDeleteWithTheirAuditRows)
{
    TestNode node;
    const SigningClient dev = node.pair("dev-1");
    const std::string content = "ciphertext bytes";
    const std::string hash = sha(content);

    HttpResult r = put(dev, content);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true,"size":16})");
    // The first two pairs of hex digits are folder levels: a hash starting with abcd lies under
    // ab/cd/, with the full hash as the file name.
    EXPECT_TRUE(QFile::exists(node.storagePath() + "/users/dev-1/blobs/" + QString::fromStdString(hash.substr(0, 2))
                              + "/" + QString::fromStdString(hash.substr(2, 2)) + "/" + QString::fromStdString(hash)));

    r = dev.send({.target = "/hvn/stat/dev-1/" + hash});
    EXPECT_EQ(r.body, R"({"exists":true,"size":16})");
    r = dev.send({.target = blobTarget("dev-1", hash)});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, content);
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    EXPECT_EQ(r.header("accept-ranges"), "bytes");
    r = dev.send({.target = "/hvn/usage?user_id=dev-1"});
    EXPECT_EQ(r.body, R"({"used_bytes":16,"used_files":1,"quota_bytes":0})");

    // Integrity failure: nothing stored, nothing left in the spool.
    const std::string wrongHash = hash.substr(0, 63) + (hash.back() == '0' ? "1" : "0");
    // The address differs from the stored blob's hash in its last digit only, so it is still well
    // formed and no blob is recorded there. The request therefore gets as far as hashing the body.
    r = put(dev, "other bytes", wrongHash);
    EXPECT_EQ(r.status, 422);
    const std::string integrityText = "IntegrityError(expected=" + wrongHash + ", actual=" + sha("other bytes") + ")";
    EXPECT_EQ(r.body, R"({"error":"integrity","detail":"sha256(body)!=hash: )" + integrityText + "\"}");

    r = dev.send({.method = "DELETE", .target = blobTarget("dev-1", hash)});
    EXPECT_EQ(r.body, R"({"ok":true})");
    r = dev.send({.target = blobTarget("dev-1", hash)});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"not_found","detail":"blob"})");
    r = dev.send({.target = "/hvn/stat/dev-1/" + hash});
    EXPECT_EQ(r.body, R"({"error":"not_found","detail":"blob"})");

    // The stat and usage requests and the download after the delete add no rows. The failed upload
    // is recorded with size 0 and the same text the client received.
    EXPECT_EQ(auditRows(node.db()), (std::vector<std::string>{"PUT/ok/16/", "GET/ok/16/", "PUT/integrity/0/" + integrityText,
                                                              "DELETE/ok/0/"}));
    const auto rows = node.db().listAudit();
    // The newest row belongs to the delete, which shows that device and hash are recorded as well.
    EXPECT_EQ(rows[0].userUuid, "dev-1");
    EXPECT_EQ(rows[0].hash, hash);
    EXPECT_TRUE(node.spoolFiles().isEmpty());
}

// Two uploads to one address make two references. The first delete leaves one, the second removes
// the blob, and the third finds nothing and still answers ok.
TEST(BlobEndpoints, SecondUploadOnlyCountsAReferenceAndDeletesCountDown)
{
    TestNode node;
    const SigningClient dev = node.pair("dev-1");
    const std::string content(100'000, 'x');  // spooled, not in memory
    const std::string hash = sha(content);
    ASSERT_EQ(put(dev, content).status, 200);

    // Same address, other content: accepted as a reference without hashing or storing the body.
    HttpResult r = put(dev, "something else entirely", hash);
    EXPECT_EQ(r.status, 200);
    // The answer gives the size of the stored blob, 100000, and not the 23 bytes just sent.
    EXPECT_EQ(r.body, R"({"ok":true,"size":100000})");
    EXPECT_EQ(auditRows(node.db()).size(), 1u);  // only the first upload is audited

    // Each delete signed at its own time: the same signature twice would be one request repeated.
    const std::int64_t now = nowSeconds();
    const auto remove = [&](std::int64_t at) {
        return dev.send({.method = "DELETE", .target = blobTarget("dev-1", hash), .timestamp = at});
    };
    // The three deletes are signed for now - 2, now - 1 and now, which makes their signatures
    // differ without any waiting between them.
    r = remove(now - 2);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(dev.send({.target = blobTarget("dev-1", hash)}).body, content);  // one reference left
    r = remove(now - 1);
    EXPECT_EQ(dev.send({.target = blobTarget("dev-1", hash)}).status, 404);
    r = remove(now);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_TRUE(node.spoolFiles().isEmpty());
}

// With 60 bytes stored and a quota of 100, 41 more would make 101 and are refused, while 40 more
// make exactly 100 and are accepted.
TEST(BlobEndpoints, QuotaBoundary)
{
    TestNode node;
    const SigningClient dev = node.pair("dev-1");
    ASSERT_EQ(put(dev, std::string(60, 'a')).status, 200);
    // Replaces the peer row to set the quota. The public key has to stay the same, or the server
    // could no longer verify this client's requests.
    node.db().upsertPeer(Peer{"dev-1", dev.pubkeyText(), "", 1, 100, false});

    HttpResult r = put(dev, std::string(41, 'b'));
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, R"({"error":"quota_exceeded","detail":"per-user quota"})");
    // A quota refusal records the size that was asked for, 41, unlike an integrity failure, which
    // records 0.
    EXPECT_EQ(auditRows(node.db()).back(), "PUT/quota_exceeded/41/per-user quota");

    r = put(dev, std::string(40, 'b'));  // fills the quota exactly
    EXPECT_EQ(r.status, 200);
    r = dev.send({.target = "/hvn/usage?user_id=dev-1"});
    EXPECT_EQ(r.body, R"({"used_bytes":100,"used_files":2,"quota_bytes":100})");
}

// The requests pass the signature check, and then each route reports the refused address in its
// own way: the upload as a bad request, download and stat as not found, and the delete as ok
// because there is nothing to remove.
TEST(BlobEndpoints, AddressesTheStoreRefuses)
{
    TestNode node;
    const SigningClient dev = node.pair("dev.1");  // a valid node id, but not a blob-store user id
    const std::string content = "x";
    HttpResult r = put(dev, content);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"bad_request","detail":"bad user_id"})");
    r = dev.send({.target = blobTarget("dev.1", sha(content))});
    EXPECT_EQ(r.body, R"({"error":"not_found","detail":"bad address"})");
    r = dev.send({.target = "/hvn/stat/dev.1/" + sha(content)});
    EXPECT_EQ(r.body, R"({"error":"not_found","detail":"bad address"})");
    r = dev.send({.method = "DELETE", .target = blobTarget("dev.1", sha(content))});
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_TRUE(node.spoolFiles().isEmpty());
}

TEST(BlobEndpoints, RecordedBlobWithoutFileIsNotFound)
{
    TestNode node;
    const SigningClient dev = node.pair("dev-1");
    const std::string hash = sha("gone");
    // Only the database row is made, so the blob is known but has no bytes on disk. The client
    // gets the same answer as for an unknown blob, and no audit row is written.
    node.db().insertBlob("dev-1", hash, 4, nowSeconds());
    EXPECT_EQ(dev.send({.target = blobTarget("dev-1", hash)}).body, R"({"error":"not_found","detail":"blob"})");
    EXPECT_TRUE(node.db().listAudit().empty());
}

TEST(BlobEndpoints, ByteRanges)
{
    TestNode node;
    const SigningClient dev = node.pair("dev-1");
    std::string content(1000, '\0');
    // The letters repeat every 26 bytes, so a slice that starts a few bytes off does not compare
    // equal.
    for (int i = 0; i < 1000; ++i)
        content[i] = static_cast<char>('A' + i % 26);
    const std::string hash = sha(content);
    ASSERT_EQ(put(dev, content).status, 200);

    struct Case {
        const char *range;
        int status;
        int from, to;  // bytes sent, inclusive; -1: none
        const char *contentRange;
    };
    // A suffix range counts from the end: -100 of 1000 bytes starts at 1000 - 100 = 900. An end
    // past the blob is cut to 999, and a suffix longer than the blob gives all of it. Spaces
    // around the numbers are accepted. Several ranges, another unit, a capital B, a reversed range
    // and a missing or non-numeric bound are all refused with 416.
    const Case cases[] = {
        {"bytes=0-499", 206, 0, 499, "bytes 0-499/1000"},
        {"bytes=-100", 206, 900, 999, "bytes 900-999/1000"},
        {"bytes=900-5000", 206, 900, 999, "bytes 900-999/1000"},
        {"bytes=0-", 206, 0, 999, "bytes 0-999/1000"},
        {"bytes= 5-9 ", 206, 5, 9, "bytes 5-9/1000"},
        {"bytes=-5000", 206, 0, 999, "bytes 0-999/1000"},
        {"bytes=1000-", 416, -1, -1, "bytes */1000"},
        {"bytes=500-499", 416, -1, -1, "bytes */1000"},
        {"bytes=0-1,5-6", 416, -1, -1, "bytes */1000"},
        {"items=0-1", 416, -1, -1, "bytes */1000"},
        {"Bytes=0-1", 416, -1, -1, "bytes */1000"},
        {"bytes=-0", 416, -1, -1, "bytes */1000"},
        {"bytes=5", 416, -1, -1, "bytes */1000"},
        {"bytes=x-9", 416, -1, -1, "bytes */1000"},
        {"bytes=-", 416, -1, -1, "bytes */1000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.range);
        const HttpResult r = dev.send({.target = blobTarget("dev-1", hash), .headers = {{"Range", c.range}}});
        EXPECT_EQ(r.status, c.status);
        // A refusal carries this header too, with a star in place of the range, so the client
        // still learns the full size.
        EXPECT_EQ(r.header("content-range"), c.contentRange);
        if (c.from >= 0)
            EXPECT_EQ(r.body, content.substr(c.from, c.to - c.from + 1));
        else
            EXPECT_EQ(r.body, "");
        // The front row is the newest, the one this request has just added.
        const auto last = node.db().listAudit().front();
        EXPECT_EQ(last.result, c.status == 206 ? "ok" : "range");
        // The audited size counts the bytes sent, both ends included: 0-499 gives 499 - 0 + 1 =
        // 500. A refused range counts as 0.
        EXPECT_EQ(last.size, c.from >= 0 ? c.to - c.from + 1 : 0);
    }
    // An empty Range header is no Range header.
    const HttpResult whole = dev.send({.target = blobTarget("dev-1", hash), .headers = {{"Range", ""}}});
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, content);

    // Every range of an empty blob is refused.
    ASSERT_EQ(put(dev, "").status, 200);
    // A blob of 0 bytes has no first byte, so even a range starting at 0 begins past its end.
    const HttpResult empty = dev.send({.target = blobTarget("dev-1", sha("")), .headers = {{"Range", "bytes=0-"}}});
    EXPECT_EQ(empty.status, 416);
    EXPECT_EQ(empty.header("content-range"), "bytes */0");
}

TEST(BlobEndpoints, DownloadRecordsTheAccessTime)
{
    TestNode node;
    const SigningClient dev = node.pair("dev-1");
    const std::string hash = sha("abc");
    ASSERT_EQ(put(dev, "abc").status, 200);
    // Moves the access time far into the past, so that the recent value expected below can only
    // come from the download.
    node.db().touchBlob("dev-1", hash, 1000);
    ASSERT_EQ(node.db().peerLastAccess("dev-1"), 1000);
    dev.send({.target = blobTarget("dev-1", hash), .headers = {{"Range", "bytes=9-"}}});  // refused, still touched
    // The five seconds leave room for a slow run. A missing access time becomes 0 and fails the
    // check.
    EXPECT_GE(node.db().peerLastAccess("dev-1").value_or(0), nowSeconds() - 5);
}

namespace {

// Sends every request at once, each on a connection of its own, from threads of its own (the
// caller's loop keeps running); the statuses in order once all are answered.
std::vector<int> sendAllAtOnce(int port, const std::vector<std::string> &requests, std::atomic<bool> &answered)
{
    std::vector<int> statuses(requests.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < requests.size(); ++i)
        threads.emplace_back([&, i] {
            const auto r = exchangeOnce(port, requests[i]);
            statuses[i] = r ? r->status : -1;
        });
    for (auto &t : threads)
        t.join();
    answered = true;
    return statuses;
}

}  // namespace

// Uploads answered together share the flush of the database log; a flush that fails fails every
// upload waiting on it, and the database takes writes again afterwards.
TEST(BlobEndpoints, UploadsAtOnceShareAFlushAndAFailedFlushFailsEveryOneWaiting)
{
    TestNode node;
    const SigningClient dev = node.pair("dev-1");
    constexpr int kUploads = 24;
    const auto content = [](char tag, int i) { return std::string(1, tag) + std::to_string(i) + std::string(3000, 'x'); };
    const auto uploads = [&](char tag) {
        std::vector<std::string> out;
        for (int i = 0; i < kUploads; ++i)
            out.push_back(dev.build({.method = "PUT", .target = blobTarget("dev-1", sha(content(tag, i))),
                                     .body = content(tag, i)}));
        return out;
    };

    // The flush is held until every upload has its row in the log: none is answered before.
    std::atomic<bool> release{false};
    node.db().setLogFlushForTesting([&](int fd) {
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return ::fdatasync(fd) == 0 ? 0 : errno;
    });
    const std::uint64_t before = node.db().flushCount();
    std::atomic<bool> answered{false};
    std::vector<int> statuses;
    std::thread sender([&] { statuses = sendAllAtOnce(node.port(), uploads('a'), answered); });
    EXPECT_TRUE(waitUntil([&] { return node.db().userUsage("dev-1").second == kUploads; }, 20s));
    EXPECT_FALSE(answered.load());
    release = true;
    spinEventLoopUntil(answered);
    sender.join();
    EXPECT_EQ(statuses, std::vector<int>(kUploads, 200));
    // At most the flush under way when the rows came, and one more that covers them all.
    EXPECT_GE(node.db().flushCount() - before, 1u);
    EXPECT_LE(node.db().flushCount() - before, 2u);

    // A flush that fails: every upload waiting on it is answered 500, none 200; on a full disk 507.
    node.db().setLogFlushForTesting([](int) { return EIO; });
    answered = false;
    std::thread failingSender([&] { statuses = sendAllAtOnce(node.port(), uploads('b'), answered); });
    spinEventLoopUntil(answered);
    failingSender.join();
    EXPECT_EQ(statuses, std::vector<int>(kUploads, 500));
    node.db().setLogFlushForTesting([](int) { return ENOSPC; });
    EXPECT_EQ(put(dev, "one more").status, 507);

    // The database was opened again after each failure: once the disk works, writes are taken,
    // and what was on disk before is still served.
    node.db().setLogFlushForTesting({});
    const std::string later = "after the failure";
    EXPECT_EQ(put(dev, later).status, 200);
    EXPECT_EQ(dev.send({.target = blobTarget("dev-1", sha(later))}).body, later);
    EXPECT_EQ(dev.send({.target = blobTarget("dev-1", sha(content('a', 0)))}).body, content('a', 0));
}

// Uploads at once under a quota: the quota counts the uploads admitted and not yet recorded, so
// together they never store more than it, however many arrive at once.
TEST(BlobEndpoints, ParallelUploadsNeverStoreMoreThanTheQuota)
{
    TestNode node;
    const SigningClient dev = node.pair("dev-1");
    constexpr std::int64_t kQuota = 100'000;
    constexpr int kUploads = 100;
    constexpr std::size_t kSize = 3000;
    node.db().setPeerQuota("dev-1", kQuota);
    std::vector<std::string> requests;
    for (int i = 0; i < kUploads; ++i) {
        const std::string content = std::to_string(i) + std::string(kSize - std::to_string(i).size(), 'q');
        requests.push_back(dev.build({.method = "PUT", .target = blobTarget("dev-1", sha(content)), .body = content}));
    }
    std::atomic<bool> answered{false};
    std::vector<int> statuses;
    std::thread sender([&] { statuses = sendAllAtOnce(node.port(), requests, answered); });
    spinEventLoopUntil(answered);
    sender.join();
    const auto stored = std::count(statuses.begin(), statuses.end(), 200);
    EXPECT_EQ(stored + std::count(statuses.begin(), statuses.end(), 413), kUploads);
    EXPECT_GE(stored, 1);
    EXPECT_LE(stored * std::int64_t(kSize), kQuota);
    EXPECT_LE(node.db().userUsage("dev-1").first, kQuota);
    EXPECT_EQ(node.db().userUsage("dev-1").first, stored * std::int64_t(kSize));
    node.restart();
    EXPECT_EQ(node.db().userUsage("dev-1").first, stored * std::int64_t(kSize));
}
