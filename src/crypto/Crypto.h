#pragma once
// Thin, strict wrappers over OpenSSL 3 EVP: SHA-256, AES-256-GCM, Ed25519, random bytes, Base64.

#include <QByteArray>
#include <QByteArrayView>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "models/Errors.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_pkey_st EVP_PKEY;

namespace nookbox::crypto {

class CryptoError : public HvnError {
public:
    using HvnError::HvnError;
};

// Streaming SHA-256.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    Sha256(Sha256 &&other) noexcept;
    Sha256 &operator=(Sha256 &&other) noexcept;

    void update(QByteArrayView data);
    void update(const void *data, std::size_t len);
    // Finishes the digest; the object may be reused after reset().
    std::array<std::uint8_t, 32> finish();
    std::string finishHex();
    void reset();

    static std::array<std::uint8_t, 32> digest(QByteArrayView data);
    static std::string hex(QByteArrayView data);

private:
    EVP_MD_CTX *_ctx = nullptr;
};

std::string toHex(QByteArrayView bytes);

// AES-256-GCM with 12-byte nonces and 16-byte tags, no associated data.
namespace aesgcm {
inline constexpr int kKeySize = 32;
inline constexpr int kNonceSize = 12;
inline constexpr int kTagSize = 16;

struct Sealed {
    QByteArray ciphertext;
    QByteArray tag;
};
Sealed encrypt(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext);
// Throws CryptoError("authentication failed") when the tag does not match.
QByteArray decrypt(QByteArrayView key, QByteArrayView nonce, QByteArrayView ciphertext, QByteArrayView tag);
}  // namespace aesgcm

// scrypt (RFC 7914): a key of outLen bytes from a passphrase. n a power of two.
QByteArray scrypt(QByteArrayView passphrase, QByteArrayView salt, std::uint64_t n, std::uint64_t r, std::uint64_t p,
                  int outLen);

// Ed25519 per RFC 8032 (pure, no pre-hashing).
class Ed25519KeyPair {
public:
    static Ed25519KeyPair fromSeed(QByteArrayView seed32);
    static Ed25519KeyPair generate();
    ~Ed25519KeyPair();
    Ed25519KeyPair(Ed25519KeyPair &&other) noexcept;
    Ed25519KeyPair &operator=(Ed25519KeyPair &&other) noexcept;
    Ed25519KeyPair(const Ed25519KeyPair &) = delete;
    Ed25519KeyPair &operator=(const Ed25519KeyPair &) = delete;

    const QByteArray &seed() const { return _seed; }
    const QByteArray &publicKey() const { return _public; }
    QByteArray sign(QByteArrayView message) const;

private:
    Ed25519KeyPair() = default;
    EVP_PKEY *_pkey = nullptr;
    QByteArray _seed;
    QByteArray _public;
};

// Verifies a 64-byte signature with a 32-byte public key; false on any malformed input.
bool ed25519Verify(QByteArrayView publicKey32, QByteArrayView message, QByteArrayView signature64);

// Bytes from the operating system's cryptographically secure generator.
QByteArray randomBytes(int count);

// Base64. Encoders never fail; strict decoders accept only the canonical form
// (re-encoding the result gives back exactly the input) and return nullopt otherwise.
std::string base64Encode(QByteArrayView data);
std::string base64UrlEncode(QByteArrayView data);  // URL-safe alphabet, no padding
std::optional<QByteArray> base64DecodeStrict(std::string_view text);
std::optional<QByteArray> base64UrlDecodeStrict(std::string_view text);

// The 32 bytes of an Ed25519 public key written as "ed25519:" + canonical padded base64; nullopt
// for any other text.
std::optional<QByteArray> decodePublicKeyText(std::string_view text);

// Overwrites memory holding a secret.
void wipe(QByteArray &secret);

}  // namespace nookbox::crypto
