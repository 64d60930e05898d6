// The scrypt of a key backup (tens of milliseconds of a core) runs on the executor's threads,
// never on the thread that asks, which is the node's event loop: with the executor's only CPU
// thread held, neither an export nor an import gets past it, though the key store (a file)
// answers at once and the disk thread is free; both finish once the thread is let go.
#include "pairing/IdentityBackup.h"
#include "platform/Executor.h"
#include "platform/backends/FileKeyStore.h"
#include "storage/SecureKeyStore.h"

#include <QFile>
#include <QTemporaryDir>

#include <QCoroTask>

#include <gtest/gtest.h>

#include <future>
#include <memory>

using namespace nookbox;

namespace {

// Holds the executor's CPU thread until the returned promise is set.
std::shared_ptr<std::promise<void>> holdCpuThread(Executor &executor)
{
    auto gate = std::make_shared<std::promise<void>>();
    executor.start(Executor::Pool::cpu, [opened = gate->get_future().share()] { opened.wait(); });
    return gate;
}

// Returns once every job queued for the (single) disk thread before it has run: had the export
// sealed on this thread, its write of the backup would be among them.
void drainDiskThread(Executor &executor)
{
    auto probe = [&executor]() -> QCoro::Task<void> {
        auto job = executor.run(Executor::Pool::disk, [] { return 0; });
        co_await job;
    };
    QCoro::waitFor(probe());
}

}  // namespace

TEST(IdentityBackup, ScryptRunsOnTheExecutorNotOnTheCallingThread)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    SecureKeyStore store(std::make_shared<FileKeyStore>(dir.filePath("keys")), SecureKeyStore::Mode::secure);
    QCoro::waitFor(store.loadOrCreateStorageSeed(dir.path()));
    ASSERT_TRUE(QCoro::waitFor(store.loadOrCreateMetaDbKey()).has_value());
    Executor executor(Executor::Limits{.cpuThreads = 1, .diskThreads = 1, .threadExit = {}});
    const QString backup = dir.filePath("keys.backup");
    const QByteArray passphrase("a passphrase of some length");

    auto gate = holdCpuThread(executor);
    QCoro::Task<std::string> exported = identity_backup::exportTo(store, executor, backup, passphrase);
    drainDiskThread(executor);
    EXPECT_FALSE(exported.isReady());
    EXPECT_FALSE(QFile::exists(backup));
    gate->set_value();
    const std::string fingerprint = QCoro::waitFor(std::move(exported));
    ASSERT_TRUE(QFile::exists(backup));

    SecureKeyStore other(std::make_shared<FileKeyStore>(dir.filePath("other-keys")), SecureKeyStore::Mode::secure);
    gate = holdCpuThread(executor);
    QCoro::Task<identity_backup::Imported> imported =
        identity_backup::importFrom(other, executor, backup, passphrase, false);
    EXPECT_FALSE(imported.isReady());
    EXPECT_FALSE(QFile::exists(dir.filePath("other-keys")));
    gate->set_value();
    const identity_backup::Imported done = QCoro::waitFor(std::move(imported));
    EXPECT_EQ(done.fingerprint, fingerprint);
    EXPECT_FALSE(done.unchanged);
}
