#pragma once
// Keeps the metadata database encrypted on disk while it is closed, and repairs the state an
// interrupted run left behind: the steps and what a cut may leave of them are invariants 3 to 5
// of NodeFolder.h. They hold because the encrypted copy is only ever made from a database that
// is closed and checkpointed (its log copied in), and a plain file only ever comes from
// decrypting the copy (under a temporary name, flushed, renamed).

#include "storage/NodeFolder.h"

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

    // Replaces the plain database by its encrypted copy (atomic rename), then destroys the plain
    // file and its log.
    static QCoro::Task<void> encryptDatabaseFile(Executor &executor, NodeFolder folder, QByteArray key);
    // Replaces the encrypted copy by the plain database; the copy goes only once the plain file is
    // durable (invariant 4a).
    static QCoro::Task<void> decryptDatabaseFile(Executor &executor, NodeFolder folder, QByteArray key);
    // Both files exist (invariants 4b to 4d): plainKept when the plain file is to be opened as it
    // is (the encrypted copy stays until discardEncryptedCopy, once it has opened); restored when
    // it was replaced by the encrypted copy's content (the copy is gone). plainUnusable: SQLite
    // could not open the plain file. Fails, changing nothing, when neither file is usable.
    enum class CrashState { plainKept, restored };
    static QCoro::Task<CrashState> recoverCrashState(Executor &executor, NodeFolder folder, QByteArray key,
                                                     bool plainUnusable = false);
    // Removes the encrypted copy (if any) durably, once the plain database beside it has opened.
    static QCoro::Task<void> discardEncryptedCopy(Executor &executor, NodeFolder folder);

    // Test hook: called with the name of each durable step as it completes; a test may throw
    // from it to simulate the process dying right after that step.
    static void setStepHook(std::function<void(const char *step)> hook);
};

}  // namespace nookbox
