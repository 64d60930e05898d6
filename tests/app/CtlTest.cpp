// `nookbox ctl` against a running headless node, both run as a user would run them, with the
// real Secret Service of the test session and a private runtime folder for the control socket.
#include "crypto/Crypto.h"
#include "services/ControlServer.h"
#include "storage/MetaDb.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <nlohmann/json.hpp>

#include "support/Await.h"
#include "support/EnvGuard.h"
#include "support/HttpTestClient.h"
#include "support/KeyStores.h"
#include "support/NodeProcess.h"
#include "support/TestExecutor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <thread>

using namespace nookbox;
using namespace nookbox::test;
using nlohmann::ordered_json;

namespace {

// Exit code, stdout and stderr are handed back unjudged, because many tests here expect exit code
// 1 or 2. For a command that has to succeed, ctlJson adds the checks.
CtlResult ctl(const QString &folder, const QStringList &args)
{
    return runCtl(folder, args);
}

// The JSON document a successful command printed.
ordered_json ctlJson(const QString &folder, const QStringList &args)
{
    const CtlResult r = ctl(folder, args);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and cannot
    // stand in a function that returns one.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The first line end must also be the last character, so the document fills exactly one line.
    // For {"ok":true} and its line end the size is 12 and the first '\n' is at 11.
    EXPECT_TRUE(!r.out.empty() && r.out.back() == '\n' && r.out.find('\n') == r.out.size() - 1) << r.out;
    // With exceptions switched off, bad output gives a discarded value instead of a throw, so the
    // caller's own comparisons fail and show it.
    return ordered_json::parse(r.out, nullptr, false);
}

// ordered_json keeps the keys in the order of the parsed text, so comparing this list checks the
// order in which ctl prints the fields as well as their names.
std::vector<std::string> keysOf(const ordered_json &object)
{
    std::vector<std::string> out;
    for (const auto &item : object.items())
        out.push_back(item.key());
    return out;
}

using Node = nookbox::test::NodeProcess;

// Port 0 lets the system choose a free port, so parallel runs do not collide; the tests take the
// real one from node.port and require it to be above 0. The loopback address is also why the
// pairing payload is expected to list no LAN address.
Node startNode(const QString &folder)
{
    return nookbox::test::startNodeProcess({"--headless", "--storage", folder, "--port", "0", "--bind", "127.0.0.1"});
}

// One raw request line (or bytes) on the control socket and the reply line.
std::string rawControl(const QString &socketPath, const QByteArray &bytes)
{
    // The bytes go out exactly as given: a caller that wants a complete request line must include
    // the '\n' itself. On a failed connection the returned words match no expected reply, so the
    // comparison prints the cause.
    QLocalSocket s;
    s.connectToServer(socketPath);
    if (!s.waitForConnected(5000))
        return "no connection";
    s.write(bytes);
    s.waitForBytesWritten(5000);
    QByteArray reply;
    QElapsedTimer t;
    t.start();
    while (!reply.contains('\n') && t.elapsed() < 10000) {
        // Gives up early only when nothing is buffered, a second brought nothing, and the socket
        // is no longer connected. A slow node that stays connected gets further turns until the 10
        // seconds are over, and a reply sent just before the node hangs up is still read.
        if (s.bytesAvailable() == 0 && !s.waitForReadyRead(1000) && s.state() != QLocalSocket::ConnectedState)
            break;
        reply += s.readAll();
    }
    return reply.toStdString();
}

// Gives each test its own runtime folder and a storage path that does not exist yet. The nodes are
// locals of the test bodies, so they are destroyed before these members, and thus before the
// temporary folders are removed.
class Ctl : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_runtime.isValid() && _tmp.isValid());
        // Must be set before the first node or ctl starts, as child processes inherit the
        // environment at their start. This process needs it too: socketPathFor is called here and
        // has to arrive at the same path as the node.
        _env.set("XDG_RUNTIME_DIR", _runtime.path().toUtf8().constData());
        // A relay address from the environment of whoever runs the tests must not reach the node;
        // the first test expects relay to be false with no relay_error. A test that wants a relay
        // sets its own address before it starts the node.
        _env.set("HVN_RELAY_URL", std::nullopt);
        folder = _tmp.path() + "/storage";
    }

    QTemporaryDir _runtime;
    QTemporaryDir _tmp;
    EnvGuard _env;
    QString folder;
};

}  // namespace

// One long run through a single node, where later steps rest on earlier ones: the code from
// pair-code pairs the device, its upload gives the usage figures, and the closing audit must list
// exactly what happened on the way.
TEST_F(Ctl, DrivesARunningNodeFromPairingToStop)
{
    Node node = startNode(folder);
    ASSERT_GT(node.port, 0) << node.stderrText.constData();

    // The node says it listens as soon as the port is bound; the LAN advertisement next to the
    // tests' own avahi-daemon follows within moments.
    ordered_json status = ctlJson(folder, {"status"});
    QElapsedTimer advertised;
    advertised.start();
    // Polls for at most 20 seconds and then simply goes on; if the advertisement never came, the
    // check of mdns below fails with the last status read.
    while (status.value("mdns", false) != true && advertised.elapsed() < 20000) {
        QThread::msleep(50);
        status = ctlJson(folder, {"status"});
    }
    EXPECT_EQ(keysOf(status),
              (std::vector<std::string>{"running", "storage_path", "free_bytes", "port", "fingerprint", "storage_pubkey",
                                        "mdns", "relay", "discovery", "mdns_error", "relay_error", "discovery_error"}));
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["storage_path"], folder.toStdString());
    EXPECT_GT(status["free_bytes"].get<std::int64_t>(), 0);
    EXPECT_EQ(status["port"], node.port);
    EXPECT_EQ(status["fingerprint"], node.fingerprint.toStdString());
    const std::string storagePubkey = status["storage_pubkey"].get<std::string>();
    // rfind with position 0 can match only at the very start, so a result of 0 means "starts
    // with". The same idiom is used for the other prefixes in these tests.
    EXPECT_EQ(storagePubkey.rfind("ed25519:", 0), 0u);
    EXPECT_EQ(status["mdns"], true);  // next to the tests' own avahi-daemon
    EXPECT_EQ(status["relay"], false);
    EXPECT_EQ(status["discovery"], false);
    EXPECT_TRUE(status["mdns_error"].is_null());
    EXPECT_TRUE(status["relay_error"].is_null());
    EXPECT_TRUE(status["discovery_error"].is_null());

    // pair-code --qr: the payload on stdout, a QR code of half blocks on stderr.
    const CtlResult qr = ctl(folder, {"pair-code", "--qr"});
    ASSERT_EQ(qr.exitCode, 0) << qr.err;
    // A full block fills both halves of a character cell and U+2580 only the upper one. Finding
    // both shows that one line of text carries two rows of the code.
    EXPECT_NE(qr.err.find("\u2588"), std::string::npos);
    EXPECT_NE(qr.err.find("\u2580"), std::string::npos);
    // This parse throws on anything but JSON, so it also proves that the drawing did not leak into
    // stdout.
    const ordered_json payload = ordered_json::parse(qr.out);
    EXPECT_EQ(keysOf(payload), (std::vector<std::string>{"v", "kind", "intent", "code", "storage_pubkey",
                                                          "fingerprint", "expires_at", "reach"}));
    EXPECT_EQ(keysOf(payload["reach"]), (std::vector<std::string>{"lan", "port", "mdns"}));
    EXPECT_EQ(payload["storage_pubkey"], storagePubkey);
    EXPECT_EQ(payload["fingerprint"], node.fingerprint.toStdString());
    EXPECT_EQ(payload["reach"]["port"], node.port);
    EXPECT_EQ(payload["reach"]["mdns"], true);
    // Bound to loopback: no address a device on the LAN could use.
    EXPECT_EQ(payload["reach"]["lan"], ordered_json::array());
    const std::string code = payload["code"].get<std::string>();
    // Six digits without a leading zero, that is 100000 to 999999. An ASSERT, because the pairing
    // below cannot work without a proper code.
    ASSERT_TRUE(QRegularExpression("^[1-9][0-9]{5}$").match(QString::fromStdString(code)).hasMatch()) << code;

    // A device pairs with that code and uploads a blob.
    const auto key = crypto::Ed25519KeyPair::generate();
    // The body is serialised first so that Content-Length can be taken from its real size. The
    // node_id chosen here is the name the device goes by from then on: the path segment of its
    // blobs, the user_uuid in peers and audit, and the argument of set-quota and revoke.
    const std::string pairBody =
        ordered_json{{"code", code}, {"peer_pubkey", publicKeyText(key)}, {"node_id", "phone-1"}, {"name", "My phone"}}
            .dump();
    const auto paired = exchangeOnce(node.port, "POST /hvn/pair HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                                "Content-Length: " + std::to_string(pairBody.size()) + "\r\n\r\n" + pairBody);
    ASSERT_TRUE(paired.has_value());
    EXPECT_EQ(paired->status, 200);
    // The raw string ends just after the opening quote of the value, so the pieces join to
    // {"storage_pubkey":"ed25519:..."}. An exact comparison, so an additional field in the answer
    // would fail it.
    EXPECT_EQ(paired->body, R"({"storage_pubkey":")" + storagePubkey + "\"}");
    // Signs with the key whose public half was just paired. The same client is used again after
    // the revocation, where its unchanged signature must no longer be accepted.
    const SigningClient phone(node.port, key, "phone-1");
    const std::string blob = "encrypted bytes of a photo";
    const std::string hash = crypto::Sha256::hex(QByteArray::fromStdString(blob));
    ASSERT_EQ(phone.send({.method = "PUT", .target = "/hvn/blob/phone-1/" + hash, .body = blob}).status, 200);

    ordered_json peers = ctlJson(folder, {"peers"});
    // Exactly one device, and an ASSERT because peers[0] is read right after it.
    ASSERT_TRUE(peers.is_array() && peers.size() == 1) << peers.dump();
    EXPECT_EQ(keysOf(peers[0]), (std::vector<std::string>{"user_uuid", "name", "pubkey", "added_at", "quota_bytes",
                                                            "used_bytes", "used_files", "last_access", "last_seen"}));
    EXPECT_EQ(peers[0]["user_uuid"], "phone-1");
    EXPECT_EQ(peers[0]["name"], "My phone");
    EXPECT_EQ(peers[0]["pubkey"], publicKeyText(key));
    EXPECT_TRUE(peers[0]["added_at"].is_number_integer());
    EXPECT_EQ(peers[0]["quota_bytes"], 0);
    // The blob has 26 bytes, so used_bytes must be 26: the content alone counts, without any
    // overhead of storing it.
    EXPECT_EQ(peers[0]["used_bytes"], blob.size());
    EXPECT_EQ(peers[0]["used_files"], 1);
    EXPECT_TRUE(peers[0]["last_access"].is_number_integer());
    // The signed upload was heard: the device was seen, no earlier than it paired.
    ASSERT_TRUE(peers[0]["last_seen"].is_number_integer()) << peers.dump();
    // Equal values are allowed, since pairing and upload can fall into the same tick of the clock.
    EXPECT_GE(peers[0]["last_seen"].get<std::int64_t>(), peers[0]["added_at"].get<std::int64_t>());

    EXPECT_EQ(ctlJson(folder, {"set-quota", "phone-1", "1000"}).dump(), R"({"ok":true})");
    // Asks again with a separate command, so the new quota is seen to be kept by the node and not
    // merely acknowledged.
    EXPECT_EQ(ctlJson(folder, {"peers"})[0]["quota_bytes"], 1000);
    const CtlResult unknown = ctl(folder, {"set-quota", "nobody", "5"});
    // A refusal by the node is exit code 1, while 2 is kept for wrong usage. Nothing goes to
    // stdout, so a script reading the pipe never takes an error for a document.
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_EQ(unknown.out, "");
    EXPECT_NE(unknown.err.find("unknown device"), std::string::npos) << unknown.err;

    // Malformed and oversized requests on the socket get an error reply; the node carries on.
    const QString socket = ControlServer::socketPathFor(folder, false);
    EXPECT_TRUE(socket.startsWith(_runtime.path() + "/nookbox/"));
    EXPECT_EQ(rawControl(socket, "not json\n"), "{\"ok\":false,\"error\":\"malformed request\"}\n");
    // Valid JSON that is not an object gets the same answer as text that is no JSON at all.
    EXPECT_EQ(rawControl(socket, "[1,2]\n"), "{\"ok\":false,\"error\":\"malformed request\"}\n");
    EXPECT_EQ(rawControl(socket, "{\"command\":\"format-disk\"}\n"),
              "{\"ok\":false,\"error\":\"unknown command: format-disk\"}\n");
    // These 70000 bytes contain no line end, so the node has to answer while the request is still
    // incomplete. If it waited for the end of the line, rawControl would return an empty reply
    // after its time is up.
    EXPECT_EQ(rawControl(socket, QByteArray(70000, 'x')), "{\"ok\":false,\"error\":\"request too large\"}\n");

    const QString userFolder = folder + "/users/phone-1";
    // Makes sure the folder is there beforehand; otherwise its absence after the wipe would prove
    // nothing.
    EXPECT_TRUE(QDir(userFolder).exists());
    // A mistyped id is an error and writes nothing.
    const CtlResult mistyped = ctl(folder, {"revoke", "phone-2", "--wipe"});
    EXPECT_EQ(mistyped.exitCode, 1);
    EXPECT_EQ(mistyped.err, "nookbox: unknown device: phone-2\n");
    // The shared files stay, and the answer says so.
    EXPECT_EQ(ctlJson(folder, {"revoke", "phone-1", "--wipe"}).dump(),
              R"({"ok":true,"removed_blobs":1,"kept_shared_files":0})");
    EXPECT_FALSE(QDir(userFolder).exists());
    EXPECT_EQ(ctlJson(folder, {"peers"}).dump(), "[]");
    // The key and the signature are as good as before; only the pairing is gone, and that alone
    // must turn the answer into 401.
    EXPECT_EQ(phone.send({.target = "/hvn/stat/phone-1/" + hash}).status, 401);

    const ordered_json audit = ctlJson(folder, {"audit"});
    // The newest entry comes first: REVOKE, PUT, PAIR. The count of three also shows that
    // set-quota, the mistyped revoke and the request refused with 401 left no entry.
    ASSERT_TRUE(audit.is_array() && audit.size() == 3) << audit.dump();
    for (const auto &entry : audit)
        EXPECT_EQ(keysOf(entry),
                  (std::vector<std::string>{"ts", "op", "user_uuid", "hash", "size", "result", "detail", "count", "id"}));
    // Time and id differ from run to run and are taken out; the rest is compared as exact text,
    // which includes the order of the fields and the null hash of entries without a blob.
    const auto row = [&](int i) {
        ordered_json e = audit[i];
        e.erase("ts");
        e.erase("id");
        return e.dump();
    };
    EXPECT_EQ(row(0), R"({"op":"REVOKE","user_uuid":"phone-1","hash":null,"size":0,"result":"ok","detail":"ui+wipe","count":1})");
    EXPECT_EQ(row(1), R"({"op":"PUT","user_uuid":"phone-1","hash":")" + hash + R"(","size":)"
                          + std::to_string(blob.size()) + R"(,"result":"ok","detail":"","count":1})");
    EXPECT_EQ(row(2), R"({"op":"PAIR","user_uuid":"phone-1","hash":null,"size":0,"result":"ok","detail":"My phone","count":1})");
    // Filters and pages: by operation, by device, a limit, and the page before an id.
    const auto ops = [&](const QStringList &args) {
        std::vector<std::string> out;
        for (const auto &e : ctlJson(folder, args))
            out.push_back(e["op"].get<std::string>());
        return out;
    };
    const std::string putId = std::to_string(audit[1]["id"].get<std::int64_t>());
    // Ids fall from the top of the list down, which is what makes an id usable as a page mark:
    // before the PUT's id only the older PAIR is left, without the PUT itself.
    EXPECT_GT(audit[0]["id"], audit[1]["id"]);
    EXPECT_EQ(ops({"audit", "--op", "pair"}), std::vector<std::string>{"PAIR"});
    EXPECT_EQ(ops({"audit", "--device", "phone-1", "--limit", "2"}), (std::vector<std::string>{"REVOKE", "PUT"}));
    EXPECT_EQ(ops({"audit", "--device", "phone-2"}), std::vector<std::string>{});
    EXPECT_EQ(ops({"audit", "--before", QString::fromStdString(putId)}), std::vector<std::string>{"PAIR"});
    // An operation that does not exist and a limit of zero are usage errors, unlike a filter that
    // matches nothing, which succeeds with an empty list.
    EXPECT_EQ(ctl(folder, {"audit", "--op", "COPY"}).exitCode, 2);
    EXPECT_EQ(ctl(folder, {"audit", "--limit", "0"}).exitCode, 2);

    EXPECT_EQ(ctlJson(folder, {"stop"}).dump(), R"({"ok":true})");
    // The answer to stop may arrive before the process has ended. The files are looked at only
    // after the exit, when the encrypted database must be there and the plain one must not.
    ASSERT_TRUE(node.proc->waitForFinished(30000));
    EXPECT_EQ(node.proc->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(node.proc->exitCode(), 0) << node.proc->readAllStandardError().constData();
    EXPECT_TRUE(QFile::exists(folder + "/meta.db.enc"));
    EXPECT_FALSE(QFile::exists(folder + "/meta.db"));

    const CtlResult gone = ctl(folder, {"status"});
    EXPECT_EQ(gone.exitCode, 1);
    EXPECT_EQ(gone.err, "nookbox: no node is running for " + folder.toStdString() + "\n");
}

TEST_F(Ctl, RevokeWithoutWipeKeepsDataAndAStaleSocketIsReplaced)
{
    Node first = startNode(folder);
    ASSERT_GT(first.port, 0) << first.stderrText.constData();
    const ordered_json payload = ordered_json::parse(ctl(folder, {"pair-code"}).out);
    const auto key = crypto::Ed25519KeyPair::generate();
    // No name is given this time, and the pairing must succeed all the same.
    const std::string body =
        ordered_json{{"code", payload["code"]}, {"peer_pubkey", publicKeyText(key)}, {"node_id", "tablet"}}.dump();
    const auto paired = exchangeOnce(first.port, "POST /hvn/pair HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(paired && paired->status == 200);
    const SigningClient tablet(first.port, key, "tablet");
    const std::string blob = "tablet bytes";
    const std::string hash = crypto::Sha256::hex(QByteArray::fromStdString(blob));
    ASSERT_EQ(tablet.send({.method = "PUT", .target = "/hvn/blob/tablet/" + hash, .body = blob}).status, 200);

    // Without --wipe the answer carries no counts of removed or kept files, and the detail in the
    // audit is "ui" where the wiping form writes "ui+wipe".
    EXPECT_EQ(ctlJson(folder, {"revoke", "tablet"}).dump(), R"({"ok":true})");
    EXPECT_TRUE(QDir(folder + "/users/tablet").exists());
    const ordered_json audit = ctlJson(folder, {"audit"});
    EXPECT_EQ(audit[0]["op"], "REVOKE");
    EXPECT_EQ(audit[0]["detail"], "ui");

    // A node that dies leaves its socket file behind; the next node takes the name over.
    const QString socket = ControlServer::socketPathFor(folder, false);
    ::kill(static_cast<pid_t>(first.proc->processId()), SIGKILL);
    ASSERT_TRUE(first.proc->waitForFinished(30000));
    // SIGKILL cannot be caught, so the node had no chance to remove its socket. This is the
    // precondition of the rest: without the leftover file the second node would have nothing to
    // replace.
    EXPECT_TRUE(QFile::exists(socket));
    Node second = startNode(folder);
    ASSERT_GT(second.port, 0) << second.stderrText.constData();
    // The port shows who answers: the second node's port means that the old socket name now leads
    // to the new process.
    EXPECT_EQ(ctlJson(folder, {"status"})["port"], second.port);
    EXPECT_EQ(ctlJson(folder, {"stop"}).dump(), R"({"ok":true})");
    ASSERT_TRUE(second.proc->waitForFinished(30000));
    EXPECT_EQ(second.proc->exitCode(), 0);
}

// A node killed (SIGKILL) while `revoke ID --wipe` runs, at a few moments: after a restart,
// wiping again finishes the job, and the revocation is audited exactly once.
TEST_F(Ctl, AWipeCutShortByAKillCanBeFinished)
{
    // The moments are recognised from outside, by what is left on disk, so the node needs no hook
    // for the test.
    enum class KillWhen { atOnce, removalBegun, folderGone };
    const struct {
        const char *name;
        KillWhen when;
    } cases[] = {
        {"as the command starts", KillWhen::atOnce},
        {"while the files go", KillWhen::removalBegun},
        {"once the folder is gone", KillWhen::folderGone},
    };
    // Enough files that the removal can be caught halfway. With too few, the second case could
    // find the folder already gone and would test the same as the third.
    constexpr int kFiles = 10000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a storage folder of its own, ending in -0, -1 or -2, so that the
        // leftovers of one kill and its audit entries do not count in the next.
        const QString storage = folder + "-" + QString::number(int(c.when));
        Node first = startNode(storage);
        ASSERT_GT(first.port, 0) << first.stderrText.constData();
        const ordered_json payload = ordered_json::parse(ctl(storage, {"pair-code"}).out);
        const auto key = crypto::Ed25519KeyPair::generate();
        const std::string body =
            ordered_json{{"code", payload["code"]}, {"peer_pubkey", publicKeyText(key)}, {"node_id", "tablet"}}.dump();
        const auto paired = exchangeOnce(first.port, "POST /hvn/pair HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        ASSERT_TRUE(paired && paired->status == 200);
        const std::string blob = "tablet bytes";
        const std::string hash = crypto::Sha256::hex(QByteArray::fromStdString(blob));
        ASSERT_EQ(SigningClient(first.port, key, "tablet")
                      .send({.method = "PUT", .target = "/hvn/blob/tablet/" + hash, .body = blob})
                      .status,
                  200);
        // Many more files in the device's folder, so that their removal takes a while.
        const QString filler = storage + "/users/tablet/blobs/00/00";
        ASSERT_TRUE(QDir().mkpath(filler));
        // The files are empty and put straight into the folder, since 10000 signed uploads would
        // take far longer. The node learns of them only by walking the folder.
        for (int i = 0; i < kFiles; ++i) {
            QFile f(filler + "/" + QString::number(i));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }

        // ctl blocks until it has an answer, so it runs on a second thread while this one watches
        // the folder and kills the node. Its result is dropped: whether it succeeds depends on how
        // far the node got.
        std::thread wipe([&] { ctl(storage, {"revoke", "tablet", "--wipe"}); });
        QElapsedTimer waited;
        waited.start();
        const auto reached = [&] {
            switch (c.when) {
            case KillWhen::atOnce:
                return true;
            case KillWhen::removalBegun:
                // True as soon as the first of the 10000 files is missing, and still true if the
                // folder has gone by the time of the look.
                return QDir(filler).entryList(QDir::Files).size() < kFiles;
            case KillWhen::folderGone:
                return !QDir(storage + "/users/tablet").exists();
            }
            return true;
        };
        // Looks every millisecond, as the middle state is short. For atOnce the loop never sleeps,
        // so the kill may come even before the command has reached the node. After 20 seconds the
        // node is killed whatever the state.
        while (!reached() && waited.elapsed() < 20000)
            QThread::msleep(1);
        ::kill(static_cast<pid_t>(first.proc->processId()), SIGKILL);
        ASSERT_TRUE(first.proc->waitForFinished(30000));
        wipe.join();

        Node second = startNode(storage);
        ASSERT_GT(second.port, 0) << second.stderrText.constData();
        // Noted after the restart and before the second wipe, because the answer decides what that
        // wipe has to return.
        const bool left = QDir(storage + "/users/tablet").exists();
        const CtlResult again = ctl(storage, {"revoke", "tablet", "--wipe"});
        // If the folder is still there, the second command must finish the job and succeed. If it
        // is gone, the device may be unknown by now, so either exit code is accepted; the checks
        // that follow hold in both cases.
        if (left) {
            EXPECT_EQ(again.exitCode, 0) << again.err;
        }
        EXPECT_FALSE(QDir(storage + "/users/tablet").exists());
        EXPECT_EQ(ctlJson(storage, {"peers"}).dump(), "[]");
        const ordered_json audit = ctlJson(storage, {"audit"});
        // Neither lost by the kill nor written a second time by the repeated command: exactly one
        // REVOKE for this device, whichever of the two runs recorded it.
        EXPECT_EQ(std::count_if(audit.begin(), audit.end(),
                                [](const ordered_json &row) { return row["op"] == "REVOKE" && row["user_uuid"] == "tablet"; }),
                  1);
        EXPECT_EQ(ctlJson(storage, {"stop"}).dump(), R"({"ok":true})");
        ASSERT_TRUE(second.proc->waitForFinished(30000));
    }
}

// No node is started here, so each of these must be refused from its arguments alone: a
// well-formed command would end with 1 for want of a node.
TEST_F(Ctl, UsageErrorsExitWithTwo)
{
    // Covers no command, an unknown one, too few and too many arguments, a flag that belongs to
    // another command, and bad numbers: negative, with a unit, and one of 20 nines, which is
    // beyond 64 bits.
    const QStringList cases[] = {
        {},
        {"frobnicate"},
        {"revoke"},
        {"revoke", "a", "b"},
        {"set-quota", "phone-1"},
        {"set-quota", "phone-1", "-1"},
        {"set-quota", "phone-1", "12kb"},
        {"set-quota", "phone-1", "99999999999999999999"},
        {"status", "extra"},
        {"peers", "--qr"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const CtlResult r = ctl(folder, args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        // One line of reason and a pointer to the help, not the whole usage.
        EXPECT_NE(r.err.find("Try 'nookbox ctl"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    }
    // Started without the ctl helper, which takes a folder on every call: here --storage is the
    // last word and its value is missing.
    QProcess p;
    p.start(QStringLiteral(NOOKBOX_BINARY), {"ctl", "--storage"});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 2);
}

// The overview and each command's help come from the one table of commands: every command has
// its line (the summaries in one column, longer names on a line of their own) and its own help.
TEST_F(Ctl, EveryCommandHasItsLineInTheOverviewAndItsHelp)
{
    const CtlResult overview = ctl(folder, {"--help"});
    ASSERT_EQ(overview.exitCode, 0) << overview.err;
    const std::size_t from = overview.out.find("\ncommands:\n");
    // The list ends at the first blank line after its heading; both positions are needed for the
    // cut below, hence the ASSERT on them.
    const std::size_t to = overview.out.find("\n\n", from + 1);
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << overview.out;
    // The heading with its two line ends is 11 characters long. With from at 100 and to at 500 the
    // cut starts at 111 and takes 390 characters, up to and including the line end at 500.
    const QStringList lines = QString::fromStdString(overview.out.substr(from + 11, to - from - 10)).split('\n', Qt::SkipEmptyParts);
    // Counted from 0: a summary starts at index 31, with at least one space at index 30. A change
    // of the layout in the help text has to be followed here.
    constexpr int kSummaryColumn = 31;
    QStringList listed;
    for (const QString &line : lines) {
        SCOPED_TRACE(line.toStdString());
        ASSERT_TRUE(line.startsWith(QStringLiteral("  ")));
        if (line.startsWith(QString(kSummaryColumn, ' '))) {
            EXPECT_NE(line.at(kSummaryColumn), ' ');  // a summary's next line, in the column
            continue;
        }
        // Drops the indent of two spaces and keeps the first word, so a line beginning with "
        // set-quota " adds set-quota.
        listed << line.mid(2).section(' ', 0, 0);
        // The name and its arguments, then the summary in its column; a longer one alone.
        const bool inColumn =
            line.size() > kSummaryColumn && line.at(kSummaryColumn - 1) == ' ' && line.at(kSummaryColumn) != ' ';
        // Two spaces in a row after the indent would mean that a summary follows on the same line,
        // so a long line must have none.
        const bool aloneLong = line.size() > kSummaryColumn && !line.mid(2).contains(QStringLiteral("  "));
        EXPECT_TRUE(inColumn || aloneLong);
    }
    QStringList names;
    for (const ControlCommand &c : ControlCommands::all()) {
        // Built from pointer and length, so the name need not end in a null character.
        const QString name = QString::fromUtf8(c.name.data(), qsizetype(c.name.size()));
        names << name;
        const CtlResult help = ctl(folder, {name, "--help"});
        EXPECT_EQ(help.exitCode, 0) << name.toStdString();
        EXPECT_EQ(help.out.rfind("usage: nookbox ctl [--storage DIR] [--json] " + c.synopsis() + "\n\n", 0), 0u)
            << help.out;
        // The help must close the output, followed by one line end: for a help of 40 characters
        // the last 41 are compared.
        EXPECT_EQ(help.out.substr(help.out.size() - c.help.size() - 1), std::string(c.help) + "\n");
    }
    // Compares whole lists, so a missing, doubled or additional command fails, and so does a
    // different order from that of the table.
    EXPECT_EQ(listed, names);
}

namespace {
// ctl run in a pseudo-terminal (util-linux script), as a person runs it; its output with the
// terminal's line ends taken out.
std::string ctlInTerminal(const QString &folder, const QString &args)
{
    QProcess p;
    // The command is one string for a shell: the folder is quoted, and args is inserted as it is,
    // so "--json status" becomes two words. The option -e passes on ctl's exit code, without which
    // the check below would see only that of script.
    p.start(QStringLiteral("script"), {"-q", "-e", "-c",
                                       QStringLiteral("%1 ctl --storage '%2' %3").arg(NOOKBOX_BINARY, folder, args),
                                       "/dev/null"});
    EXPECT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0);
    // A terminal turns each '\n' written to it into "\r\n"; undoing that lets the tests compare
    // with plain line ends.
    return p.readAllStandardOutput().replace("\r\n", "\n").toStdString();
}
}  // namespace

TEST_F(Ctl, ReadableTextAtATerminalAndTheExactJsonInAPipe)
{
    Node node = startNode(folder);
    ASSERT_GT(node.port, 0) << node.stderrText.constData();
    const ordered_json payload = ctlJson(folder, {"pair-code"});
    const auto key = crypto::Ed25519KeyPair::generate();
    const std::string body = ordered_json{
        {"code", payload["code"]}, {"peer_pubkey", publicKeyText(key)}, {"node_id", "tablet"}, {"name", "Tablet"}}.dump();
    ASSERT_EQ(exchangeOnce(node.port, "POST /hvn/pair HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: "
                                          + std::to_string(body.size()) + "\r\n\r\n" + body)
                  ->status,
              200);
    // 1536 bytes are one and a half times 1024, so the text must say 1.5 KB while the JSON keeps
    // the exact number.
    const std::string blob(1536, 'b');
    const std::string hash = crypto::Sha256::hex(QByteArray::fromStdString(blob));
    ASSERT_EQ(SigningClient(node.port, key, "tablet").send({.method = "PUT", .target = "/hvn/blob/tablet/" + hash, .body = blob}).status,
              200);

    const std::string status = ctlInTerminal(folder, "status");
    EXPECT_NE(status.find("serving the API on port " + std::to_string(node.port)), std::string::npos) << status;
    EXPECT_NE(status.find("Fingerprint"), std::string::npos) << status;
    const std::string peers = ctlInTerminal(folder, "peers");
    EXPECT_EQ(peers.rfind("DEVICE", 0), 0u) << peers;
    EXPECT_NE(peers.find("tablet"), std::string::npos) << peers;
    EXPECT_NE(peers.find("1.5 KB"), std::string::npos) << peers;
    const std::string code = ctlInTerminal(folder, "pair-code");
    // The code lasts five minutes and the clock is already running when the text is made. "4 min
    // 5" matches 4 min 50 s to 59 s, and the second form covers the case where no full second has
    // passed.
    EXPECT_TRUE(code.find("valid for 4 min 5") != std::string::npos || code.find("valid for 5 min 0 s") != std::string::npos)
        << code;
    const std::string audit = ctlInTerminal(folder, "audit");
    // The table shortens a hash to its first 12 digits and an ellipsis.
    EXPECT_NE(audit.find(hash.substr(0, 12) + "\u2026"), std::string::npos) << audit;
    // --json at a terminal, and any output that is not a terminal: the JSON documents.
    EXPECT_TRUE(ordered_json::parse(ctlInTerminal(folder, "--json status"), nullptr, false).is_object());
    EXPECT_EQ(ctlJson(folder, {"usage", "tablet"}).dump(), R"({"bytes":1536,"files":1})");
    EXPECT_EQ(ctlInTerminal(folder, "usage tablet"), "1.5 KB in 1 blob\n");
    EXPECT_EQ(ctlJson(folder, {"stop"}).dump(), R"({"ok":true})");
}

// Each reach channel has its line in the status text, saying what the JSON says: with a relay and
// a registry that are set up but do not answer, the reason of each failure follows "not ...".
TEST_F(Ctl, StatusTextShowsEachReachChannelAsTheJsonHasIt)
{
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    // The port is read while the probe still listens, as a closed server reports 0. Once it is
    // closed nothing answers there, so relay and registry fail quickly with a connection error.
    const std::string unused = "https://127.0.0.1:" + std::to_string(probe.serverPort());
    probe.close();
    // These must be set before the node starts, since it gets its copy of the environment then.
    // This one replaces the empty relay setting made in SetUp.
    _env.set("HVN_RELAY_URL", unused.c_str());
    _env.set("HVN_DISCOVERY_URL", unused.c_str());
    _env.set("HVN_STORAGE_NODE_ID", "node-1");
    _env.set("HVN_DISCOVERY_NODE_TOKEN", "token-1");
    Node node = startNode(folder);
    ASSERT_GT(node.port, 0) << node.stderrText.constData();
    // The channels come up (or fail) after the node listens.
    const auto settled = [](const ordered_json &s) {
        // Waits for the failures as well as for the success: a reason that is still null means
        // that the attempt has not ended, and the text would then have nothing to show in its
        // brackets.
        return s.value("mdns", false) && s["relay_error"].is_string() && s["discovery_error"].is_string();
    };
    ordered_json status = ctlJson(folder, {"status"});
    QElapsedTimer waited;
    waited.start();
    while (!settled(status) && waited.elapsed() < 20000) {
        QThread::msleep(100);
        status = ctlJson(folder, {"status"});
    }
    ASSERT_EQ(status["mdns"], true) << status.dump();  // next to the tests' own avahi-daemon
    ASSERT_TRUE(status["relay_error"].is_string() && status["discovery_error"].is_string()) << status.dump();

    const std::string text = ctlInTerminal(folder, "status");
    // MultilineOption lets ^ and $ match at each line of the text, so every pattern must cover a
    // whole line. The relay's reason is matched only by shape, while the registry's is compared
    // word for word below.
    for (const char *line : {R"(^LAN \(DNS-SD\) +advertised$)", R"(^Relay +not connected \(.+\)$)",
                             R"(^Discovery +not registered \(.+\)$)"})
        EXPECT_TRUE(QRegularExpression(line, QRegularExpression::MultilineOption).match(QString::fromStdString(text)).hasMatch())
            << line << " in\n" << text;
    // The registry's failure is final until the next start: its reason is the one in the JSON.
    EXPECT_NE(text.find("not registered (" + status["discovery_error"].get<std::string>() + ")"), std::string::npos) << text;
    EXPECT_EQ(ctlJson(folder, {"stop"}).dump(), R"({"ok":true})");
}

namespace {

// A byte sequence a terminal acts on: a C0 control other than the line end, DEL, a C1 control
// (U+0080..U+009F) or a bidirectional control. Empty when there is none.
std::string firstControlIn(const std::string &text)
{
    static const char *const kBidi[] = {"\xd8\x9c", "\xe2\x80\x8e", "\xe2\x80\x8f", "\xe2\x80\xaa", "\xe2\x80\xab",
                                        "\xe2\x80\xac", "\xe2\x80\xad", "\xe2\x80\xae", "\xe2\x81\xa6", "\xe2\x81\xa7",
                                        "\xe2\x81\xa8", "\xe2\x81\xa9"};
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because a plain char may be signed: the bytes of multi-byte characters would
        // then be negative and count as below 0x20.
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b < 0x20 && b != '\n') || b == 0x7f)
            return "byte " + std::to_string(b) + " at " + std::to_string(i);
        // In UTF-8 these controls are the byte c2 followed by 80 to 9f. The bound on i keeps a c2
        // at the very end from reading past the text, and c2 a0 or above is an ordinary character.
        if (b == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80
            && static_cast<unsigned char>(text[i + 1]) <= 0x9f)
            return "C1 control at " + std::to_string(i);
        for (const char *bidi : kBidi)
            if (text.compare(i, std::strlen(bidi), bidi) == 0)
                return "bidirectional control at " + std::to_string(i);
    }
    return {};
}

}  // namespace

// A database of an older version may hold device names (and history details) with controls in
// them: ctl shows them escaped at a terminal, and its JSON carries them escaped too (the same
// document once parsed).
TEST_F(Ctl, ControlsInStoredNamesAreShownEscaped)
{
    // This first run only creates the storage and its encrypted database. It must have ended
    // before the test opens that database itself.
    Node first = startNode(folder);
    ASSERT_GT(first.port, 0) << first.stderrText.constData();
    ASSERT_EQ(ctl(folder, {"stop"}).exitCode, 0);
    ASSERT_TRUE(first.proc->waitForFinished(30000));

    // The literal is split after \x9b because a hex escape takes every hex digit that follows, and
    // would swallow the 2.
    const std::string name = "\x1b[31mred\x07 \xc2\x9b" "2J \xe2\x80\xae" "gpj.exe\nline\x7f\xc2\x85";
    const std::string shown = "\\u001b[31mred\\u0007 \\u009b2J \\u202egpj.exe\\u000aline\\u007f\\u0085";
    {
        // Loads the key from the session's key store, the one the node uses, so the database opens
        // here. The rows are written directly, past the pairing request, and the close is awaited
        // so that the next node finds them on disk.
        SecureKeyStore keyStore = test::sessionKeyStore();
        auto key = test::await(keyStore.loadOrCreateMetaDbKey());
        ASSERT_TRUE(key.has_value());
        auto db = test::await(MetaDb::open(folder, key, test::executor()));
        db->upsertPeer(Peer{"old-phone", publicKeyText(crypto::Ed25519KeyPair::generate()), name, 1700000000, 0, false});
        db->appendAudit(AuditOp::pair, AuditResult::ok, std::string("old-phone"), 1700000000, name);
        test::await(db->close());
    }
    Node node = startNode(folder);
    ASSERT_GT(node.port, 0) << node.stderrText.constData();

    for (const QString command : {"peers", "audit"}) {
        SCOPED_TRACE(command.toStdString());
        const std::string text = ctlInTerminal(folder, command);
        EXPECT_EQ(firstControlIn(text), "") << text;
        EXPECT_NE(text.find(shown), std::string::npos) << text;

        const CtlResult piped = ctl(folder, {command});
        ASSERT_EQ(piped.exitCode, 0) << piped.err;
        EXPECT_EQ(firstControlIn(piped.out.substr(0, piped.out.size() - 1)), "") << piped.out;
        const ordered_json doc = ordered_json::parse(piped.out, nullptr, false);
        ASSERT_TRUE(doc.is_array() && !doc.empty()) << piped.out;
        const char *field = command == "peers" ? "name" : "detail";
        // Parsing undoes the escapes, so the row must hold the name byte for byte as it was
        // stored: the escaping protects the display and loses nothing.
        EXPECT_TRUE(std::any_of(doc.begin(), doc.end(), [&](const ordered_json &row) { return row[field] == name; }))
            << piped.out;
    }
    EXPECT_EQ(ctl(folder, {"stop"}).exitCode, 0);
    EXPECT_TRUE(node.proc->waitForFinished(30000));
}
