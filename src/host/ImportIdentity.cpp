#include "host/ImportIdentity.h"

#include "crypto/Crypto.h"
#include "crypto/ThreadState.h"
#include "host/CtlCommand.h"
#include "host/KeyStoreChoice.h"
#include "host/Passphrase.h"
#include "pairing/IdentityBackup.h"
#include "platform/Executor.h"
#include "platform/Preferences.h"
#include "storage/FolderLock.h"
#include "storage/SecureKeyStore.h"

#include <QDir>
#include <QFileInfo>

#include <QCoroTask>

#include <cstdio>
#include <memory>
#include <sys/stat.h>

namespace nookbox {

int runImportIdentity(const HostOptions &opts)
{
    // A key file made here is for this user only.
    ::umask(077);
    const QString folder = effectiveStorageFolder(opts.storage);
    const QString file = QDir::cleanPath(QDir::current().absoluteFilePath(QString::fromStdString(*opts.importFile)));
    try {
        // A node serving the folder keeps its keys in memory and would go on with the old ones:
        // refused while one runs, and none can start during the import.
        std::unique_ptr<FolderLock> lock;
        if (QFileInfo(folder).isDir())
            lock = std::make_unique<FolderLock>(folder);

        std::string why;
        std::optional<QByteArray> passphrase = readPassphrase(opts.passphraseFile, false, "Passphrase of the backup: ", &why);
        if (!passphrase)
            throw HvnError(why);

        QSettingsPreferences prefs;
        const KeyStoreChoice keys = chooseKeyStore(opts.keyStore, prefs);
        SecureKeyStore keyStore(keys.backend, keys.mode);
        // One thread for the file and scrypt, as in a node.
        Executor executor(Executor::Limits{.cpuThreads = 1, .diskThreads = 1, .threadExit = &crypto::releaseThreadState});
        // The failure is carried out of the coroutine as a value: QCoro::waitFor does not come back
        // from a task that throws before its first suspension.
        identity_backup::Imported done;
        std::string failure;
        auto import = [&]() -> QCoro::Task<void> {
            try {
                done = co_await identity_backup::importFrom(keyStore, executor, file, std::move(*passphrase), opts.replace);
            } catch (const std::exception &e) {
                failure = e.what();
            }
        };
        QCoro::waitFor(import());
        if (!failure.empty())
            throw HvnError(failure);
        const std::string how = keys.kind == "file" ? " --key-store file" : "";
        std::printf("Identity %s %s in %s.\nStart the node with: nookbox --headless --storage %s%s\n",
                    done.fingerprint.c_str(), done.unchanged ? "was already" : "imported",
                    keyStore.describe().toStdString().c_str(), folder.toStdString().c_str(), how.c_str());
        std::fflush(stdout);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "nookbox: %s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace nookbox
