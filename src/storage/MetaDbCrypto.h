#pragma once
// Keeps the metadata database encrypted on disk while it is closed ("meta.db" <-> "meta.db.enc"),
// and repairs the state an interrupted run left behind.

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <functional>

namespace nookbox {

class Executor;

// The file work and AES run on the executor's disk threads; the event loop serves meanwhile.
class MetaDbCrypto {
public:
    MetaDbCrypto() = delete;

    static QString dbPath(const QString &storageFolder);
    static QString encryptedPath(const QString &dbPath);

    // Replaces the plain file by "meta.db.enc" (atomic rename), then destroys the plain file.
    static QCoro::Task<void> encryptDatabaseFile(Executor &executor, QString dbPath, QByteArray key);
    // Replaces "meta.db.enc" by the plain file; the encrypted file goes only once the plain one is durable.
    static QCoro::Task<void> decryptDatabaseFile(Executor &executor, QString encryptedPath, QString dbPath,
                                                 QByteArray key);
    // Both files exist: leaves the one to open as the database file and removes the encrypted one.
    static QCoro::Task<void> recoverCrashState(Executor &executor, QString dbPath, QString encryptedPath,
                                               QByteArray key);

    // Test hook: called with the name of each durable step as it completes; a test may throw
    // from it to simulate the process dying right after that step.
    static void setStepHook(std::function<void(const char *step)> hook);
};

}  // namespace nookbox
