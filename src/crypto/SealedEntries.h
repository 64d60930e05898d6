#pragma once
// The document of a key file: named text entries, either plain or sealed with a passphrase
// (scrypt derives the key, AES-256-GCM encrypts the entries). The file key store keeps its
// entries in it, and an identity backup is one such document sealed with its own passphrase, so
// that both are read and written by the same code.

#include <QByteArray>
#include <QByteArrayView>
#include <QMap>
#include <QString>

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

// The entries of a document. KeyStoreError (platform/SecureValueStore.h) when the text is not a
// key file, is damaged, is sealed and no passphrase is given ("... is sealed with a passphrase"
// and the hint), or the passphrase does not open it ("the passphrase does not open ..."). The
// sealing parameters are bounded, so a crafted document cannot ask for unbounded work.
QMap<QString, QString> decode(QByteArrayView text, const std::optional<QByteArray> &passphrase,
                              const DecodeLabels &labels);

// Whether the text is a document sealed with a passphrase (false for anything else).
bool isSealed(QByteArrayView text);

// Overwrites the entries' texts before they are released.
void wipe(QMap<QString, QString> &entries);

}  // namespace nookbox::sealed
