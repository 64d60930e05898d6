#pragma once
// The document of a key file: named text entries, either plain or sealed with a passphrase
// (scrypt derives the key, AES-256-GCM encrypts the entries). The file key store keeps its
// entries in it, and an identity backup is one such document sealed with its own passphrase, so
// that both are read and written by the same code.

#include <QByteArray>
#include <QByteArrayView>
#include <QMap>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace nookbox::sealed {

// The document's text (one line of JSON and a line end). passphrase: seal the entries with it;
// absent: they are written in the clear.
std::string encode(const QMap<QString, QString> &entries, const std::optional<QByteArray> &passphrase);

struct DecodeLabels {
    // What the document is, for messages: "the key file /path".
    std::string what;
    // Appended when the document is sealed and no passphrase was given.
    std::string passphraseHint;
};

enum class Accept {
    plainOrSealed,
    // Only a document sealed with a passphrase (an identity backup): a plain one would carry
    // whatever identity its maker chose, opened with any passphrase.
    sealedOnly,
};

// The scrypt parameters a document may be sealed with: those encode writes (n = 2^15, r = 8,
// p = 1), with n allowed up to 2^17 (128 MiB, a fraction of a second) for a later version that
// seals at a higher cost. Anything else is refused before any work is done, so that a crafted
// document cannot ask for gigabytes and minutes.
inline constexpr std::uint64_t kMinScryptN = std::uint64_t(1) << 15;
inline constexpr std::uint64_t kMaxScryptN = std::uint64_t(1) << 17;
inline constexpr std::uint64_t kScryptR = 8;
inline constexpr std::uint64_t kScryptP = 1;

// The entries of a document. KeyStoreError (platform/SecureValueStore.h) when the text is not a
// key file, is damaged, is sealed and no passphrase is given ("... is sealed with a passphrase"
// and the hint), is sealed with other parameters than those above, is plain where accept asks
// for a sealed one, or the passphrase does not open it ("the passphrase does not open ...").
QMap<QString, QString> decode(QByteArrayView text, const std::optional<QByteArray> &passphrase,
                              const DecodeLabels &labels, Accept accept = Accept::plainOrSealed);

// The longest passphrase taken, in bytes.
inline constexpr std::size_t kMaxPassphraseBytes = 4096;

// The passphrase in the file at path, without a trailing line end. KeyStoreError, naming the file,
// when it is not a regular file (a FIFO would keep the reader waiting), cannot be read, is empty
// or holds a passphrase longer than kMaxPassphraseBytes.
QByteArray readPassphraseFile(const QString &path);

// Whether the text is a document sealed with a passphrase (false for anything else).
bool isSealed(QByteArrayView text);

// Overwrites the entries' texts before they are released.
void wipe(QMap<QString, QString> &entries);

}  // namespace nookbox::sealed
