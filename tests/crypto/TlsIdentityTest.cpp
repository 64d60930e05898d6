/*
 * Checks that a node's TLS key follows from its Ed25519 identity and that the certificate proves
 * the bond. The tests derive identities from fixed seeds and put certificates to two judges: the
 * library's tlsBindingHolds and a Python script run by referenceCheck. Both must give the expected
 * verdict, so a change to the binding format on one side alone shows up. Running them needs
 * python3 and the script in the source tree.
 */
#include "crypto/Crypto.h"
#include "crypto/TlsIdentity.h"

#include <QProcess>
#include <QTemporaryDir>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

using namespace nookbox;
using namespace nookbox::crypto;

namespace {

QByteArray seedOf(char fill)
{
    return QByteArray(32, fill);
}

// The reference check a client developer is given (tests/support/check-tls-binding), on a DER file.
int referenceCheck(const QByteArray &certificateDer, const QByteArray &identityKey)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("cert.der");
    QFile file(path);
    // -1 stands for a failed setup, a timeout or a crash, apart from the exit codes 0 and 1 that
    // the tests expect, so a checker that never ran cannot pass as a refusal.
    if (!file.open(QIODevice::WriteOnly) || file.write(certificateDer) != certificateDer.size())
        return -1;
    // Closing flushes the buffered bytes; the other process could otherwise read a shorter file.
    file.close();
    QProcess checker;
    checker.start("python3", {QStringLiteral(NOOKBOX_SOURCE_DIR "/tests/support/check-tls-binding"), path,
                              QString::fromStdString("ed25519:" + base64Encode(identityKey))});
    if (!checker.waitForFinished(30000))
        return -1;
    return checker.exitStatus() == QProcess::NormalExit ? checker.exitCode() : -1;
}

// The certificate with its public key replaced by key's (and signed by it), the names kept.
QByteArray withKey(const QByteArray &certificateDer, EVP_PKEY *key)
{
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets this local one.
    const auto *input = reinterpret_cast<const unsigned char *>(certificateDer.constData());
    X509 *cert = d2i_X509(nullptr, &input, long(certificateDer.size()));
    EXPECT_NE(cert, nullptr);
    EXPECT_EQ(X509_set_pubkey(cert, key), 1);
    // Signing again makes the certificate consistent with its new key. X509_sign returns the
    // signature's length, hence the comparison with 0 rather than 1.
    EXPECT_GT(X509_sign(cert, key, EVP_sha256()), 0);
    unsigned char *buffer = nullptr;
    // With a null buffer i2d_X509 allocates one itself; the QByteArray copies it before
    // OPENSSL_free releases it.
    const int length = i2d_X509(cert, &buffer);
    QByteArray out(reinterpret_cast<const char *>(buffer), length);
    OPENSSL_free(buffer);
    X509_free(cert);
    return out;
}

}  // namespace

TEST(TlsIdentity, TheKeyComesFromTheSeedAndTheCertificateIsBoundToTheIdentity)
{
    const auto node = Ed25519KeyPair::fromSeed(seedOf('a'));
    const auto other = Ed25519KeyPair::fromSeed(seedOf('b'));
    const TlsIdentity first = TlsIdentity::derive(node);
    const TlsIdentity again = TlsIdentity::derive(node);
    const TlsIdentity otherTls = TlsIdentity::derive(other);

    // Only the public key is compared between the two derivations; the certificates need not match
    // byte for byte, but both must pass the binding check below.
    EXPECT_EQ(first.spkiDer(), again.spkiDer()) << "the same identity, the same TLS key";
    EXPECT_NE(first.spkiDer(), otherTls.spkiDer());
    EXPECT_EQ(EVP_PKEY_get_base_id(first.privateKey()), EVP_PKEY_EC);
    char group[32] = {};
    // Asserted, since the comparison after it reads the buffer this call fills. OpenSSL's name for
    // the P-256 curve is prime256v1.
    ASSERT_EQ(EVP_PKEY_get_utf8_string_param(first.privateKey(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr), 1);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(first.spkiSha256Base64().size(), 44u);

    EXPECT_TRUE(tlsBindingHolds(first.certificateDer(), node.publicKey()));
    EXPECT_TRUE(tlsBindingHolds(again.certificateDer(), node.publicKey()));
    EXPECT_FALSE(tlsBindingHolds(first.certificateDer(), other.publicKey())) << "another node's key";
    EXPECT_FALSE(tlsBindingHolds(otherTls.certificateDer(), node.publicKey()));
    // Cut-off DER must give false, not an exception or a crash.
    EXPECT_FALSE(tlsBindingHolds(first.certificateDer().left(100), node.publicKey()));

    EXPECT_EQ(referenceCheck(first.certificateDer(), node.publicKey()), 0);
    EXPECT_EQ(referenceCheck(first.certificateDer(), other.publicKey()), 1);
}

// Someone who copies the node's certificate names onto a key of their own gets nowhere: the
// identity's signature covers the certificate's key.
TEST(TlsIdentity, ACertificateWithAnotherKeyUnderTheSameNamesFails)
{
    const auto node = Ed25519KeyPair::fromSeed(seedOf('a'));
    const TlsIdentity real = TlsIdentity::derive(node);
    const TlsIdentity attacker = TlsIdentity::derive(Ed25519KeyPair::fromSeed(seedOf('z')));
    // The result is well formed and signed by its own key, so the refusals below rest on the
    // identity's signature, which was made for the real key.
    const QByteArray forged = withKey(real.certificateDer(), attacker.privateKey());
    ASSERT_FALSE(forged.isEmpty());
    EXPECT_FALSE(tlsBindingHolds(forged, node.publicKey()));
    EXPECT_EQ(referenceCheck(forged, node.publicKey()), 1);
}
