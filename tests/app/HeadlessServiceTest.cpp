// The headless node and `ctl` with a fresh home folder, as a new user meets them: the first run
// sets itself up and saves that, the port and folder move at run time, listening is switched.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include "crypto/Crypto.h"

#include "support/HttpTestClient.h"
#include "support/NodeProcess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace nookbox;
using namespace nookbox::test;
using nlohmann::ordered_json;

namespace {

bool canConnect(int port)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    return s.waitForConnected(2000);
}

int unusedPort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

class HeadlessService : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid() && runtime.isValid());
        env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "HVN_RELAY_URL"})
            env.remove(name);
    }

    // The node with the saved settings (no --storage, no --port), on loopback.
    NodeProcess start() { return startNodeProcess({"--headless", "--bind", "127.0.0.1"}, env); }

    ordered_json ctlJson(const QStringList &args, const QString &folder = {})
    {
        const CtlResult r = folder.isEmpty() ? ctlSaved(args) : runCtl(folder, args, env);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return ordered_json::parse(r.out, nullptr, false);
    }
    // ctl without --storage: the saved folder.
    CtlResult ctlSaved(const QStringList &args)
    {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(NOOKBOX_BINARY), QStringList{"ctl"} + args);
        EXPECT_TRUE(p.waitForFinished(60000));
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput().toStdString(),
                p.readAllStandardError().toStdString()};
    }
    int stop(NodeProcess &n)
    {
        EXPECT_EQ(ctlJson({"stop"}).dump(), R"({"ok":true})");
        EXPECT_TRUE(n.proc->waitForFinished(30000));
        return n.proc->exitStatus() == QProcess::NormalExit ? n.proc->exitCode() : -1;
    }
    QString savedValue(const char *key) const
    {
        return QSettings(home.path() + "/.config/nookbox/nookbox.conf", QSettings::IniFormat).value(key).toString();
    }

    QTemporaryDir home;
    QTemporaryDir runtime;
    QProcessEnvironment env;
};

}  // namespace

TEST_F(HeadlessService, FirstRunSetsItselfUpAndMovesWithCtl)
{
    const QString defaultFolder = home.path() + "/.local/share/nookbox/data";

    // First run: the default folder and port 7345, saved.
    NodeProcess first = start();
    ASSERT_EQ(first.port, 7345) << first.stderrText.constData();
    EXPECT_TRUE(QDir(defaultFolder).exists());
    EXPECT_EQ(savedValue("allowed_root"), defaultFolder);
    EXPECT_EQ(savedValue("port"), "7345");
    EXPECT_EQ(savedValue("onboarded"), "true");
    EXPECT_EQ(ctlJson({"usage"}).dump(), R"({"bytes":0,"files":0})");
    const CtlResult unknownDevice = ctlSaved({"usage", "nobody"});
    EXPECT_EQ(unknownDevice.exitCode, 1);
    EXPECT_EQ(unknownDevice.err, "nookbox: unknown device: nobody\n");

    // Listening off and on: the process and the control socket stay up meanwhile.
    EXPECT_EQ(ctlJson({"listen", "off"}).dump(), R"({"ok":true,"running":false})");
    EXPECT_FALSE(canConnect(7345));
    EXPECT_EQ(ctlJson({"status"})["running"], false);
    const CtlResult noCode = ctlSaved({"pair-code"});
    EXPECT_EQ(noCode.exitCode, 1);
    EXPECT_EQ(noCode.err, "nookbox: the server is not running; start it with `nookbox ctl listen on`\n");
    EXPECT_EQ(ctlJson({"listen", "on"}).dump(), R"({"ok":true,"running":true})");
    EXPECT_TRUE(canConnect(7345));

    // A port change: refused out of range (the range named) or when not a number, else saved,
    // and the API moves.
    for (const char *bad : {"1023", "65536"}) {
        const CtlResult r = ctlSaved({"set-port", bad});
        EXPECT_EQ(r.exitCode, 2) << bad;
        EXPECT_EQ(r.err.rfind("nookbox: the port must be in the range 1024-65535\n", 0), 0u) << r.err;
    }
    const CtlResult notANumber = ctlSaved({"set-port", "abc"});
    EXPECT_EQ(notANumber.exitCode, 2);
    EXPECT_EQ(notANumber.err.rfind("nookbox: the port \"abc\" is not a number\n", 0), 0u) << notANumber.err;
    {
        // A port in use: the bind error, and the node goes on serving on its port, which stays saved.
        QTcpServer blocker;
        ASSERT_TRUE(blocker.listen(QHostAddress::Any, 0));
        const CtlResult taken = ctlSaved({"set-port", QString::number(blocker.serverPort())});
        EXPECT_EQ(taken.exitCode, 1);
        EXPECT_NE(taken.err.find("cannot listen"), std::string::npos) << taken.err;
        const ordered_json s = ctlJson({"status"});
        EXPECT_EQ(s["running"], true);
        EXPECT_EQ(s["port"], 7345);
        EXPECT_EQ(savedValue("port"), "7345");
        EXPECT_TRUE(canConnect(7345));
    }
    const int newPort = unusedPort();
    ASSERT_GE(newPort, 1024);
    EXPECT_EQ(ctlJson({"set-port", QString::number(newPort)}).dump(),
              ordered_json({{"ok", true}, {"port", newPort}}).dump());
    EXPECT_FALSE(canConnect(7345));
    EXPECT_TRUE(canConnect(newPort));
    EXPECT_EQ(ctlJson({"status"})["port"], newPort);
    EXPECT_EQ(stop(first), 0);

    // The second run uses what was saved.
    NodeProcess second = start();
    ASSERT_EQ(second.port, newPort) << second.stderrText.constData();
    EXPECT_EQ(second.fingerprint, first.fingerprint);

    // A folder change: a fresh database there, the control socket follows the folder.
    const QString moved = home.path() + "/elsewhere/data";
    EXPECT_EQ(ctlJson({"set-storage", moved}).dump(),
              ordered_json({{"ok", true}, {"storage_path", moved.toStdString()}}).dump());
    EXPECT_TRUE(QFile::exists(moved + "/meta.db"));
    EXPECT_EQ(savedValue("allowed_root"), moved);
    EXPECT_EQ(ctlJson({"status"}, moved)["storage_path"], moved.toStdString());
    const CtlResult old = runCtl(defaultFolder, {"status"}, env);
    EXPECT_EQ(old.exitCode, 1) << old.out;
    EXPECT_TRUE(QFile::exists(defaultFolder + "/meta.db.enc"));  // the old node closed its database
    EXPECT_EQ(stop(second), 0);
}

TEST_F(HeadlessService, StorageAndPortFlagsLeaveTheSavedSettingsAlone)
{
    const QString folder = home.path() + "/run-only";
    NodeProcess n = startNodeProcess({"--headless", "--storage", folder, "--port", "0", "--bind", "127.0.0.1"}, env);
    ASSERT_GT(n.port, 0) << n.stderrText.constData();
    EXPECT_FALSE(QFile::exists(home.path() + "/.config/nookbox/nookbox.conf"));
    EXPECT_EQ(ctlJson({"stop"}, folder).dump(), R"({"ok":true})");
    EXPECT_TRUE(n.proc->waitForFinished(30000));
    EXPECT_EQ(n.proc->exitCode(), 0);
    EXPECT_FALSE(QFile::exists(home.path() + "/.config/nookbox/nookbox.conf"));
}

// A machine without a desktop session: no D-Bus at all, the keys in a file of the user's own.
TEST_F(HeadlessService, KeyFileWithoutAnyDBus)
{
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.filePath("no-bus"));
    const QString folder = home.path() + "/data";
    const QStringList args{"--headless", "--key-store", "file", "--storage", folder, "--port", "0", "--bind", "127.0.0.1"};
    NodeProcess first = startNodeProcess(args, env);
    ASSERT_GT(first.port, 0) << first.stderrText.constData();

    // Pair a device and store a blob.
    const ordered_json payload = ctlJson({"pair-code"}, folder);
    const auto key = crypto::Ed25519KeyPair::generate();
    const std::string body =
        ordered_json{{"code", payload["code"]}, {"peer_pubkey", publicKeyText(key)}, {"node_id", "phone"}}.dump();
    const auto paired = exchangeOnce(first.port, "POST /hvn/pair HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(paired && paired->status == 200);
    const std::string blob = "phone bytes";
    const std::string hash = crypto::Sha256::hex(QByteArray::fromStdString(blob));
    ASSERT_EQ(SigningClient(first.port, key, "phone").send({.method = "PUT", .target = "/hvn/blob/phone/" + hash, .body = blob}).status, 200);
    EXPECT_EQ(ctlJson({"stop"}, folder).dump(), R"({"ok":true})");
    ASSERT_TRUE(first.proc->waitForFinished(30000));
    EXPECT_EQ(first.proc->exitCode(), 0);

    // At rest: the database encrypted, the keys in a private file outside the storage folder.
    const QString keyFile = home.path() + "/.config/nookbox/keys";
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(keyFile).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(QFile::exists(folder + "/meta.db.enc"));
    EXPECT_FALSE(QFile::exists(folder + "/meta.db"));
    EXPECT_FALSE(QFile::exists(folder + "/keys.json"));

    // The next run is the same node with the same data.
    NodeProcess second = startNodeProcess(args, env);
    ASSERT_GT(second.port, 0) << second.stderrText.constData();
    EXPECT_EQ(second.fingerprint, first.fingerprint);
    EXPECT_EQ(ctlJson({"usage", "phone"}, folder).dump(), R"({"bytes":11,"files":1})");
    EXPECT_EQ(ctlJson({"stop"}, folder).dump(), R"({"ok":true})");
    ASSERT_TRUE(second.proc->waitForFinished(30000));

    // Development mode on this folder would start a new identity and hide the data: refused,
    // naming the file and the mode, with nothing changed.
    const QByteArray before = [&] {
        QFile f(folder + "/meta.db.enc");
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    QProcessEnvironment dev = env;
    dev.insert("HVN_INSECURE_KEYS", "1");
    dev.insert("HVN_ALLOW_INSECURE_KEY_STORAGE", "WE_ALLOW_KEYS_UNWRAPPED_OK");
    NodeProcess refused = startNodeProcess({"--headless", "--storage", folder, "--port", "0", "--bind", "127.0.0.1"}, dev);
    EXPECT_EQ(refused.port, 0);
    EXPECT_EQ(waitForNodeExit(refused), 1);
    EXPECT_TRUE(refused.stderrText.contains((folder + "/meta.db.enc").toUtf8())) << refused.stderrText.constData();
    EXPECT_TRUE(refused.stderrText.contains("insecure key mode")) << refused.stderrText.constData();
    EXPECT_FALSE(QFile::exists(folder + "/keys.json"));
    QFile after(folder + "/meta.db.enc");
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), before);
    after.close();

    // A key file whose database key is not the one the folder was encrypted with (a key file
    // from elsewhere): a message that says so, and nothing changed.
    QFile keys(keyFile);
    ASSERT_TRUE(keys.open(QIODevice::ReadOnly));
    ordered_json doc = ordered_json::parse(keys.readAll().toStdString());
    keys.close();
    doc["entries"]["hvn.meta_db_key"] = crypto::base64Encode(QByteArray(32, 'k'));
    ASSERT_TRUE(keys.open(QIODevice::WriteOnly | QIODevice::Truncate));
    keys.write(QByteArray::fromStdString(doc.dump()));
    keys.close();
    NodeProcess wrongKey = startNodeProcess(args, env);
    EXPECT_EQ(wrongKey.port, 0);
    EXPECT_EQ(waitForNodeExit(wrongKey), 1);
    EXPECT_NE(wrongKey.stderrText.indexOf("the database key in the key file " + keyFile.toUtf8() + " does not open "
                                          + (folder + "/meta.db.enc").toUtf8()),
              -1)
        << wrongKey.stderrText.constData();
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), before);
    EXPECT_FALSE(QFile::exists(folder + "/meta.db"));
}

// No key store to be had: the node stops at once, names the folder it was asked to open (given
// for this run only, so in no setting) and says how to go on.
TEST_F(HeadlessService, UnreachableKeyStoreNamesTheFolderAndTheWayOut)
{
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.filePath("no-bus"));
    const QString folder = home.path() + "/data";
    NodeProcess node = startNodeProcess({"--headless", "--storage", folder, "--port", "0", "--bind", "127.0.0.1"}, env);
    EXPECT_EQ(node.port, 0);
    EXPECT_EQ(waitForNodeExit(node), 1);
    EXPECT_TRUE(node.stderrText.contains("cannot open storage " + folder.toUtf8() + ": ")) << node.stderrText.constData();
    EXPECT_TRUE(node.stderrText.contains("--key-store file")) << node.stderrText.constData();
}

// The key file sealed with a passphrase: the node runs with it; with a wrong one it stops at
// once with a clear message and the file stays as it was.
TEST_F(HeadlessService, SealedKeyFileNeedsItsPassphrase)
{
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    const QString folder = home.path() + "/data";
    const QString passphrase = home.path() + "/passphrase";
    const auto writePassphrase = [&](const QByteArray &text) {
        QFile f(passphrase);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    };
    writePassphrase("a long passphrase\n");
    env.insert("NOOKBOX_KEY_PASSPHRASE_FILE", passphrase);
    const QStringList args{"--headless", "--key-store", "file", "--storage", folder, "--port", "0", "--bind", "127.0.0.1"};
    NodeProcess first = startNodeProcess(args, env);
    ASSERT_GT(first.port, 0) << first.stderrText.constData();
    EXPECT_EQ(ctlJson({"stop"}, folder).dump(), R"({"ok":true})");
    ASSERT_TRUE(first.proc->waitForFinished(30000));
    const QString keyFile = home.path() + "/.config/nookbox/keys";
    QFile keys(keyFile);
    ASSERT_TRUE(keys.open(QIODevice::ReadOnly));
    const QByteArray sealed = keys.readAll();
    keys.close();
    EXPECT_TRUE(sealed.contains("\"sealed\":true")) << sealed.constData();

    writePassphrase("another passphrase\n");
    NodeProcess wrong = startNodeProcess(args, env);
    EXPECT_EQ(wrong.port, 0);
    EXPECT_EQ(waitForNodeExit(wrong), 1);
    EXPECT_TRUE(wrong.stderrText.contains("the passphrase does not open the key file " + keyFile.toUtf8()))
        << wrong.stderrText.constData();
    ASSERT_TRUE(keys.open(QIODevice::ReadOnly));
    EXPECT_EQ(keys.readAll(), sealed);
}

// Without XDG_RUNTIME_DIR (services, cron, su shells) the control socket lives in the user's own
// cache folder, private; where that cannot be, the node says so and does not start.
TEST_F(HeadlessService, ControlSocketWithoutARuntimeFolder)
{
    env.remove("XDG_RUNTIME_DIR");
    const QString folder = home.path() + "/data";
    NodeProcess n = startNodeProcess({"--headless", "--storage", folder, "--port", "0", "--bind", "127.0.0.1"}, env);
    ASSERT_GT(n.port, 0) << n.stderrText.constData();
    const QString dir = home.path() + "/.cache/nookbox/control";
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(dir).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(QDir(dir).entryList(QDir::System | QDir::Files).size(), 1);
    EXPECT_EQ(ctlJson({"stop"}, folder).dump(), R"({"ok":true})");
    ASSERT_TRUE(n.proc->waitForFinished(30000));

    // A file where the cache folder should be: a loud failure, not a node without ctl.
    QDir(home.path() + "/.cache").removeRecursively();
    QFile blocker(home.path() + "/.cache");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    NodeProcess refused = startNodeProcess({"--headless", "--storage", folder, "--port", "0", "--bind", "127.0.0.1"}, env);
    EXPECT_EQ(refused.port, 0);
    EXPECT_EQ(waitForNodeExit(refused), 1);
    EXPECT_TRUE(refused.stderrText.contains("no control socket")) << refused.stderrText.constData();
}
