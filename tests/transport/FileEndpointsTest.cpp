// The shared-file endpoints over real HTTP on 127.0.0.1, on a real storage folder.
#include "support/TestNode.h"
#include "transport/FileEndpoints.h"
#include "transport/PathToken.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <thread>

using namespace nookbox;
using namespace nookbox::test;
using nlohmann::json;

namespace {

// These are complete response bodies. Many checks below compare only the body, which tells a
// refused path from a missing file without looking at the status.
constexpr const char *kInvalidPath = R"({"error":"bad_request","detail":"invalid file path"})";
constexpr const char *kNoFile = R"({"error":"not_found","detail":"file"})";

std::string tok(const std::string &path)
{
    return pathtoken::encode(path);
}

// A partial write counts as a failure, so a test does not go on with a truncated fixture.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A file that cannot be opened gives a marker text, so it is not mistaken for an empty file.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// A running node, one paired device and a folder outside the node's storage that links can point
// to. The node has to be declared before dev, because members are initialised in order and dev is
// made by pairing with the node.
struct Files {
    TestNode node;
    SigningClient dev = node.pair("dev-1");
    QTemporaryDir outside;

    // The path on disk of something in the device's shared folder; an empty rel gives that folder
    // itself.
    QString shared(const QString &rel = {}) const
    {
        const QString base = node.storagePath() + "/shared/dev-1";
        return rel.isEmpty() ? base : base + "/" + rel;
    }
    HttpResult list(const std::string &token) const { return dev.send({.target = "/hvn/files/dev-1/" + token}); }
    HttpResult get(const std::string &token) const { return dev.send({.target = "/hvn/file/dev-1/" + token}); }
    HttpResult put(const std::string &token, const std::string &body) const
    {
        return dev.send({.method = "PUT", .target = "/hvn/file/dev-1/" + token, .body = body});
    }
    HttpResult del(const std::string &token) const
    {
        return dev.send({.method = "DELETE", .target = "/hvn/file/dev-1/" + token});
    }
    // Keeps the order of the listing, so tests can check the sorting with it.
    std::vector<std::string> names(const std::string &token) const
    {
        std::vector<std::string> out;
        const json listing = json::parse(list(token).body);
        for (const auto &e : listing["entries"])
            out.push_back(e["name"]);
        return out;
    }
};

// Resumes a waiting hook from the event loop once released; releases itself after a bound, so
// a missing release fails the test instead of hanging it.
struct Gate {
    bool open = false;
    bool timedOut = false;
    // The coroutine suspended in wait(), or null while nobody waits.
    std::coroutine_handle<> waiter;
    QTimer limit;

    Gate()
    {
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, [this] {
            timedOut = true;
            release();
        });
        limit.start(10000);
    }
    void release()
    {
        // Set before the waiter is looked at, so a wait() that begins after the release goes
        // straight on.
        open = true;
        limit.stop();
        // Taking the handle out first means that a second release cannot resume the same coroutine
        // twice. The resume goes through a zero timer because release() is itself called from
        // inside another request's hook, which should return before the waiter runs on.
        if (const auto h = std::exchange(waiter, {}))
            QTimer::singleShot(0, [h] { h.resume(); });
    }
    struct Awaiter {
        Gate *gate;
        bool await_ready() const { return gate->open; }
        void await_suspend(std::coroutine_handle<> h) { gate->waiter = h; }
        void await_resume() const {}
    };
    Awaiter wait() { return Awaiter{this}; }
};

}  // namespace

// Walks one file through all the routes using literal tokens, so that the encoding clients depend
// on is pinned down. Tokens are URL-safe base64 without padding: the 10 bytes of docs/a.txt become
// 14 characters.
TEST(FileEndpoints, TokenExampleUploadListDownloadDelete)
{
    Files f;
    EXPECT_EQ(tok("docs/a.txt"), "ZG9jcy9hLnR4dA");
    EXPECT_EQ(tok("docs"), "ZG9jcw");

    HttpResult r = f.put("ZG9jcy9hLnR4dA", "hello");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true,"size":5})");
    EXPECT_EQ(readFile(f.shared("docs/a.txt")), "hello");
    EXPECT_FALSE(QFile::exists(f.shared("docs/a.txt.qor-upload")));

    r = f.list("ZG9jcw");
    ASSERT_EQ(r.status, 200);
    const json listing = json::parse(r.body);
    EXPECT_EQ(listing["path_token"], "ZG9jcw");
    ASSERT_EQ(listing["entries"].size(), 1u);
    const json &entry = listing["entries"][0];
    // Keys in their wire order.
    const std::string raw = r.body;
    // The order is checked in the raw text because the parsed json object sorts its keys. The
    // token is searched together with its value, since the listing has a path_token of its own
    // before the entries.
    EXPECT_LT(raw.find("\"name\""), raw.find("\"path_token\":\"ZG9jcy9hLnR4dA\""));
    EXPECT_LT(raw.find("\"path_token\":\"ZG9jcy9hLnR4dA\""), raw.find("\"is_directory\""));
    EXPECT_LT(raw.find("\"is_directory\""), raw.find("\"size\""));
    EXPECT_LT(raw.find("\"size\""), raw.find("\"modified_at\""));
    EXPECT_EQ(entry["name"], "a.txt");
    EXPECT_EQ(entry["path_token"], "ZG9jcy9hLnR4dA");
    EXPECT_EQ(entry["is_directory"], false);
    EXPECT_EQ(entry["size"], 5);
    const QDateTime mtime = QFileInfo(f.shared("docs/a.txt")).lastModified().toUTC();
    // The time is sent in UTC with milliseconds, and the Z is added by hand because the format
    // string does not produce it.
    EXPECT_EQ(entry["modified_at"], mtime.toString("yyyy-MM-ddTHH:mm:ss.zzz").toStdString() + "Z");

    r = f.get("ZG9jcy9hLnR4dA");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello");
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"a.txt\"");

    // Overwrite, then delete; a second delete finds nothing and still answers ok.
    EXPECT_EQ(f.put("ZG9jcy9hLnR4dA", "hi").body, R"({"ok":true,"size":2})");
    EXPECT_EQ(f.get("ZG9jcy9hLnR4dA").body, "hi");
    EXPECT_EQ(f.del("ZG9jcy9hLnR4dA").body, R"({"ok":true})");
    EXPECT_FALSE(QFile::exists(f.shared("docs/a.txt")));
    EXPECT_EQ(f.del("ZG9jcy9hLnR4dA").body, R"({"ok":true})");
    EXPECT_EQ(f.get("ZG9jcy9hLnR4dA").body, kNoFile);
}

TEST(FileEndpoints, RefusedTokensAnswer400OnEveryRoute)
{
    Files f;
    // Absolute paths, paths that climb above the device's folder, paths that come down to nothing,
    // control characters and names that are too long. The literal with \x01 is split in two
    // because a following b would be read as another hex digit.
    const std::vector<std::string> tokens = {
        tok("/etc/passwd"), tok(".."), tok("a/../../b"), tok("a\\..\\..\\b"), tok("\\etc"), tok("."), tok("a/.."),
        tok("a\x01" "b"), tok("a/\x7f"), tok(std::string(256, 'x')),
        [] {  // 1026 characters, every component short
            std::string s;
            for (int i = 0; i < 513; ++i)
                s += "x/";
            return tok(s);
        }(),
        tok("\xff\xfe"),              // not UTF-8
        "A",                          // no padding completes this length
        "YS5i.", "YWJj=", "YW%2BJj",  // characters outside the alphabet ("+" percent-encoded)
        std::string(1401, 'Q'),
        "",  // empty segment
    };
    for (const std::string &t : tokens) {
        SCOPED_TRACE("token " + t.substr(0, 40));
        // The same answer on all four routes shows that the token is refused before any of them
        // acts on it.
        for (const HttpResult &r : {f.list(t), f.get(t), f.put(t, "x"), f.del(t)}) {
            EXPECT_EQ(r.status, 400);
            EXPECT_EQ(r.body, kInvalidPath);
        }
    }
    // This is where a/../../b would lead from the device's folder. A listing creates missing
    // folders, so one that slipped through would have left it behind.
    EXPECT_FALSE(QFileInfo::exists(f.node.storagePath() + "/shared/b"));
    EXPECT_FALSE(QFileInfo::exists(f.node.storagePath() + "/etc"));

    // A component of exactly 255 characters is fine.
    EXPECT_EQ(f.list(tok(std::string(255, 'x'))).status, 200);
}

TEST(FileEndpoints, PathsAreNormalised)
{
    Files f;
    HttpResult r = f.list(tok("a/./b//c/"));
    EXPECT_EQ(r.status, 200);
    // The answer carries the token of the cleaned path: a/./b//c/ comes back as a/b/c.
    EXPECT_EQ(json::parse(r.body)["path_token"], tok("a/b/c"));
    EXPECT_TRUE(QFileInfo(f.shared("a/b/c")).isDir());

    // Backslashes separate folders too, and "x/../" cancels.
    EXPECT_EQ(f.put(tok("a\\b\\x\\..\\f.txt"), "data").status, 200);
    // The path a\b\x\..\f.txt loses x to the double dot and ends up as a/b/f.txt.
    EXPECT_EQ(readFile(f.shared("a/b/f.txt")), "data");
    EXPECT_EQ(f.get(tok("a/b/f.txt")).body, "data");
}

// The token - stands for the device's top folder. The empty path needs a token of its own, because
// its encoding would be an empty segment, which is refused.
TEST(FileEndpoints, FreshDeviceListingCreatesItsFolder)
{
    Files f;
    EXPECT_FALSE(QFileInfo::exists(f.shared()));
    HttpResult r = f.list("-");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"path_token":"-","entries":[]})");
    EXPECT_TRUE(QFileInfo(f.shared()).isDir());
}

TEST(FileEndpoints, ListingPutsFoldersFirstAndIgnoresCase)
{
    Files f;
    for (const char *path : {"c.txt", "zeta/x", "B.txt", "Alpha/x", "a.txt"})
        ASSERT_EQ(f.put(tok(path), "1").status, 200);
    // Plain byte order would put B.txt before a.txt, and without the grouping zeta would come
    // last. The upload order is mixed so that it cannot match by chance.
    EXPECT_EQ(f.names("-"), (std::vector<std::string>{"Alpha", "zeta", "a.txt", "B.txt", "c.txt"}));
    const json entries = json::parse(f.list("-").body)["entries"];
    EXPECT_EQ(entries[0]["is_directory"], true);
    EXPECT_EQ(entries[0]["size"], 0);
    EXPECT_EQ(entries[0]["path_token"], tok("Alpha"));
    // Entry 3 is B.txt with its one byte; folders report size 0 whatever they contain.
    EXPECT_EQ(entries[3]["size"], 1);
}

TEST(FileEndpoints, QuotesAreDroppedFromTheDownloadName)
{
    Files f;
    ASSERT_EQ(f.put(tok("say \"hi\" ü.txt"), "q").status, 200);
    const HttpResult r = f.get(tok("say \"hi\" ü.txt"));
    EXPECT_EQ(r.status, 200);
    // A quote inside the name would end the quoted value early, so the header leaves quotes out.
    // The file itself keeps them, as the listing below shows.
    EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"say hi ü.txt\"");
    EXPECT_EQ(f.names("-"), (std::vector<std::string>{"say \"hi\" ü.txt"}));
}

TEST(FileEndpoints, EmptyPathsFoldersAndMissingFiles)
{
    Files f;
    ASSERT_EQ(f.put(tok("dir/file"), "x").status, 200);
    // The top folder can be listed, but it is not a file, so the three file routes refuse its
    // token as an invalid path.
    EXPECT_EQ(f.get("-").body, kInvalidPath);
    EXPECT_EQ(f.put("-", "x").body, kInvalidPath);
    EXPECT_EQ(f.del("-").body, kInvalidPath);
    // Deleting what is not there is fine, also below a missing folder or a file.
    EXPECT_EQ(f.del(tok("nothing")).body, R"({"ok":true})");
    EXPECT_EQ(f.del(tok("no/such/file")).body, R"({"ok":true})");
    EXPECT_EQ(f.del(tok("dir/file/below")).body, R"({"ok":true})");
    // Folders are neither downloaded nor deleted.
    EXPECT_EQ(f.del(tok("dir")).body, kInvalidPath);
    EXPECT_TRUE(QFileInfo(f.shared("dir")).isDir());
    HttpResult r = f.get(tok("dir"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, kNoFile);
    EXPECT_EQ(f.get(tok("missing")).body, kNoFile);
    EXPECT_EQ(f.get(tok("no/such/file")).body, kNoFile);
    // File-system errors: an upload onto a folder, a listing of a file.
    EXPECT_EQ(f.put(tok("dir"), "x").status, 500);
    EXPECT_EQ(f.list(tok("dir/file")).status, 500);
    // Neither of the failed requests changed the existing file.
    EXPECT_EQ(readFile(f.shared("dir/file")), "x");
}

TEST(FileEndpoints, LargeUploadIsMovedFromTheSpool)
{
    Files f;
    std::string big(300'000, '\0');
    // The pattern repeats every 251 bytes, a prime length that does not line up with power-of-two
    // buffer sizes, so a lost or swapped block changes the content.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = char(i * 131 % 251);
    HttpResult r = f.put(tok("big/blob.bin"), big);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true,"size":300000})");
    EXPECT_EQ(readFile(f.shared("big/blob.bin")).toStdString(), big);
    EXPECT_TRUE(f.node.spoolFiles().isEmpty());
    // The listing shows just the target, so no staging file is left beside it.
    EXPECT_EQ(f.names(tok("big")), (std::vector<std::string>{"blob.bin"}));
    r = f.get(tok("big/blob.bin"));
    EXPECT_EQ(r.body, big);
    EXPECT_EQ(r.header("content-length"), "300000");
}

// Covers links to files and to folders, pointing inside and outside the shared folder. Where a
// link leads makes no difference: a download answers as if nothing were there, and the requests
// that would change something are refused.
TEST(FileEndpoints, SymbolicLinksAreNeverFollowed)
{
    Files f;
    ASSERT_EQ(f.put(tok("real.txt"), "real").status, 200);
    ASSERT_EQ(f.put(tok("sub/inner.txt"), "inner").status, 200);
    ASSERT_TRUE(writeFile(f.outside.filePath("secret.txt"), "secret"));
    ASSERT_TRUE(QFile::link(f.shared("real.txt"), f.shared("link-in")));
    ASSERT_TRUE(QFile::link(f.outside.filePath("secret.txt"), f.shared("link-out")));
    ASSERT_TRUE(QFile::link(f.outside.path(), f.shared("dir-out")));
    ASSERT_TRUE(QFile::link(f.shared("sub"), f.shared("dir-in")));

    // Six entries lie on disk, but the four links are left out of the listing.
    EXPECT_EQ(f.names("-"), (std::vector<std::string>{"sub", "real.txt"}));
    for (const char *path : {"link-in", "link-out", "dir-out/secret.txt", "dir-in/inner.txt"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(f.get(tok(path)).body, kNoFile);
        EXPECT_EQ(f.del(tok(path)).body, kInvalidPath);
        EXPECT_EQ(f.put(tok(path), "overwritten").body, kInvalidPath);
    }
    EXPECT_EQ(f.list(tok("dir-out")).body, kInvalidPath);
    EXPECT_EQ(f.list(tok("dir-in")).body, kInvalidPath);
    EXPECT_EQ(f.put(tok("dir-out/new.txt"), "x").body, kInvalidPath);
    // Both link targets are unchanged, and no new file has appeared outside.
    EXPECT_EQ(readFile(f.outside.filePath("secret.txt")), "secret");
    EXPECT_EQ(readFile(f.shared("real.txt")), "real");
    EXPECT_EQ(QDir(f.outside.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{"secret.txt"});
    // The delete requests did not remove the link itself either.
    EXPECT_TRUE(QFileInfo(f.shared("link-in")).isSymLink());
}

// A folder on the way swapped for a link to elsewhere while a request runs: the request keeps
// using the folder it opened, and never reaches the link's target.
TEST(FileEndpoints, LinkSwappedInDuringARequestLeadsNowhere)
{
    Files f;
    ASSERT_EQ(f.put(tok("docs/a.txt"), "inside").status, 200);
    ASSERT_TRUE(writeFile(f.outside.filePath("a.txt"), "secret"));
    bool swapped = false;
    // The swap sits in a lambda of its own because ASSERT_TRUE leaves the function with a plain
    // return, which a coroutine such as the hook cannot contain.
    const auto swapDocs = [&] {
        ASSERT_TRUE(QDir().rename(f.shared("docs"), f.shared("docs-" + QString::number(int(swapped)))));
        ASSERT_TRUE(QFile::link(f.outside.path(), f.shared("docs")));
    };
    f.node.sharedFolder().setTestHook([&](SharedFolder::Stage stage, const std::string &) -> QCoro::Task<void> {
        // At this stage the request holds the parent folder open but has not finished with the
        // file. The flag limits the swap to one request, and it is still false while swapDocs()
        // runs, so the moved folder gets the name docs-0.
        if (stage == SharedFolder::Stage::parentOpened && !swapped) {
            swapDocs();
            swapped = true;
        }
        co_return;
    });

    HttpResult r = f.get(tok("docs/a.txt"));
    EXPECT_TRUE(swapped);
    EXPECT_EQ(r.status, 200);
    // The content comes from the folder that is now called docs-0; following the new link would
    // have given "secret".
    EXPECT_EQ(r.body, "inside");
    EXPECT_EQ(f.get(tok("docs/a.txt")).body, kNoFile);  // now the path runs through the link

    // The same for an upload: it lands in the folder it opened.
    ASSERT_TRUE(QFile::remove(f.shared("docs")));
    ASSERT_TRUE(QDir().rename(f.shared("docs-0"), f.shared("docs")));
    // Arms the hook again for the upload.
    swapped = false;
    r = f.put(tok("docs/a.txt"), "new");
    EXPECT_TRUE(swapped);
    EXPECT_EQ(r.status, 200);
    // The upload followed the folder it had opened to its new name, and the file behind the link
    // keeps its content.
    EXPECT_EQ(readFile(f.shared("docs-0/a.txt")), "new");
    EXPECT_EQ(readFile(f.outside.filePath("a.txt")), "secret");
    EXPECT_EQ(QDir(f.outside.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{"a.txt"});
}

// Two uploads of one path at once: the second waits until the first has renamed its staging
// file, so neither writes into the other's.
TEST(FileEndpoints, UploadsToOnePathTakeTurns)
{
    Files f;
    const std::string first = "first upload";
    const std::string second(120'000, 's');  // spooled: moved onto the staging name
    Gate gate;
    std::optional<HttpResult> secondResult;
    std::thread secondSender;
    QByteArray stagedWhileWaiting;
    int staged = 0;
    // The first upload stops once its staging file is written and starts the second one. When that
    // one reports that it is queued, it opens the gate, and the first goes on to its rename. The
    // counter makes only the first staging wait; the second would otherwise start yet another
    // sender.
    f.node.sharedFolder().setTestHook([&](SharedFolder::Stage stage, const std::string &) -> QCoro::Task<void> {
        if (stage == SharedFolder::Stage::uploadQueued)
            gate.release();
        if (stage == SharedFolder::Stage::uploadStaged && staged++ == 0) {
            // The first upload is staged: start the second one and hold until it waits its turn.
            secondSender = std::thread([&] {
                // The sender thread writes the result, and the test reads it only after the join,
                // so it needs no lock.
                secondResult = exchangeOnce(
                    f.dev.port(), f.dev.build({.method = "PUT", .target = "/hvn/file/dev-1/" + tok("same.txt"),
                                               .body = second}));
            });
            co_await gate.wait();
            // Read while the second upload is waiting; if that one had already written to the
            // shared staging name, its bytes would show up here.
            stagedWhileWaiting = readFile(f.shared("same.txt.qor-upload"));
        }
    });

    const HttpResult r = f.put(tok("same.txt"), first);
    // The server still needs this thread's event loop to answer the second upload, so the join is
    // done elsewhere. The thread is not joinable if the hook never got as far as starting it.
    runOffThread([&] {
        if (secondSender.joinable())
            secondSender.join();
    });
    EXPECT_FALSE(gate.timedOut);
    EXPECT_EQ(stagedWhileWaiting.toStdString(), first);
    EXPECT_EQ(r.body, R"({"ok":true,"size":12})");
    ASSERT_TRUE(secondResult);
    EXPECT_EQ(secondResult->body, R"({"ok":true,"size":120000})");
    // The second upload took its turn last, so its content is what remains.
    EXPECT_EQ(readFile(f.shared("same.txt")).toStdString(), second);
    EXPECT_FALSE(QFile::exists(f.shared("same.txt.qor-upload")));
    EXPECT_TRUE(f.node.spoolFiles().isEmpty());
}

// The three requests fix the order of the checks: a foreign device gives 403 even with a bad
// token, a bad token gives 400 even with an unknown method, and with both in order the method
// finds no route.
TEST(FileEndpoints, TokenIsCheckedBeforeTheMethod)
{
    Files f;
    HttpResult r = f.dev.send({.method = "PATCH", .target = "/hvn/file/dev-1/A"});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, kInvalidPath);
    r = f.dev.send({.method = "PATCH", .target = "/hvn/file/dev-1/-"});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"not_found","detail":"no route"})");
    // Ownership still comes first.
    r = f.dev.send({.method = "PATCH", .target = "/hvn/file/dev-2/A"});
    EXPECT_EQ(r.status, 403);
}

// Every name the token rules accept is stored or refused with 400, never a 500: long names up
// to the 255-byte limit are stored (their staging name must fit too), longer ones in UTF-8 are
// refused on upload and not found on download.
TEST(FileEndpoints, NamesAtAndBeyondTheByteLimit)
{
    Files f;
    const std::string cyrillic = "\xd1\x84";  // two bytes in UTF-8, one character
    // The staging suffix .qor-upload has 11 bytes, so a name of 244 bytes still fits with it (255)
    // and one of 245 does not (256), yet both have to be stored. The limit counts bytes and not
    // characters: 127 two-byte letters and a d make 255, while 128 of them make 256.
    const struct {
        std::string name;
        int putStatus;
        int getStatus;
    } cases[] = {
        {std::string(244, 'a'), 200, 200},
        {std::string(245, 'b'), 200, 200},
        {std::string(255, 'c'), 200, 200},
        {[&] { std::string s; for (int i = 0; i < 127; ++i) s += cyrillic; return s + "d"; }(), 200, 200},  // 255 bytes
        {[&] { std::string s; for (int i = 0; i < 128; ++i) s += cyrillic; return s; }(), 400, 404},          // 256 bytes
        {[&] { std::string s; for (int i = 0; i < 200; ++i) s += cyrillic; return s; }(), 400, 404},
        {"dir/" + std::string(255, 'e'), 200, 200},
        {std::string(127, 'x') + cyrillic + std::string(127, 'x'), 400, 404},  // 256 bytes in 255 characters
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.name.size()) + " bytes");
        const HttpResult put = f.put(tok(c.name), "body");
        EXPECT_EQ(put.status, c.putStatus) << put.body;
        if (c.putStatus == 400) {
            EXPECT_EQ(put.body, kInvalidPath);
        }
        const HttpResult get = f.get(tok(c.name));
        EXPECT_EQ(get.status, c.getStatus) << get.body;
        if (c.getStatus == 200) {
            EXPECT_EQ(get.body, "body");
        }
        // Deleting succeeds for the refused names as well, because there is nothing to remove.
        EXPECT_EQ(f.del(tok(c.name)).status, 200);
    }
    // No staging file is left behind.
    QDirIterator it(f.shared(""), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        ADD_FAILURE() << "left behind: " << it.next().toStdString();
}
