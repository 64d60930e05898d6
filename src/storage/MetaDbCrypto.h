#pragma once
// Keeps the metadata database encrypted on disk while it is closed ("meta.db" <-> "meta.db.enc"),
// and repairs the state an interrupted run left behind.
//
// The files of the database in the storage folder, and what a cut (a crash or a power cut, at any
// step) may leave of them. The rules hold because the encrypted copy is only ever made from a
// database that is closed and checkpointed (its log copied in), and a plain file only ever comes
// from decrypting the copy (under a temporary name, flushed, renamed).
//   1. "meta.db" (+ "-wal", its log): the database while the node runs. Every acknowledged change
//      is in the two files on disk (the log is flushed before the answer). A plain file with an
//      SQLite header that SQLite opens is therefore the newest state there is, whatever the
//      encrypted copy beside it holds and whatever the files' times say: it is opened (SQLite
//      replays its log), and only then does an encrypted copy beside it go.
//   2. "meta.db.enc": the database at rest. Alone, it is decrypted into "meta.db" (through
//      "meta.db.tmp"), and goes once the plain file is durable. Beside a plain file that has no
//      SQLite header or that SQLite cannot open (a cut while the stop destroyed it, or before
//      anything of a decryption reached the disk), it is the state: the plain file and its log are
//      replaced by its content. Neither usable: the open fails and both stay as they are.
//   3. "meta.db.tmp" (a decryption cut short) and "meta.db.enc.tmp" (an encryption cut short
//      before its rename) are never the state: the first is removed at the next open, the second
//      replaced by the next stop.
//   4. "meta.db.enc.prev": a hard link to the encrypted copy as it was opened, kept until the next
//      stop has written a new one: a copy to fall back on by hand, never read by the node.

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
    // Both files exist (rules 1 and 2): plainKept when the plain file is to be opened as it is (the
    // encrypted copy stays until discardEncryptedCopy, once it has opened); restored when it was
    // replaced by the encrypted copy's content (the copy is gone). plainUnusable: SQLite could not
    // open the plain file. Fails, changing nothing, when neither file is usable.
    enum class CrashState { plainKept, restored };
    static QCoro::Task<CrashState> recoverCrashState(Executor &executor, QString dbPath, QString encryptedPath,
                                                     QByteArray key, bool plainUnusable = false);
    // Removes the encrypted copy (if any) durably, once the plain database beside it has opened.
    static QCoro::Task<void> discardEncryptedCopy(Executor &executor, QString encryptedPath);

    // Test hook: called with the name of each durable step as it completes; a test may throw
    // from it to simulate the process dying right after that step.
    static void setStepHook(std::function<void(const char *step)> hook);
};

}  // namespace nookbox
