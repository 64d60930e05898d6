// Signed requests that change something, sent again with the same signature (a retry after a
// lost answer, or a replay of an overheard request): the first answer again, nothing done twice.
#include "crypto/Crypto.h"
#include "support/TestNode.h"
#include "transport/PathToken.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace nookbox;
using namespace nookbox::test;

namespace {

// Blobs are addressed by the hash of their content, so each target below is derived from the bytes
// being sent.
std::string sha(const std::string &bytes)
{
    return crypto::Sha256::hex(QByteArray::fromStdString(bytes));
}

std::string blobTarget(const std::string &hash)
{
    return "/hvn/blob/dev-1/" + hash;
}

// Status, body and content type must match; other headers are not compared.
void expectSameAnswer(const HttpResult &repeat, const HttpResult &first)
{
    EXPECT_EQ(repeat.status, first.status);
    EXPECT_EQ(repeat.body, first.body);
    EXPECT_EQ(repeat.header("content-type"), first.header("content-type"));
}

}  // namespace

TEST(Replay, ABlobPutSentAgainIsNotStoredAgain)
{
    TestNode node;
    const SigningClient dev = node.pair("dev-1");
    const std::string content = "ciphertext";
    const std::int64_t now = nowSeconds();
    // The timestamp is fixed here so that both sends name the same second. Ed25519 signing is
    // deterministic, so equal fields under one key give an equal signature, which is what makes
    // the second send a repeat.
    const SignedRequest upload{.method = "PUT", .target = blobTarget(sha(content)), .body = content, .timestamp = now};

    const HttpResult first = dev.send(upload);
    ASSERT_EQ(first.status, 200);
    expectSameAnswer(dev.send(upload), first);
    // One audit entry for two sends: the repeat must not be recorded as a second upload.
    EXPECT_EQ(node.db().listAudit().size(), 1u);

    // One reference only: one delete removes the blob; the old upload does not bring it back.
    ASSERT_EQ(dev.send({.method = "DELETE", .target = blobTarget(sha(content)), .timestamp = now - 1}).status, 200);
    // The blob is gone by now, so a 200 here repeats the earlier answer and says nothing about
    // storage; the stat request after it shows that nothing was stored.
    expectSameAnswer(dev.send(upload), first);
    EXPECT_EQ(dev.send({.target = "/hvn/stat/dev-1/" + sha(content)}).status, 404);
    // The repeated upload carried a full body as well, and no temporary file may be left from it.
    EXPECT_TRUE(node.spoolFiles().isEmpty());
}

TEST(Replay, ADeleteSentAgainAfterTheBlobCameBackDeletesNothing)
{
    TestNode node;
    const SigningClient dev = node.pair("dev-1");
    const std::string content = "ciphertext";
    const std::int64_t now = nowSeconds();
    // A different second gives a different signature. The uploads at now - 2 and now - 1 are
    // therefore two separate requests, and the second one really stores the blob again.
    const auto upload = [&](std::int64_t at) {
        return dev.send({.method = "PUT", .target = blobTarget(sha(content)), .body = content, .timestamp = at});
    };
    const SignedRequest remove{.method = "DELETE", .target = blobTarget(sha(content)), .timestamp = now};

    ASSERT_EQ(upload(now - 2).status, 200);
    const HttpResult first = dev.send(remove);
    ASSERT_EQ(first.status, 200);
    // Proves that the delete worked the first time. Without this, the blob found at the end could
    // simply be the first upload.
    ASSERT_EQ(dev.send({.target = blobTarget(sha(content))}).status, 404);

    // The owner uploads it again; the captured delete changes nothing.
    ASSERT_EQ(upload(now - 1).status, 200);
    expectSameAnswer(dev.send(remove), first);
    const HttpResult stored = dev.send({.target = blobTarget(sha(content))});
    EXPECT_EQ(stored.status, 200);
    EXPECT_EQ(stored.body, content);
}

TEST(Replay, AnOlderSharedFilePutSentAgainDoesNotRollTheFileBack)
{
    TestNode node;
    const SigningClient dev = node.pair("dev-1");
    const std::string target = "/hvn/file/dev-1/" + pathtoken::encode("notes.txt");
    const std::int64_t now = nowSeconds();
    // Signed one second before the newer version, so the repeat below arrives after a file that is
    // both newer and different.
    const SignedRequest older{.method = "PUT", .target = target, .body = "version 1", .timestamp = now - 1};

    const HttpResult first = dev.send(older);
    ASSERT_EQ(first.status, 200);
    ASSERT_EQ(dev.send({.method = "PUT", .target = target, .body = "version two", .timestamp = now}).status, 200);
    expectSameAnswer(dev.send(older), first);

    // The repeat was answered like a successful upload, so only reading the file shows which
    // version is stored.
    const HttpResult current = dev.send({.target = target});
    EXPECT_EQ(current.status, 200);
    EXPECT_EQ(current.body, "version two");
}
