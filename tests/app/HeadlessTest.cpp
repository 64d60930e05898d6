// The nookbox executable in headless mode, run as a user would run it, against the real
// Secret Service of the test session.
#include "pairing/StorageKeys.h"
#include "storage/MetaDb.h"
#include "storage/SecureKeyStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>

#include <QCoroTask>

#include "support/Await.h"
#include "support/TestExecutor.h"
#include "support/KeyStores.h"
#include "support/NodeProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

using namespace nookbox;
using nookbox::test::await;

namespace {

using Node = test::NodeProcess;

Node startNode(const QStringList &args)
{
    return test::startNodeProcess(args);
}

int stopNode(Node &n, int sig)
{
    ::kill(static_cast<pid_t>(n.proc->processId()), sig);
    EXPECT_TRUE(n.proc->waitForFinished(30000));
    n.stderrText += n.proc->readAllStandardError();
    return n.proc->exitStatus() == QProcess::NormalExit ? n.proc->exitCode() : -1;
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void expectEncryptedAtRest(const QString &folder)
{
    const QByteArray enc = readFile(folder + "/meta.db.enc");
    ASSERT_GE(enc.size(), 34);
    EXPECT_EQ(enc.left(4), QByteArray("HVN1"));
    EXPECT_EQ(enc[4], '\x01');
    EXPECT_FALSE(QFile::exists(folder + "/meta.db"));
    EXPECT_FALSE(QFile::exists(folder + "/meta.db-wal"));
    EXPECT_FALSE(QFile::exists(folder + "/meta.db-shm"));
}

QStringList nodeArgs(const QString &folder, int port = 0)
{
    return {"--headless", "--storage", folder, "--port", QString::number(port), "--bind", "127.0.0.1"};
}

}  // namespace

TEST(Headless, StopsGracefullyAndKeepsIdentityAndRows)
{
    SecureKeyStore keyStore = test::sessionKeyStore();
    QTemporaryDir tmp;
    const QString folder = tmp.path() + "/nested/missing/storage";

    Node first = startNode(nodeArgs(folder));
    ASSERT_GT(first.port, 0) << first.stderrText.constData();
    EXPECT_TRUE(QDir(folder).exists());
    EXPECT_EQ(stopNode(first, SIGTERM), 0) << first.stderrText.constData();
    expectEncryptedAtRest(folder);

    // Put a row into the encrypted database from outside, as a later node must find it.
    {
        auto key = await(keyStore.loadOrCreateMetaDbKey());
        ASSERT_TRUE(key.has_value());
        auto db = await(MetaDb::open(folder, key, nookbox::test::executor()));
        db->upsertPeer(Peer{"device-1", "ed25519:" + std::string(43, 'A') + "=", "Phone", 1700000000, 0, false});
        await(db->close());
    }
    expectEncryptedAtRest(folder);

    Node second = startNode(nodeArgs(folder));
    ASSERT_GT(second.port, 0) << second.stderrText.constData();
    EXPECT_EQ(second.fingerprint, first.fingerprint);
    EXPECT_EQ(stopNode(second, SIGINT), 0) << second.stderrText.constData();
    expectEncryptedAtRest(folder);

    auto key = await(keyStore.loadOrCreateMetaDbKey());
    auto db = await(MetaDb::open(folder, key, nookbox::test::executor()));
    const auto peers = db->listPeers();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].userUuid, "device-1");
    EXPECT_EQ(peers[0].name, "Phone");
    await(db->close());

    // The identity is the one the key store holds.
    auto keys = await(StorageKeys::loadOrCreate(keyStore, folder));
    EXPECT_EQ(QString::fromStdString(keys->fingerprint()), first.fingerprint);
}

// A port another program holds fails the start before anything is opened or made: the data of a
// folder stays encrypted at rest, and a folder the start would have made is not there.
TEST(Headless, PortInUseFailsAndLeavesNothingHalfDone)
{
    QTemporaryDir tmp;
    {
        Node first = startNode(nodeArgs(tmp.path()));
        ASSERT_GT(first.port, 0) << first.stderrText.constData();
        ASSERT_EQ(stopNode(first, SIGTERM), 0) << first.stderrText.constData();
    }
    QTcpServer blocker;
    ASSERT_TRUE(blocker.listen(QHostAddress::LocalHost, 0));
    Node n = startNode(nodeArgs(tmp.path(), blocker.serverPort()));
    EXPECT_EQ(n.port, 0);
    EXPECT_EQ(test::waitForNodeExit(n), 1);
    EXPECT_TRUE(n.stderrText.contains("cannot start server")) << n.stderrText.constData();
    EXPECT_TRUE(n.stderrText.contains("choose another with --port N")) << n.stderrText.constData();
    expectEncryptedAtRest(tmp.path());

    Node fresh = startNode(nodeArgs(tmp.path() + "/new/store", blocker.serverPort()));
    EXPECT_EQ(test::waitForNodeExit(fresh), 1);
    EXPECT_FALSE(QFileInfo::exists(tmp.path() + "/new")) << fresh.stderrText.constData();
}

TEST(Headless, UsageErrorsExitWithTwo)
{
    const QStringList cases[] = {
        {"--headless", "--port", "70000"},
        {"--headless", "--port", "80"},  // below the range the settings take
        {"--headless", "--port", "abc"},
        {"--headless", "--storage"},
        {"--headless", "--frobnicate"},
        {"--headless", "--theme", "dark"},
        {"--theme", "blue"},
        {"--headless", "--lang", "en"},
        {"--lang", "de"},
        // Folder and port of the window are its settings, not flags.
        {"--port", "8080"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(args.join(' ').toStdString());
        QProcess p;
        p.start(QStringLiteral(NOOKBOX_BINARY), args);
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitCode(), 2);
        const QByteArray err = p.readAllStandardError();
        EXPECT_TRUE(err.contains("Try 'nookbox --help'")) << err.constData();
        EXPECT_EQ(err.count('\n'), 2) << err.constData();
    }
}

// The node without a window and ctl never load a GUI library (they start faster and use less
// memory for it); the window is a program of its own, which `nookbox` starts in its place and
// whose absence it explains.
TEST(Headless, LoadsNoGuiLibraryAndTheWindowIsAProgramOfItsOwn)
{
    QTemporaryDir tmp;
    Node n = startNode(nodeArgs(tmp.path()));
    ASSERT_GT(n.port, 0) << n.stderrText.constData();
    QFile maps(QStringLiteral("/proc/%1/maps").arg(n.proc->processId()));
    if (maps.open(QIODevice::ReadOnly)) {
        const QByteArray loaded = maps.readAll();
        EXPECT_TRUE(loaded.contains("libQt6Core")) << "the maps are not what this test expects";
        for (const char *gui : {"libQt6Gui", "libQt6Quick", "libQt6Qml", "libQt6Widgets", "libX11", "libEGL"})
            EXPECT_FALSE(loaded.contains(gui)) << gui;
    }
    EXPECT_EQ(stopNode(n, SIGTERM), 0) << n.stderrText.constData();

    // Copied alone, without the window program beside it.
    const QString lone = tmp.path() + "/bin/nookbox";
    ASSERT_TRUE(QDir().mkpath(tmp.path() + "/bin"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(NOOKBOX_BINARY), lone));
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    p.setProcessEnvironment(env);
    p.start(lone, {"--key-store", "file"});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 1);
    const QByteArray err = p.readAllStandardError();
    EXPECT_TRUE(err.contains("nookbox-desktop is missing")) << err.constData();
    EXPECT_TRUE(err.contains("nookbox --headless")) << err.constData();
}

// Every way a user or the system asks a node to stop ends it cleanly: exit 0, the database
// encrypted at rest. A closed terminal (SIGHUP) is one of them.
TEST(Headless, StopSignalsEndItCleanly)
{
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        QTemporaryDir tmp;
        Node n = startNode(nodeArgs(tmp.path()));
        ASSERT_GT(n.port, 0) << n.stderrText.constData();
        EXPECT_EQ(stopNode(n, sig), 0) << n.stderrText.constData();
        expectEncryptedAtRest(tmp.path());
    }
}

// What a run creates is private to its user, whatever the umask it was started with.
TEST(Headless, CreatesPrivateFilesAndFolders)
{
    QTemporaryDir tmp;
    const QString folder = tmp.path() + "/storage";
    const mode_t old = ::umask(022);
    Node n = startNode(nodeArgs(folder));
    ::umask(old);
    ASSERT_GT(n.port, 0) << n.stderrText.constData();
    EXPECT_EQ(stopNode(n, SIGTERM), 0);
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    int seen = 0;
    const auto check = [&](const QString &path) {
        struct stat st {};
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
        EXPECT_EQ(st.st_mode & 077, 0u) << path.toStdString() << " is open to others";
        ++seen;
    };
    check(folder);
    while (it.hasNext())
        check(it.next());
    EXPECT_GE(seen, 3);  // the folder, the encrypted database, the spool folder
}

// One node per storage folder: a second one fails at once and names the first.
TEST(Headless, SecondNodeOnTheSameFolderFailsAtOnce)
{
    QTemporaryDir tmp;
    Node first = startNode(nodeArgs(tmp.path()));
    ASSERT_GT(first.port, 0) << first.stderrText.constData();
    Node second = startNode(nodeArgs(tmp.path()));
    EXPECT_EQ(second.port, 0);
    EXPECT_EQ(waitForNodeExit(second), 1);
    const std::string expected = "another nookbox is already serving " + tmp.path().toStdString() + " (pid "
                                 + std::to_string(first.proc->processId()) + ")";
    EXPECT_NE(second.stderrText.toStdString().find(expected), std::string::npos) << second.stderrText.constData();
    EXPECT_EQ(stopNode(first, SIGTERM), 0);
}

// The node serves TLS on its API port with the certificate bound to the identity its pairing
// code hands out, beside plain HTTP.
TEST(Headless, ServesTlsBoundToItsIdentityBesidePlainHttp)
{
    QTemporaryDir tmp;
    Node node = startNode(nodeArgs(tmp.path() + "/storage"));
    ASSERT_GT(node.port, 0) << node.stderrText.constData();
    const test::CtlResult status = test::runCtl(tmp.path() + "/storage", {"--json", "status"});
    const QRegularExpressionMatch key = QRegularExpression(R"re("storage_pubkey":"([^"]+)")re").match(QString::fromStdString(status.out));
    ASSERT_TRUE(key.hasMatch()) << status.out;

    const QString address = "127.0.0.1:" + QString::number(node.port);
    const auto exitOf = [](const QString &program, const QStringList &args) {
        QProcess p;
        p.start(program, args);
        return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    };
    const QString checker = QStringLiteral(NOOKBOX_SOURCE_DIR "/tests/support/check-tls-binding");
    EXPECT_EQ(exitOf(checker, {"--connect", address, key.captured(1)}), 0);
    for (const QString &scheme : {QStringLiteral("https"), QStringLiteral("http")})
        EXPECT_EQ(exitOf("curl", {"-sSfk", "-o", "/dev/null", scheme + "://" + address + "/hvn/health"}), 0) << scheme.toStdString();
    EXPECT_EQ(stopNode(node, SIGTERM), 0) << node.stderrText.constData();
}
