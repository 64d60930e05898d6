// Moving a node to a fresh account with its keys backup: exported from a running node that keeps
// its keys in the session's Secret Service, imported into the file key store of an account that
// has never run one, and started there as the same node, its devices still paired. Refusals
// change nothing.
#include "crypto/Crypto.h"
#include "transport/PathToken.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include "support/HttpTestClient.h"
#include "support/NodeProcess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace nookbox;
using namespace nookbox::test;
using nlohmann::ordered_json;

namespace {

// A file that cannot be read gives "<missing>" rather than an empty array, so a before/after
// comparison also notices a file that was deleted or one that was emptied.
QByteArray contentOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The ASSERT leaves only this helper, not the calling test. The QFile is closed as it goes out of
// scope, so the text is on disk before the next program that reads it is started.
void writeText(const QString &path, const QByteArray &text)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

// A copy of a storage folder as a person makes one (cp -a).
bool copyFolder(const QString &from, const QString &to)
{
    // `to` must not exist yet: cp then makes the copy under that name, while an existing folder
    // would receive the copy inside itself and the node would look one level too high.
    QProcess cp;
    cp.start(QStringLiteral("cp"), {"-a", from, to});
    return cp.waitForFinished(60000) && cp.exitCode() == 0;
}

// Runs the import as a program of its own, not as a request to a running node, so it works on an
// account where no node was ever started. A crash gives exit code -1, which no expected code
// matches. A run longer than timeoutMs fails the EXPECT, and the QProcess destructor then kills
// it.
CtlResult runImport(const QProcessEnvironment &env, const QStringList &args, int timeoutMs = 60000)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(NOOKBOX_BINARY), QStringList{"import-identity"} + args);
    EXPECT_TRUE(p.waitForFinished(timeoutMs));
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput().toStdString(),
            p.readAllStandardError().toStdString()};
}

struct Device {
    std::string id;
    // Generated per object, so the elements of a vector of devices each have their own key pair.
    // The same object must be kept for the whole test, since its key is what the node learned at
    // pairing.
    crypto::Ed25519KeyPair key = crypto::Ed25519KeyPair::generate();
    std::string blob;
    // Computed from the blob at each call, so the blob must be set first. The result is the last
    // part of the blob's URL, both when storing and when fetching it.
    std::string hash() const { return crypto::Sha256::hex(QByteArray::fromStdString(blob)); }
};

// An account that has never run a node: its own home, configuration and runtime folders, no
// session bus (so no Secret Service): the keys go to the file key store.
struct FreshAccount {
    // Deleted with the account object, so the node of this account has to be stopped while the
    // object still lives.
    QTemporaryDir home;
    // Starts as a copy of the test's own environment, so things like PATH stay usable. The
    // constructor then replaces or removes what would lead back to the real user's folders and
    // buses.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    FreshAccount()
    {
        // The runtime folder must be private to its owner (0700 by the XDG rules), and mkpath
        // alone would leave that to the umask.
        QDir().mkpath(home.filePath("run"));
        QFile::setPermissions(home.filePath("run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env.insert("HOME", home.path());
        env.insert("XDG_RUNTIME_DIR", home.filePath("run"));
        // With the XDG variables gone, configuration and data fall back to folders under the new
        // HOME, which is what keyFile() relies on. An inherited passphrase file would seal the key
        // store and change what the tests start from.
        for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "DBUS_SESSION_BUS_ADDRESS", "HVN_RELAY_URL",
                                 "NOOKBOX_KEY_PASSPHRASE_FILE"})
            env.remove(name);
        // Not on the LAN: the tests' avahi-daemon belongs to the other nodes.
        env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.filePath("no-bus"));
    }
    // The whole state of this account's key store in one file. Tests check that it is absent,
    // compare its bytes or read its mode to tell whether an import touched it.
    QString keyFile() const { return home.filePath(".config/nookbox/keys"); }
    NodeProcess start(const QString &folder) const
    {
        // Port 0 lets the system pick a free port, reported in NodeProcess::port, so nodes of
        // several accounts can run side by side. A port of 0 in the result means the start failed.
        return startNodeProcess({"--headless", "--key-store", "file", "--storage", folder, "--port", "0", "--bind",
                                 "127.0.0.1"},
                                env);
    }
    // Returns after the process has ended, not just after ctl has answered. Only then is the
    // database closed and encrypted at rest, and the folder free to be copied or imported into.
    void stop(NodeProcess &node, const QString &folder) const
    {
        EXPECT_EQ(runCtl(folder, {"stop"}, env).exitCode, 0);
        EXPECT_TRUE(node.proc->waitForFinished(30000));
    }
};

}  // namespace

TEST(IdentityMove, ANodeMovesToAFreshAccountWithItsDevicesAndData)
{
    // The order matters throughout: export and the refused import need the node running, while the
    // folder copy needs it stopped. The last part starts a second node from the copy and the
    // backup alone and asks it for what the devices stored on the first.
    QTemporaryDir old;
    ASSERT_TRUE(old.isValid());
    // Unlike FreshAccount, this keeps HOME and the session bus, so the node's keys go to the
    // session's Secret Service. Only the runtime folder is its own.
    QProcessEnvironment oldEnv = QProcessEnvironment::systemEnvironment();
    QDir().mkpath(old.filePath("run"));
    QFile::setPermissions(old.filePath("run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    oldEnv.insert("XDG_RUNTIME_DIR", old.filePath("run"));
    oldEnv.remove("HVN_RELAY_URL");
    const QString oldFolder = old.filePath("storage");
    NodeProcess node = startNodeProcess(
        {"--headless", "--storage", oldFolder, "--port", "0", "--bind", "127.0.0.1"}, oldEnv);
    ASSERT_GT(node.port, 0) << node.stderrText.constData();

    // Two devices pair, each stores a blob; one keeps a shared file too.
    std::vector<Device> devices(2);
    devices[0].id = "phone";
    devices[0].blob = "the phone's encrypted photo";
    devices[1].id = "laptop";
    devices[1].blob = "the laptop's encrypted notes";
    for (const Device &d : devices) {
        // A code is fetched for each device right before it pairs. The pairing request is sent as
        // raw HTTP because the node does not know the device's key yet; the key travels in the
        // body, and the signed requests below depend on it.
        const CtlResult code = runCtl(oldFolder, {"--json", "pair-code"}, oldEnv);
        ASSERT_EQ(code.exitCode, 0) << code.err;
        const std::string body = ordered_json{{"code", ordered_json::parse(code.out)["code"]},
                                              {"peer_pubkey", publicKeyText(d.key)},
                                              {"node_id", d.id}}
                                     .dump();
        const auto paired = exchangeOnce(node.port, "POST /hvn/pair HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        ASSERT_TRUE(paired && paired->status == 200);
        const SigningClient client(node.port, d.key, d.id);
        // The blob's address ends in the SHA-256 of its bytes, so the GET after the move can build
        // the same address again from the Device alone.
        ASSERT_EQ(client.send({.method = "PUT", .target = "/hvn/blob/" + d.id + "/" + d.hash(), .body = d.blob}).status, 200);
    }
    // Kept for the GET after the move. A shared file is addressed by its name rather than by a
    // hash, so this covers a second kind of stored data.
    const std::string sharedToken = pathtoken::encode("notes/today.txt");
    const std::string sharedText = "shared ciphertext";
    ASSERT_EQ(SigningClient(node.port, devices[0].key, "phone")
                  .send({.method = "PUT", .target = "/hvn/file/phone/" + sharedToken, .body = sharedText})
                  .status,
              200);

    // The backup, written by the node itself with the passphrase ctl read from a file.
    const QString passphrase = old.filePath("passphrase");
    writeText(passphrase, "correct horse battery\n");
    const QString backup = old.filePath("keys.backup");
    const CtlResult exported = runCtl(oldFolder, {"--json", "export-identity", backup, "--passphrase-file", passphrase}, oldEnv);
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    // The whole output is compared, final newline included. ordered_json keeps the keys in the
    // order written here, so their order is part of what is checked.
    EXPECT_EQ(exported.out, ordered_json({{"ok", true}, {"path", backup.toStdString()},
                                          {"fingerprint", node.fingerprint.toStdString()}})
                                    .dump()
                                + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(backup).constData(), &st), 0);
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so
    // exactly 0600 passes and 0640 does not.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const QByteArray sealedText = contentOf(backup);
    EXPECT_TRUE(sealedText.contains("\"sealed\":true")) << sealedText.constData();
    // The pattern wants a further dot and suffix, so "keys.backup.x" would be found while
    // "keys.backup" itself is not counted.
    EXPECT_FALSE(QDir(old.path()).entryList({"keys.backup.*"}, QDir::Files | QDir::Hidden).size()) << "temporary file left";
    // No secret and no passphrase reaches the node's log.
    EXPECT_FALSE(node.proc->readAllStandardError().contains("correct horse"));

    // A node serves the folder: importing into it is refused at once.
    const CtlResult busy = runImport(oldEnv, {backup, "--storage", oldFolder, "--passphrase-file", passphrase});
    EXPECT_EQ(busy.exitCode, 1);
    EXPECT_NE(busy.err.find("already serving " + oldFolder.toStdString()), std::string::npos) << busy.err;

    // The copy must be of a folder at rest: a running node has its database open, and stopping it
    // is what leaves the encrypted file behind.
    ASSERT_EQ(runCtl(oldFolder, {"stop"}, oldEnv).exitCode, 0);
    ASSERT_TRUE(node.proc->waitForFinished(30000));

    // The fresh account: its copy of the folder, the backup, an empty key store.
    FreshAccount fresh;
    const QString folder = fresh.home.filePath("storage");
    ASSERT_TRUE(copyFolder(oldFolder, folder));
    // A precondition of the test: with no key file before the import, the identity of the node
    // started below can only have come from the backup.
    ASSERT_FALSE(QFile::exists(fresh.keyFile()));
    const CtlResult imported =
        runImport(fresh.env, {backup, "--storage", folder, "--key-store", "file", "--passphrase-file", passphrase});
    ASSERT_EQ(imported.exitCode, 0) << imported.err;
    // Run without --json, so only the fingerprint is looked for and the wording around it may
    // change.
    EXPECT_NE(imported.out.find(node.fingerprint.toStdString()), std::string::npos) << imported.out;
    ASSERT_EQ(::stat(QFile::encodeName(fresh.keyFile()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    NodeProcess moved = fresh.start(folder);
    ASSERT_GT(moved.port, 0) << moved.stderrText.constData();
    // The same fingerprint shows that the identity moved. That the node starts at all on the
    // copied folder shows that the database key came along too, since another key would not open
    // it.
    EXPECT_EQ(moved.fingerprint, node.fingerprint);
    for (const Device &d : devices) {
        // No device pairs again: each signs with the key it had before the move, so a 200 means
        // its pairing was found in the copied database.
        const SigningClient client(moved.port, d.key, d.id);
        const HttpResult blob = client.send({.target = "/hvn/blob/" + d.id + "/" + d.hash()});
        EXPECT_EQ(blob.status, 200) << d.id;
        EXPECT_EQ(blob.body, d.blob) << d.id;
    }
    const HttpResult shared = SigningClient(moved.port, devices[0].key, "phone")
                                  .send({.target = "/hvn/file/phone/" + sharedToken});
    EXPECT_EQ(shared.status, 200);
    EXPECT_EQ(shared.body, sharedText);
    fresh.stop(moved, folder);
}

// What must not take: each refusal names its reason, exits 1 and leaves the key store as it was.
TEST(IdentityMove, RefusalsChangeNothing)
{
    // A backup of one identity, made by one account...
    FreshAccount source;
    const QString sourceFolder = source.home.filePath("storage");
    NodeProcess first = source.start(sourceFolder);
    ASSERT_GT(first.port, 0) << first.stderrText.constData();
    const QString passphrase = source.home.filePath("passphrase");
    writeText(passphrase, "a passphrase of some length");
    const QString backup = source.home.filePath("keys.backup");
    const CtlResult exported = runCtl(sourceFolder, {"export-identity", backup, "--passphrase-file", passphrase}, source.env);
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    const QString wrongPassphrase = source.home.filePath("wrong");
    writeText(wrongPassphrase, "not the passphrase at all");
    const QString shortPassphrase = source.home.filePath("short");
    // Seven characters, one below the smallest length taken, to hit the limit itself.
    writeText(shortPassphrase, "seven!!");
    const QString damaged = source.home.filePath("damaged.backup");
    // The first 60 bytes of the backup break off inside the JSON document, so it cannot be parsed
    // whatever the passphrase.
    writeText(damaged, contentOf(backup).left(60));
    const CtlResult tooShort =
        runCtl(sourceFolder, {"export-identity", source.home.filePath("other.backup"), "--passphrase-file", shortPassphrase},
               source.env);
    EXPECT_EQ(tooShort.exitCode, 1);
    EXPECT_EQ(tooShort.err, "nookbox: the passphrase must have at least 8 characters\n");
    // The length is refused before a file is made at the target path.
    EXPECT_FALSE(QFile::exists(source.home.filePath("other.backup")));
    source.stop(first, sourceFolder);

    // ...and an account whose key store holds another identity.
    FreshAccount target;
    const QString folder = target.home.filePath("storage");
    // Running once in a folder named "own" fills the key store with this account's identity. The
    // path in `folder` stays unused, because copyFolder needs it not to exist.
    NodeProcess own = target.start(target.home.filePath("own"));
    ASSERT_GT(own.port, 0) << own.stderrText.constData();
    // Without two different identities the "another identity" case and the --replace check below
    // would prove nothing.
    ASSERT_NE(own.fingerprint, first.fingerprint);
    target.stop(own, target.home.filePath("own"));
    ASSERT_TRUE(copyFolder(sourceFolder, folder));
    // Taken after the account's own node has ended, so no later write by that node can be mistaken
    // for a change by an import.
    const QByteArray keysBefore = contentOf(target.keyFile());

    // Each error part is searched for on its own, so the words between them are free. The identity
    // case has three: the fingerprint held, the fingerprint offered and the flag that allows the
    // exchange.
    const struct {
        const char *what;
        QString file;
        QString passphrase;
        std::vector<std::string> errorParts;
    } cases[] = {
        {"wrong passphrase", backup, wrongPassphrase, {"the passphrase does not open the key backup " + backup.toStdString()}},
        {"damaged file", damaged, passphrase, {"the key backup " + damaged.toStdString() + " is not a nookbox key file"}},
        {"another identity, no --replace", backup, passphrase,
         {"already holds the identity " + own.fingerprint.toStdString(),
          "not the backup's identity " + first.fingerprint.toStdString(), "--replace"}},
        {"no such file", source.home.filePath("missing"), passphrase, {"cannot read the key backup"}},
    };
    for (const auto &c : cases) {
        const CtlResult r =
            runImport(target.env, {c.file, "--storage", folder, "--key-store", "file", "--passphrase-file", c.passphrase});
        EXPECT_EQ(r.exitCode, 1) << c.what;
        for (const std::string &part : c.errorParts)
            EXPECT_NE(r.err.find(part), std::string::npos) << c.what << ": " << r.err;
        // Checked after each case, so a change is reported under the case that caused it. A
        // deleted key file reads as "<missing>" and fails here as well.
        EXPECT_EQ(contentOf(target.keyFile()), keysBefore) << c.what;
    }

    // With --replace the backup's identity takes the place of the other one.
    const CtlResult replaced = runImport(
        target.env, {backup, "--storage", folder, "--key-store", "file", "--passphrase-file", passphrase, "--replace"});
    ASSERT_EQ(replaced.exitCode, 0) << replaced.err;
    // The folder is a copy of the source account's, so the node can open it only with the database
    // key from the backup. The account's former keys would not do.
    NodeProcess moved = target.start(folder);
    ASSERT_GT(moved.port, 0) << moved.stderrText.constData();
    EXPECT_EQ(moved.fingerprint, first.fingerprint);
    target.stop(moved, folder);
}

// Import takes only what export writes, and both refuse passphrase files that are not plain
// files of a sane size or hold no UTF-8 text: each refusal is quick, says why in words and
// leaves the key store empty (or writes no backup).
TEST(IdentityMove, OnlyWhatExportWritesIsTaken)
{
    FreshAccount source;
    const QString sourceFolder = source.home.filePath("storage");
    NodeProcess node = source.start(sourceFolder);
    ASSERT_GT(node.port, 0) << node.stderrText.constData();
    const QString passphrase = source.home.filePath("passphrase");
    writeText(passphrase, "a passphrase of some length\n");
    const QString backup = source.home.filePath("keys.backup");
    const CtlResult exported = runCtl(sourceFolder, {"export-identity", backup, "--passphrase-file", passphrase}, source.env);
    ASSERT_EQ(exported.exitCode, 0) << exported.err;

    // Passphrase files nobody should wait on or take in part.
    const QString fifo = source.home.filePath("fifo");
    // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would wait
    // without end. A prompt answer shows that the kind of file is checked first.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString longPassphrase = source.home.filePath("long");
    // 5000 bytes against a limit of 4096. Cutting the text short would seal the backup with a
    // passphrase other than the one in the file, so it has to be refused whole.
    writeText(longPassphrase, QByteArray(5000, 'x'));
    const QString notUtf8 = source.home.filePath("latin1");
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so the text cannot pass by chance.
    writeText(notUtf8, "pass\xff\xfe" "phrase\n");

    const struct {
        const char *what;
        QString passphraseFile;
        std::string error;
    } exportRefusals[] = {
        {"FIFO as passphrase file", fifo, "the passphrase file " + fifo.toStdString() + " is a FIFO, not a regular file"},
        {"passphrase file over the limit", longPassphrase,
         "the passphrase file " + longPassphrase.toStdString() + " holds more than 4096 bytes, the longest passphrase taken"},
        {"passphrase not UTF-8", notUtf8, "the passphrase is not UTF-8 text"},
    };
    // One path serves all the cases, and the check that it is absent follows each, so a backup
    // written by mistake shows up at once.
    const QString refusedBackup = source.home.filePath("refused.backup");
    for (const auto &c : exportRefusals) {
        const CtlResult r =
            runCtl(sourceFolder, {"export-identity", refusedBackup, "--passphrase-file", c.passphraseFile}, source.env);
        EXPECT_EQ(r.exitCode, 1) << c.what;
        // Compared in full, so a further line or a different reason fails too, not only a missing
        // message.
        EXPECT_EQ(r.err, "nookbox: " + c.error + "\n") << c.what;
        EXPECT_FALSE(QFile::exists(refusedBackup)) << c.what;
    }
    source.stop(node, sourceFolder);

    // Backups that export never writes.
    const ordered_json sealedDoc = ordered_json::parse(contentOf(backup).toStdString());
    // Copies the genuine backup and changes only the three scrypt parameters, so a refusal can be
    // put down to them and not to some other damage.
    const auto withParameters = [&](std::uint64_t n, std::uint64_t r, std::uint64_t p) {
        ordered_json doc = sealedDoc;
        doc["n"] = n;
        doc["r"] = r;
        doc["p"] = p;
        return QByteArray::fromStdString(doc.dump() + "\n");
    };
    const QString unsealed = source.home.filePath("unsealed.backup");
    // Both entries are present with 32 random bytes each, so that the missing seal is the reason
    // for the refusal. The message expected below names just that.
    writeText(unsealed, QByteArray::fromStdString(
                            ordered_json{{"v", 1},
                                         {"sealed", false},
                                         {"entries",
                                          {{"hvn.storage_seed", crypto::base64Encode(crypto::randomBytes(32))},
                                           {"hvn.meta_db_key", crypto::base64Encode(crypto::randomBytes(32))}}}}
                                .dump()));
    const QString costly = source.home.filePath("costly.backup");
    // scrypt needs about 128 * n * r bytes: with n = 1048576 and r = 32 that is 4 GiB. The file
    // must be refused from its parameters alone, before any key is derived.
    writeText(costly, withParameters(std::uint64_t(1) << 20, 32, 16));
    const QString justOver = source.home.filePath("just-over.backup");
    // n = 262144 is the next power of two after the bound of 131072, with r and p at their
    // accepted values, so only the upper limit of n is tested.
    writeText(justOver, withParameters(std::uint64_t(1) << 18, 8, 1));
    // The dearest that is taken: scrypt runs (128 MiB) and, with parameters the file was not
    // sealed with, the passphrase does not open it.
    const QString dearest = source.home.filePath("dearest.backup");
    writeText(dearest, withParameters(std::uint64_t(1) << 17, 8, 1));
    const QString fifoBackup = source.home.filePath("fifo.backup");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifoBackup).constData(), 0600), 0);

    // The common end of both parameter messages; it closes the bracket opened before "n=". Three
    // values of n pass: 32768, 65536 and 131072.
    const std::string accepted = "; accepted: n a power of two from 32768 to 131072, r=8, p=1)";
    // Each row pairs one bad input with an otherwise good one, so the expected message has a
    // single cause. The "n at the bound" row is the counterpart of "n one step over": it gets past
    // the parameter check and fails only at the passphrase.
    const struct {
        const char *what;
        QString file;
        QString passphraseFile;
        std::string error;
    } importRefusals[] = {
        {"unsealed document", unsealed, passphrase,
         "the key backup " + unsealed.toStdString() + " is not sealed with a passphrase; only a sealed one is accepted"},
        {"sealing parameters far over", costly, passphrase,
         "the key backup " + costly.toStdString() + " is sealed with scrypt parameters that nookbox does not write "
             "(n=1048576, r=32, p=16" + accepted},
        {"n one step over", justOver, passphrase,
         "the key backup " + justOver.toStdString() + " is sealed with scrypt parameters that nookbox does not write "
             "(n=262144, r=8, p=1" + accepted},
        {"n at the bound", dearest, passphrase, "the passphrase does not open the key backup " + dearest.toStdString()},
        {"FIFO as backup", fifoBackup, passphrase, "the key backup " + fifoBackup.toStdString() + " is a FIFO, not a regular file"},
        {"FIFO as passphrase file", backup, fifo, "the passphrase file " + fifo.toStdString() + " is a FIFO, not a regular file"},
        {"passphrase file over the limit", backup, longPassphrase,
         "the passphrase file " + longPassphrase.toStdString() + " holds more than 4096 bytes, the longest passphrase taken"},
        {"passphrase not UTF-8", backup, notUtf8, "the passphrase is not UTF-8 text"},
    };
    // No node is ever started for this account, so its key file must stay absent until the import
    // at the end.
    FreshAccount target;
    const QString folder = target.home.filePath("storage");
    for (const auto &c : importRefusals) {
        // 20 seconds instead of the usual 60: waiting on a FIFO or deriving a key at excessive
        // cost should show up as a timeout here.
        const CtlResult r = runImport(
            target.env, {c.file, "--storage", folder, "--key-store", "file", "--passphrase-file", c.passphraseFile}, 20000);
        EXPECT_EQ(r.exitCode, 1) << c.what;
        EXPECT_EQ(r.err, "nookbox: " + c.error + "\n") << c.what;
        EXPECT_FALSE(QFile::exists(target.keyFile())) << c.what;
    }
    // The real backup still goes in.
    const CtlResult imported =
        runImport(target.env, {backup, "--storage", folder, "--key-store", "file", "--passphrase-file", passphrase});
    EXPECT_EQ(imported.exitCode, 0) << imported.err;
    EXPECT_NE(imported.out.find(node.fingerprint.toStdString()), std::string::npos) << imported.out;
}
