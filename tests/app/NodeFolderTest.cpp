// The storage folder's layout against what a real node makes in it: every entry the executable
// leaves there, running and stopped, in both key modes, is one NodeFolder names (so that a start
// that fails in a folder made for it can take its entries away again), of the kind it says.
#include "crypto/Crypto.h"
#include "storage/NodeFolder.h"
#include "transport/PathToken.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "support/HttpTestClient.h"
#include "support/NodeProcess.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <string>

using namespace nookbox;
using namespace nookbox::test;
using nlohmann::ordered_json;

namespace {

struct KeyMode {
    const char *name;
    bool insecure;
};

QProcessEnvironment environmentFor(const KeyMode &mode)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (mode.insecure) {
        env.insert("HVN_INSECURE_KEYS", "1");
        env.insert("HVN_ALLOW_INSECURE_KEY_STORAGE", "WE_ALLOW_KEYS_UNWRAPPED_OK");
    }
    return env;
}

NodeProcess start(const QString &folder, const QProcessEnvironment &env)
{
    return startNodeProcess({"--headless", "--storage", folder, "--port", "0", "--bind", "127.0.0.1"}, env);
}

int stop(NodeProcess &node)
{
    ::kill(static_cast<pid_t>(node.proc->processId()), SIGTERM);
    EXPECT_TRUE(node.proc->waitForFinished(30000));
    node.stderrText += node.proc->readAllStandardError();
    return node.proc->exitStatus() == QProcess::NormalExit ? node.proc->exitCode() : -1;
}

// Every entry directly in the folder is the node's, of the kind the layout gives it.
void expectOnlyNodeEntries(const QString &folder, const char *when)
{
    SCOPED_TRACE(when);
    const QFileInfoList found =
        QDir(folder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    ASSERT_FALSE(found.isEmpty());
    for (const QFileInfo &entry : found) {
        const auto kind = NodeFolder::entryKind(entry.fileName());
        if (!kind) {
            ADD_FAILURE() << "not a node entry: " << entry.fileName().toStdString();
            continue;
        }
        EXPECT_EQ(*kind, entry.isDir() ? NodeFolder::Kind::folder : NodeFolder::Kind::file)
            << entry.fileName().toStdString();
    }
}

}  // namespace

TEST(NodeFolder, NamesEveryEntryANodeMakesAndNoUserFile)
{
    for (const KeyMode &mode : {KeyMode{"secure keys", false}, KeyMode{"insecure keys", true}}) {
        SCOPED_TRACE(mode.name);
        QTemporaryDir tmp;
        const QString folder = tmp.filePath("store");
        const NodeFolder layout(folder);
        const QProcessEnvironment env = environmentFor(mode);
        const auto key = crypto::Ed25519KeyPair::generate();
        {
            NodeProcess node = start(folder, env);
            ASSERT_GT(node.port, 0) << node.stderrText.constData();
            const CtlResult code = runCtl(folder, {"--json", "pair-code"}, env);
            ASSERT_EQ(code.exitCode, 0) << code.err;
            const std::string body = ordered_json{{"code", ordered_json::parse(code.out)["code"]},
                                                  {"peer_pubkey", publicKeyText(key)},
                                                  {"node_id", "phone"}}
                                         .dump();
            const auto paired = exchangeOnce(node.port, "POST /hvn/pair HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
            ASSERT_TRUE(paired && paired->status == 200);
            const SigningClient phone(node.port, key, "phone");
            // Large enough to be spooled on its way in, and a shared file in a folder of its own.
            const std::string blob(300 * 1024, 'b');
            const std::string hash = crypto::Sha256::hex(QByteArray::fromStdString(blob));
            ASSERT_EQ(phone.send({.method = "PUT", .target = "/hvn/blob/phone/" + hash, .body = blob}).status, 200);
            ASSERT_EQ(phone.send({.method = "PUT", .target = "/hvn/file/phone/" + pathtoken::encode("notes/a.txt"),
                                  .body = "shared"})
                          .status,
                      200);
            EXPECT_TRUE(QFileInfo(layout.users()).isDir());
            EXPECT_TRUE(QFileInfo(layout.shared()).isDir());
            expectOnlyNodeEntries(folder, "first run");
            ASSERT_EQ(stop(node), 0) << node.stderrText.constData();
        }
        expectOnlyNodeEntries(folder, "after the first stop");
        EXPECT_TRUE(QFileInfo::exists(layout.cleanStopMark()));
        EXPECT_EQ(QFileInfo::exists(layout.insecureSeedFile()), mode.insecure);

        // A second run opens what the first left (in secure mode it keeps the copy it opened).
        NodeProcess again = start(folder, env);
        ASSERT_GT(again.port, 0) << again.stderrText.constData();
        EXPECT_EQ(QFileInfo::exists(layout.previousEncryptedDatabase()), !mode.insecure);
        expectOnlyNodeEntries(folder, "second run");
        ASSERT_EQ(stop(again), 0) << again.stderrText.constData();
        expectOnlyNodeEntries(folder, "after the second stop");
    }
}

TEST(NodeFolder, RefusesNamesTheNodeNeverMakes)
{
    // A user's files, and names next to the node's own that a careless match would take.
    for (const char *name : {"notes.txt", "meta.db.bak", "meta.db-journal", "meta.db.enc.old", "meta", ".tmp2",
                             "tmp", "Users", "users.old", "shared ", ".clean-stop~", "keys.json.orig", ""}) {
        EXPECT_FALSE(NodeFolder::isNodeEntry(QString::fromLatin1(name))) << '"' << name << '"';
    }
}
