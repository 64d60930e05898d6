// A headless node on a small disk of its own (the 64 MiB tmpfs of tests/support/with-tmpfs), run
// as a user runs it and called over HTTP on 127.0.0.1, while the test fills that disk: uploads
// the disk has no room for, a disk that fills during an upload, reads and deletions on a full
// disk, and stops on a full disk.
#include "crypto/Crypto.h"
#include "transport/PathToken.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <nlohmann/json.hpp>

#include "support/HttpTestClient.h"
#include "support/NodeProcess.h"
#include "support/SmallDisk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace nookbox;
using namespace nookbox::test;
using nlohmann::ordered_json;

namespace {

// The room uploads leave free on this small disk, in place of the default 256 MiB.
constexpr std::int64_t kReserve = 4 * kMiB;
const std::string kDiskFull = R"({"error":"insufficient_storage","detail":"disk full"})";

std::string randomBlob(std::int64_t size)
{
    return crypto::randomBytes(qsizetype(size)).toStdString();
}

std::string hashOf(const std::string &blob)
{
    return crypto::Sha256::hex(QByteArray::fromStdString(blob));
}

class DiskFull : public ::testing::Test {
protected:
    void SetUp() override
    {
        disk = qEnvironmentVariable("NOOKBOX_TMPFS");
        ASSERT_FALSE(disk.isEmpty()) << "run through tests/support/with-tmpfs (ctest does)";
        folder = disk + "/store";
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.path() + "/.config");
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        env.insert("HVN_DISK_RESERVE_BYTES", QString::number(kReserve));
    }

    void TearDown() override
    {
        if (node.proc && node.proc->state() != QProcess::NotRunning) {
            node.proc->kill();
            node.proc->waitForFinished(30000);
        }
        // The next test starts from an empty disk. Without one (the test run by hand, outside its
        // wrapper) there is nothing to empty: QDir("") would be the current folder.
        if (disk.isEmpty())
            return;
        QDir(disk).removeRecursively();
        QDir().mkpath(disk);
    }

    void startNode()
    {
        node = startNodeProcess({"--headless", "--key-store", "file", "--storage", folder, "--port", "0", "--bind",
                                 "127.0.0.1"},
                                env);
        ASSERT_GT(node.port, 0) << node.stderrText.constData();
    }

    // ctl stop; the node's exit code, its log added to stderrText.
    int stopNode()
    {
        const CtlResult stopped = runCtl(folder, {"stop"}, env);
        EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
        EXPECT_TRUE(node.proc->waitForFinished(30000));
        node.stderrText += node.proc->readAllStandardError();
        return node.proc->exitStatus() == QProcess::NormalExit ? node.proc->exitCode() : -1;
    }

    void pair()
    {
        const ordered_json payload = ordered_json::parse(runCtl(folder, {"pair-code"}, env).out);
        const auto key = crypto::Ed25519KeyPair::generate();
        const std::string body =
            ordered_json{{"code", payload["code"]}, {"peer_pubkey", publicKeyText(key)}, {"node_id", "phone"}}.dump();
        const auto paired = exchangeOnce(node.port, "POST /hvn/pair HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        ASSERT_TRUE(paired && paired->status == 200);
        phoneKey = crypto::Ed25519KeyPair::fromSeed(key.seed());
    }
    // The paired device, on the port of the node now running.
    SigningClient phone() const { return SigningClient(node.port, *phoneKey, "phone"); }

    HttpResult put(const std::string &blob, bool chunked = false) const
    {
        return phone().send({.method = "PUT", .target = "/hvn/blob/phone/" + hashOf(blob), .body = blob, .chunked = chunked});
    }
    HttpResult get(const std::string &hash) const
    {
        return phone().send({.method = "GET", .target = "/hvn/blob/phone/" + hash});
    }
    HttpResult remove(const std::string &hash) const
    {
        return phone().send({.method = "DELETE", .target = "/hvn/blob/phone/" + hash});
    }
    ordered_json usage() const { return ordered_json::parse(runCtl(folder, {"usage", "phone"}, env).out); }
    QString blobFile(const std::string &hash) const
    {
        const QString h = QString::fromStdString(hash);
        return folder + "/users/phone/blobs/" + h.left(2) + "/" + h.mid(2, 2) + "/" + h;
    }
    QString reserveFile() const { return folder + "/.space-reserve"; }
    // Spooled bodies and temporary blob files: none once a refused upload is over.
    bool spoolIsEmpty() const
    {
        return QDir(folder + "/.tmp").entryList(QDir::Files | QDir::Hidden | QDir::System).isEmpty();
    }
    void expectNoPlainDatabase() const
    {
        for (const char *name : {"meta.db", "meta.db-wal", "meta.db-shm", "meta.db.enc.tmp"})
            EXPECT_FALSE(QFile::exists(folder + "/" + name)) << name;
        EXPECT_TRUE(QFile::exists(folder + "/meta.db.enc"));
    }
    // The refused upload leaves nothing: no spool file, no blob file, no row, nothing counted.
    void expectNothingOf(const std::string &blob, const ordered_json &usageBefore) const
    {
        EXPECT_TRUE(waitUntil([&] { return spoolIsEmpty(); }));
        EXPECT_FALSE(QFile::exists(blobFile(hashOf(blob))));
        EXPECT_EQ(phone().send({.method = "GET", .target = "/hvn/stat/phone/" + hashOf(blob)}).status, 404);
        EXPECT_EQ(usage(), usageBefore);
    }

    QTemporaryDir home;
    QString disk;
    QString folder;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QTemporaryDir runtime;
    NodeProcess node;
    std::optional<crypto::Ed25519KeyPair> phoneKey;
};

}  // namespace

TEST_F(DiskFull, UploadsMeetAFullDiskAndDeletionsStillWork)
{
    startNode();
    pair();
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(reserveFile()); }, 10s));
    const std::string first = randomBlob(kMiB);
    const std::string small = randomBlob(1000);
    ASSERT_EQ(put(first).status, 200);
    ASSERT_EQ(put(small).status, 200);
    const ordered_json before = usage();
    EXPECT_EQ(before, (ordered_json{{"bytes", kMiB + 1000}, {"files", 2}}));

    // Six MiB left: an upload that declares 3 MiB would leave less than the reserve.
    fillDisk(disk + "/filler-1", 6 * kMiB);
    const std::string declared = randomBlob(3 * kMiB);
    const HttpResult refused = put(declared);
    EXPECT_EQ(refused.status, 507);
    EXPECT_EQ(refused.body, kDiskFull);
    expectNothingOf(declared, before);
    const ordered_json audit = ordered_json::parse(runCtl(folder, {"audit"}, env).out);
    ASSERT_FALSE(audit.empty());
    EXPECT_EQ(audit[0]["op"], "PUT");
    EXPECT_EQ(audit[0]["result"], "insufficient_storage");
    EXPECT_EQ(audit[0]["hash"], hashOf(declared));
    EXPECT_EQ(audit[0]["size"], 3 * kMiB);
    EXPECT_EQ(audit[0]["detail"], "disk full");

    // A body of unknown length finds the disk full on the way.
    const std::string unknown = randomBlob(10 * kMiB);
    const HttpResult midway = put(unknown, true);
    EXPECT_EQ(midway.status, 507);
    EXPECT_EQ(midway.body, kDiskFull);
    expectNothingOf(unknown, before);

    // Space comes back: uploads work again, and the reserve is made again.
    ASSERT_TRUE(QFile::remove(disk + "/filler-1"));
    const std::string later = randomBlob(2000);
    ASSERT_EQ(put(later).status, 200);
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(reserveFile()); }, 10s));

    // A full disk: reads are answered, writes refused, and a deletion gives the space back.
    fillDisk(disk + "/filler-2", 0);
    const HttpResult read = get(hashOf(first));
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, first);
    EXPECT_EQ(put(randomBlob(1000)).status, 507);
    const HttpResult deleted = remove(hashOf(first));
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body, R"({"ok":true})");
    EXPECT_FALSE(QFile::exists(blobFile(hashOf(first))));
    EXPECT_EQ(usage(), (ordered_json{{"bytes", 1000 + 2000}, {"files", 2}}));

    // A stop on the nearly full disk ends with the database encrypted at rest.
    EXPECT_EQ(stopNode(), 0);
    expectNoPlainDatabase();
    EXPECT_FALSE(node.stderrText.contains("could not encrypt")) << node.stderrText.constData();
    // One line for each of the three refused uploads, and none that took the path of a failure.
    EXPECT_EQ(QString::fromUtf8(node.stderrText).count("insufficient storage"), 3) << node.stderrText.constData();
    EXPECT_FALSE(node.stderrText.contains("unhandled")) << node.stderrText.constData();

    // With room again, the next start has every acknowledged blob.
    ASSERT_TRUE(QFile::remove(disk + "/filler-2"));
    startNode();
    for (const std::string *blob : {&small, &later}) {
        const HttpResult again = get(hashOf(*blob));
        EXPECT_EQ(again.status, 200);
        EXPECT_EQ(hashOf(again.body), hashOf(*blob));
    }
    EXPECT_EQ(get(hashOf(first)).status, 404);
    EXPECT_EQ(put(randomBlob(5000)).status, 200);
    EXPECT_EQ(stopNode(), 0);
}

// A disk so full that the encrypted database cannot be written at a stop, with no reserve left to
// give up: the database of the run stays (unencrypted, said in the log) rather than lose what was
// acknowledged since the start, and the next stop with room encrypts it.
TEST_F(DiskFull, AStopThatCannotEncryptKeepsEveryAcknowledgedRow)
{
    startNode();
    pair();
    // A database much larger than what one more upload adds to its log, so that emptying the log
    // at the stop cannot make room for the encrypted file.
    std::vector<std::string> kept;
    for (int i = 0; i < 1500; ++i) {
        kept.push_back(randomBlob(16));
        ASSERT_EQ(put(kept.back()).status, 200);
    }
    ASSERT_EQ(stopNode(), 0);

    startNode();
    const std::string late = randomBlob(100);
    ASSERT_EQ(put(late).status, 200);
    const ordered_json counted = usage();
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(reserveFile()); }, 10s));
    QThread::msleep(2 * 200);  // the node's announcement of the upload has passed
    ASSERT_TRUE(QFile::remove(reserveFile()));
    fillDisk(disk + "/filler", 0);

    EXPECT_EQ(stopNode(), 0);
    EXPECT_TRUE(node.stderrText.contains("could not encrypt the database")) << node.stderrText.constData();
    EXPECT_TRUE(QFile::exists(folder + "/meta.db"));
    EXPECT_FALSE(QFile::exists(folder + "/meta.db.enc.tmp"));

    // With room again: the upload of the run that could not encrypt is counted, its blob served,
    // and the stop encrypts the database and drops the copy of the earlier start.
    ASSERT_TRUE(QFile::remove(disk + "/filler"));
    startNode();
    EXPECT_EQ(usage(), counted);
    for (const std::string *blob : std::initializer_list<const std::string *>{&kept.front(), &kept.back(), &late}) {
        const HttpResult again = get(hashOf(*blob));
        EXPECT_EQ(again.status, 200);
        EXPECT_EQ(again.body, *blob);
    }
    EXPECT_EQ(stopNode(), 0);
    expectNoPlainDatabase();
    EXPECT_FALSE(QFile::exists(folder + "/meta.db.enc.prev"));
}

// Heads of shared-file uploads under the phone's id and key (both travel in clear) with a forged
// signature, on a disk without room for what they declare: refused for space before their bodies,
// since their signatures cannot be checked before the body, they leave no row in the history, and
// the phone's own uploads are answered as before.
TEST_F(DiskFull, ForgedSharedFileHeadsOnANearlyFullDiskLeaveNoTraceAndTheDeviceGoesOn)
{
    startNode();
    pair();
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(reserveFile()); }, 10s));
    fillDisk(disk + "/filler", kReserve + 2 * kMiB);
    const std::size_t rowsBefore = ordered_json::parse(runCtl(folder, {"audit"}, env).out).size();

    const SigningClient forger(node.port, crypto::Ed25519KeyPair::generate(), "phone");
    const std::string target = "/hvn/file/phone/" + pathtoken::encode("notes/big.bin");
    for (int i = 0; i < 50; ++i) {
        std::string bytes = forger.build({.method = "PUT", .target = target, .body = "x", .pubkey = phone().pubkeyText()});
        // Only the head, declaring 64 MiB that never come.
        const std::string declared = "Content-Length: 1\r\n\r\nx";
        ASSERT_TRUE(bytes.ends_with(declared));
        bytes.replace(bytes.size() - declared.size(), declared.size(),
                      "Content-Length: " + std::to_string(64 * kMiB) + "\r\n\r\n");
        const auto r = exchangeOnce(node.port, bytes);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 507) << r->body;
    }
    const ordered_json audit = ordered_json::parse(runCtl(folder, {"audit"}, env).out);
    EXPECT_EQ(audit.size(), rowsBefore) << audit.dump();

    const std::string small = "a small note";
    const HttpResult mine = phone().send({.method = "PUT", .target = "/hvn/file/phone/" + pathtoken::encode("notes/a.txt"),
                                          .body = small});
    EXPECT_EQ(mine.status, 200) << mine.body;
    EXPECT_EQ(phone().send({.target = "/hvn/file/phone/" + pathtoken::encode("notes/a.txt")}).body, small);
    EXPECT_EQ(put(randomBlob(1000)).status, 200);
    EXPECT_TRUE(spoolIsEmpty());
}

// The node's data moves to another folder with the node, its devices still paired: first to
// another file system (copied), with a kill while it copies, which leaves the node on its old
// folder as it was, then to the end; then within one file system (linked). The old folder goes
// once the node runs from the new one.
TEST_F(DiskFull, TheDataMovesWithTheNodeAndAKillMidwayLeavesTheOldFolderInUse)
{
    startNode();
    pair();
    std::vector<std::string> blobs;
    for (int i = 0; i < 40; ++i) {
        blobs.push_back(randomBlob(512 * 1024));
        ASSERT_EQ(put(blobs.back()).status, 200);
    }
    const auto everyBlobIsServed = [&] {
        for (const std::string &blob : blobs) {
            const HttpResult r = get(hashOf(blob));
            EXPECT_EQ(r.status, 200);
            EXPECT_TRUE(r.body == blob) << "blob " << hashOf(blob) << " not as uploaded";
        }
    };
    // The node's port after a move (the node starts anew there, on a free port).
    const auto followTo = [&](const QString &where) {
        const CtlResult status = runCtl(where, {"--json", "status"}, env);
        ASSERT_EQ(status.exitCode, 0) << status.err;
        node.port = ordered_json::parse(status.out)["port"].get<int>();
    };
    QTemporaryDir elsewhere;  // on the machine's disk, not on this test's tmpfs
    const QString target = elsewhere.path() + "/moved";
    const QString mark = target + "/.move-incomplete";

    // Cut short: the node is killed while it copies.
    QProcess mover;
    mover.setProcessEnvironment(env);
    mover.start(QStringLiteral(NOOKBOX_BINARY), {"ctl", "--storage", folder, "set-storage", target, "--move"});
    ASSERT_TRUE(mover.waitForStarted());
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!QFile::exists(mark) && std::chrono::steady_clock::now() < giveUp)
        QThread::usleep(200);
    ASSERT_TRUE(QFile::exists(mark)) << "the move did not begin";
    ::kill(pid_t(node.proc->processId()), SIGKILL);
    ASSERT_TRUE(node.proc->waitForFinished(10000));
    ASSERT_TRUE(mover.waitForFinished(10000));
    EXPECT_NE(mover.exitCode(), 0) << "ctl reported a move that did not finish";
    EXPECT_TRUE(QFile::exists(mark)) << "the kill came after the move had finished: the test proves nothing";

    // The node on its old folder, as it was.
    startNode();
    everyBlobIsServed();

    // The move again, to its end: the node runs from the new folder, the old one is gone.
    const CtlResult moved = runCtl(folder, {"set-storage", target, "--move"}, env);
    ASSERT_EQ(moved.exitCode, 0) << moved.err;
    followTo(target);
    EXPECT_FALSE(QFile::exists(mark));
    EXPECT_FALSE(QFileInfo::exists(folder + "/users")) << "the old folder's data stays behind";
    EXPECT_EQ(ordered_json::parse(runCtl(target, {"--json", "status"}, env).out)["storage_path"], target.toStdString());
    everyBlobIsServed();

    // Within one file system: linked, not copied.
    const QString next = elsewhere.path() + "/again";
    const CtlResult linked = runCtl(target, {"set-storage", next, "--move"}, env);
    ASSERT_EQ(linked.exitCode, 0) << linked.err;
    followTo(next);
    EXPECT_FALSE(QFileInfo::exists(target));
    everyBlobIsServed();

    // Refused, and nothing changes: a folder that holds something else, and the folder itself.
    QTemporaryDir busy;
    QFile other(busy.filePath("notes.txt"));
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.close();
    EXPECT_EQ(runCtl(next, {"set-storage", busy.path(), "--move"}, env).exitCode, 1);
    EXPECT_EQ(runCtl(next, {"set-storage", next, "--move"}, env).exitCode, 1);
    EXPECT_EQ(runCtl(next, {"set-storage", next + "/inner", "--move"}, env).exitCode, 1);
    everyBlobIsServed();

    folder = next;
    EXPECT_EQ(stopNode(), 0) << node.stderrText.constData();
}
