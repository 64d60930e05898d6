#pragma once
// Moving a node to another account or computer without pairing its devices again: the identity
// seed and the database key, sealed with a passphrase into one file (the document of the file
// key store, see crypto/SealedEntries.h), and put back into a key store from it.
//
// Whoever has the file and its passphrase can act as the node; the file is written for its owner
// only (mode 0600) and never half-written.

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <string>

namespace nookbox {

class Executor;
class SecureKeyStore;

namespace identity_backup {

// Passphrases shorter than this (in characters) are refused, and so are those longer than
// sealed::kMaxPassphraseBytes, which an import could not read back.
inline constexpr int kMinPassphraseChars = 8;

// HvnError when the passphrase is not UTF-8 text, too short or too long.
void checkPassphrase(const QByteArray &utf8);

// Seals the key store's seed and database key into path (an absolute path; its folder must
// exist) and returns the identity's fingerprint. HvnError when the store holds no complete
// identity, the passphrase is refused by checkPassphrase or the file cannot be written (nothing
// is left then). scrypt and the flushed write run on the executor's threads, not on the loop.
QCoro::Task<std::string> exportTo(SecureKeyStore &keyStore, Executor &executor, QString path, QByteArray passphrase);

struct Imported {
    std::string fingerprint;
    // The store held this identity already; nothing was written.
    bool unchanged = false;
};

// Opens the backup at path with the passphrase and puts both secrets into the key store. Only
// what exportTo writes is taken: a regular file, sealed, with the scrypt parameters of
// sealed::decode; anything else is refused before any work is done. A wrong passphrase or a
// damaged file changes nothing; so does a store that holds another identity (or this one with
// another database key), which is refused naming both fingerprints unless replace is given. The
// file is read and opened on the executor's threads.
QCoro::Task<Imported> importFrom(SecureKeyStore &keyStore, Executor &executor, QString path, QByteArray passphrase,
                                 bool replace);

}  // namespace identity_backup
}  // namespace nookbox
