#pragma once
// The private steps of MetaDbCrypto, declared here so tests can reach them. Not for other callers.

#include "storage/NodeFolder.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <functional>

namespace nookbox::metadbcrypto {

inline constexpr char kMagic[] = "HVN1";
inline constexpr char kFormatVersion = 1;
inline constexpr qsizetype kV1HeaderSize = 5;  // magic + version byte
inline constexpr qsizetype kZeroPieceSize = 65536;

struct Packed {
    QByteArrayView nonce;
    QByteArrayView ciphertext;
    QByteArrayView tag;
};

// Plain bytes -> version-1 file image (magic, version 1, fresh nonce, ciphertext, tag).
QByteArray _encryptBytes(QByteArrayView plain, QByteArrayView key);
// File image (version 1 or legacy) -> plain bytes; format errors and the cipher's
// authentication error are raised.
QByteArray _decryptBytes(QByteArrayView image, QByteArrayView key);
// Views into image; raises the format errors.
Packed _parsePacked(QByteArrayView image);
bool _looksLikeSqlite(QByteArrayView bytes);
// Overwrites the file with zeros (failures ignored), then deletes it (failure raised).
// onPiece, when set, sees the length of each zero piece once it is written.
void _secureDelete(const QString &path, const std::function<void(std::int64_t)> &onPiece = {});
// Removes the database's log and then its index, when present.
void _deleteSqliteSidecars(const NodeFolder &folder);

}  // namespace nookbox::metadbcrypto
