// The node's signing identity: its text forms and signatures, and its seed from the key store.
#include "KeyStoreFixture.h"

#include "pairing/StorageKeys.h"

#include <QRegularExpression>

using namespace nookbox;
using namespace nookbox::test;

namespace {

// fromHex skips characters that are not hex digits, so a mistyped constant yields fewer bytes
// instead of an error.
QByteArray unhex(const char *h)
{
    return QByteArray::fromHex(QByteArray(h));
}

// RFC 8032, section 7.1, TEST 1.
const char *kRfcSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char *kRfcSignatureOfEmpty =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";

// A seed whose public key begins with the byte 0x05 (059ca4e1c7364ef5...).
const char *kSeedOfLeading05 = "0000000000000000000000000000000000000000000000000000000000000215";

// Gives an empty array when the prefix is missing or the base64 does not decode; the 32-byte size
// check in the signature test then catches a malformed text form.
QByteArray publicKeyOf(const std::string &publicKeyString)
{
    const std::string prefix = "ed25519:";
    if (publicKeyString.rfind(prefix, 0) != 0)
        return {};
    return crypto::base64DecodeStrict(publicKeyString.substr(prefix.size())).value_or(QByteArray());
}

}  // namespace

TEST(StorageKeys, TextFormsFollowTheSeed)
{
    const StorageKeys a(unhex(kRfcSeed));
    const StorageKeys b(unhex(kRfcSeed));
    EXPECT_EQ(a.publicKeyString(), "ed25519:11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
    // The fingerprint is the first eight bytes of the public key in hex; the base64 above starts
    // with 11qY, which decodes to the same d7 5a 98.
    EXPECT_EQ(a.fingerprint(), "d7:5a:98:01:82:b1:0a:b7");
    EXPECT_EQ(b.publicKeyString(), a.publicKeyString());
    EXPECT_EQ(b.fingerprint(), a.fingerprint());
    // Eight characters of prefix plus 44 of padded base64 for the 32 key bytes make 52.
    EXPECT_EQ(a.publicKeyString().size(), 52u);

    const StorageKeys other(bytes32('o'));
    EXPECT_NE(other.publicKeyString(), a.publicKeyString());
    EXPECT_NE(other.fingerprint(), a.fingerprint());
}

TEST(StorageKeys, FingerprintKeepsLeadingZeros)
{
    const StorageKeys keys(unhex(kSeedOfLeading05));
    // The test needs a first byte below 0x10: with any other key the padding of 5 to 05 would go
    // untested.
    ASSERT_EQ(keys.publicKeyBytes().at(0), 0x05);
    EXPECT_EQ(keys.fingerprint(), "05:9c:a4:e1:c7:36:4e:f5");
    EXPECT_TRUE(QRegularExpression("^([0-9a-f]{2}:){7}[0-9a-f]{2}$")
                    .match(QString::fromStdString(keys.fingerprint()))
                    .hasMatch());
}

TEST(StorageKeys, SignaturesVerifyWithTheAdvertisedKey)
{
    const StorageKeys keys(unhex(kRfcSeed));
    // Ed25519 signatures are deterministic, so the exact bytes can be compared.
    EXPECT_EQ(run(keys.sign(QByteArray())), unhex(kRfcSignatureOfEmpty));

    const QByteArray message("GET\n/hvn/relay\n1700000000\n");
    const QByteArray signature = run(keys.sign(message));
    ASSERT_EQ(signature.size(), 64);
    // Verifies with the key decoded from the text form, as a peer holding just that string would,
    // which ties the string to the signing key.
    const QByteArray advertised = publicKeyOf(keys.publicKeyString());
    ASSERT_EQ(advertised.size(), 32);
    EXPECT_TRUE(crypto::ed25519Verify(advertised, message, signature));
    EXPECT_FALSE(crypto::ed25519Verify(advertised, message + "x", signature));
    EXPECT_FALSE(crypto::ed25519Verify(publicKeyOf(StorageKeys(bytes32('o')).publicKeyString()), message, signature));
}

TEST_F(KeyStoreTest, IdentityComesFromTheKeyStoreSeedAndStaysTheSame)
{
    auto first = run(StorageKeys::loadOrCreate(keyStore(), folder()));
    const std::optional<QString> stored = entry(kSeedEntry);
    ASSERT_TRUE(stored);
    const StorageKeys fromEntry(*crypto::base64DecodeStrict(stored->toStdString()));
    EXPECT_EQ(first->publicKeyString(), fromEntry.publicKeyString());

    // A fresh folder with the same key store: equal identities show that the seed comes from the
    // store, not from files in the folder.
    QTemporaryDir otherFolder;
    auto second = run(StorageKeys::loadOrCreate(keyStore(), otherFolder.path()));
    EXPECT_EQ(second->publicKeyString(), first->publicKeyString());
    EXPECT_EQ(second->fingerprint(), first->fingerprint());
}
