#pragma once
// The node's TLS certificate, bound to its Ed25519 identity so that a device that knows only the
// node's public key (from the pairing QR code) can check it without any certificate authority.
//
// The TLS key is ECDSA P-256 (which every client stack verifies), derived from the identity seed
// alone, so it moves with the identity and is stored nowhere. The certificate is self-signed,
// X.509 v3, and its Subject Alternative Name holds the URI
//
//     urn:nookbox:tls-binding:v1:KEY:SIG
//
// KEY is the node's 32-byte Ed25519 public key and SIG the identity's 64-byte Ed25519 signature
// over bindingMessage(spki): the ASCII bytes "nookbox tls key v1", one zero byte, then the DER
// SubjectPublicKeyInfo of the certificate's own key; both in URL-safe Base64 without padding. A
// client checks that KEY is the key it paired with and that SIG verifies over the certificate's
// key; host names, dates and issuers say nothing here.

#include "crypto/Crypto.h"

#include <QByteArray>
#include <QByteArrayView>

#include <memory>
#include <string>

namespace nookbox::crypto {

struct PkeyFree {
    void operator()(EVP_PKEY *key) const;
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline constexpr std::string_view kTlsBindingPrefix = "urn:nookbox:tls-binding:v1:";

// What the identity signs: the domain text, a zero byte, the DER SubjectPublicKeyInfo.
QByteArray tlsBindingMessage(QByteArrayView spkiDer);

class TlsIdentity {
public:
    // The same seed gives the same key every time (the certificate's own signature differs).
    static TlsIdentity derive(const Ed25519KeyPair &identity);

    // The P-256 private key, for the TLS context.
    EVP_PKEY *privateKey() const { return _key.get(); }
    const QByteArray &certificateDer() const { return _certificate; }
    const QByteArray &spkiDer() const { return _spki; }
    // Standard Base64 of the SHA-256 of the DER SubjectPublicKeyInfo: what curl's
    // --pinnedpubkey sha256//... takes.
    std::string spkiSha256Base64() const;

private:
    TlsIdentity() = default;
    Pkey _key;
    QByteArray _certificate;
    QByteArray _spki;
};

// Whether a certificate (DER) carries a binding to identityPublicKey (32 bytes) that verifies
// over the certificate's own key. False for anything malformed.
bool tlsBindingHolds(QByteArrayView certificateDer, QByteArrayView identityPublicKey);

}  // namespace nookbox::crypto
