// The node finds the store that holds its folder's key: after a headless run that kept the keys
// in a file, a start without --key-store (as the window starts the node) on the same folder,
// next to the session's real Secret Service holding nothing for it, opens the folder with the key
// file's key and keeps that choice.
#include "support/NodeProcess.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

using namespace nookbox::test;

namespace {

// Removes the node's entries from the session's keyring, so that it holds nothing for any folder.
void clearKeyring()
{
    for (const char *entry : {"hvn.meta_db_key", "hvn.storage_seed"}) {
        QProcess p;
        p.start(QStringLiteral("secret-tool"), {"clear", "user", entry, "server", "nookbox"});
        ASSERT_TRUE(p.waitForFinished(10000));
    }
}

// A home of the test's own (where the key file and the settings go) and the key file's passphrase.
QProcessEnvironment nodeEnvironment(const QTemporaryDir &tmp)
{
    QFile pass(tmp.filePath(QStringLiteral("passphrase")));
    EXPECT_TRUE(pass.open(QIODevice::WriteOnly));
    pass.write("finding test passphrase");
    pass.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), tmp.filePath(QStringLiteral("home")));
    env.remove(QStringLiteral("XDG_CONFIG_HOME"));
    env.insert(QStringLiteral("NOOKBOX_KEY_PASSPHRASE_FILE"), pass.fileName());
    return env;
}

int stop(NodeProcess &node)
{
    ::kill(static_cast<pid_t>(node.proc->processId()), SIGTERM);
    EXPECT_TRUE(node.proc->waitForFinished(30000));
    return node.proc->exitStatus() == QProcess::NormalExit ? node.proc->exitCode() : -1;
}

}  // namespace

TEST(KeyStoreFinding, AStartWithoutChoiceFindsTheKeyFileOfAHeadlessRun)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString store = tmp.filePath(QStringLiteral("store"));
    const QProcessEnvironment env = nodeEnvironment(tmp);
    const QStringList common{"--headless", "--storage", store, "--port", "0", "--bind", "127.0.0.1"};
    clearKeyring();

    NodeProcess first = startNodeProcess(common + QStringList{"--key-store", "file"}, env);
    ASSERT_GT(first.port, 0) << first.stderrText.constData();
    ASSERT_EQ(stop(first), 0);
    ASSERT_TRUE(QFile::exists(QDir(store).filePath(QStringLiteral("meta.db.enc"))));

    // As the window starts it: no --key-store, nothing saved.
    NodeProcess second = startNodeProcess(common, env);
    ASSERT_GT(second.port, 0) << second.stderrText.constData();
    EXPECT_EQ(second.fingerprint, first.fingerprint) << "the folder was not opened with its own identity";
    EXPECT_EQ(stop(second), 0);
    const QSettings saved(tmp.filePath(QStringLiteral("home/.config/nookbox/nookbox.conf")), QSettings::IniFormat);
    EXPECT_EQ(saved.value(QStringLiteral("key_store")).toString(), QStringLiteral("file"));
}

// `make run` without a desktop session saves the choice it made, for the starts after it.
TEST(KeyStoreFinding, SaveKeyStoreKeepsTheChoice)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QProcessEnvironment env = nodeEnvironment(tmp);
    NodeProcess node = startNodeProcess({"--headless", "--storage", tmp.filePath(QStringLiteral("store")), "--port", "0",
                                         "--bind", "127.0.0.1", "--key-store", "file", "--save-key-store"},
                                        env);
    ASSERT_GT(node.port, 0) << node.stderrText.constData();
    EXPECT_EQ(stop(node), 0);
    const QSettings saved(tmp.filePath(QStringLiteral("home/.config/nookbox/nookbox.conf")), QSettings::IniFormat);
    EXPECT_EQ(saved.value(QStringLiteral("key_store")).toString(), QStringLiteral("file"));
}
