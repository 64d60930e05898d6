/*
 * Derives a P-256 TLS key from an Ed25519 seed, issues a self-signed certificate for it, and
 * checks such certificates from the other side. Derivation runs in a fixed order: key, its DER
 * public key, the identity's signature over that, then the certificate that carries the signature.
 * The check rebuilds the signed message from the certificate's own key, so both sides must encode
 * that key to the same bytes. Failures while building throw CryptoError; the check answers false
 * instead.
 */
#include "crypto/TlsIdentity.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

namespace nookbox::crypto {

void PkeyFree::operator()(EVP_PKEY *key) const
{
    EVP_PKEY_free(key);
}

namespace {

[[noreturn]] void fail(const char *what)
{
    throw CryptoError(std::string("tls identity: ") + what);
}

// The free function is a template argument, so the deleter holds no state and each unique_ptr
// below stays as small as a raw pointer. BN_clear_free also zeroes the number, which matters for
// the private scalar.
template <typename T, void (*Free)(T *)>
struct Deleter {
    void operator()(T *p) const { Free(p); }
};
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX, EVP_KDF_CTX_free>>;
using Kdf = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF, EVP_KDF_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using ParamBuild = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Serves both as HKDF salt and as the start of the signed message. Changing it changes every
// derived key and stops existing bindings from verifying.
constexpr std::string_view kBindingDomain = "nookbox tls key v1";

// 32 bytes of HKDF-SHA256 from the seed; round numbers the rare retry when they are no scalar.
QByteArray derivedBytes(QByteArrayView seed, unsigned char round)
{
    Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    KdfCtx ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    if (!ctx)
        fail("HKDF");
    // The parameter array stores pointers, not copies, so salt, info and digest must live until
    // EVP_KDF_derive returns. The digest's size of 0 makes OpenSSL measure the string itself.
    std::string salt(kBindingDomain);
    std::string info = "p-256 private key";
    // The round byte is appended for round 0 too, making info 17 + 1 = 18 bytes. Leaving it out
    // there would change the keys in use.
    info.push_back(char(round));
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char *>(seed.data()), std::size_t(seed.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end(),
    };
    QByteArray out(32, '\0');
    if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), std::size_t(out.size()), params) != 1)
        fail("HKDF derive");
    return out;
}

// Takes candidates from HKDF until one is a valid scalar, then computes the public point and
// assembles both into an OpenSSL key. Nothing random enters, so the same seed leads through the
// same rounds to the same key.
Pkey p256KeyFromSeed(QByteArrayView seed)
{
    Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    BnCtx bnCtx(BN_CTX_new());
    if (!group || !bnCtx)
        fail("P-256 group");
    const BIGNUM *order = EC_GROUP_get0_order(group.get());
    Bignum scalar(BN_secure_new());
    for (unsigned char round = 0;; ++round) {
        QByteArray bytes = derivedBytes(seed, round);
        const bool made = BN_bin2bn(reinterpret_cast<const unsigned char *>(bytes.constData()), 32, scalar.get());
        // Wiped before the result is tested, so the failure path leaves no copy in this buffer
        // either.
        wipe(bytes);
        if (!made)
            fail("BN_bin2bn");
        // A private scalar must lie in 1 to order - 1. An unsuitable candidate is dropped rather
        // than reduced modulo the order, which would favour some keys. The order is so close to
        // 2^256 that a retry is needed about once in 2^32 seeds.
        if (!BN_is_zero(scalar.get()) && BN_cmp(scalar.get(), order) < 0)
            break;
        // Stops before the unsigned char wraps from 255 to 0, after which the loop would repeat
        // the same candidates forever.
        if (round == 255)
            fail("no P-256 scalar");
    }
    // The public point is the scalar times the curve's generator. Uncompressed it takes 65 bytes:
    // one format byte and two coordinates of 32.
    Point point(EC_POINT_new(group.get()));
    unsigned char pub[65];
    if (!point || EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, bnCtx.get()) != 1
        || EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub, bnCtx.get())
               != sizeof pub)
        fail("P-256 public point");

    // The builder only refers to the scalar and pub until OSSL_PARAM_BLD_to_param copies them, so
    // both must stay alive and unchanged up to that call.
    ParamBuild build(OSSL_PARAM_BLD_new());
    if (!build || OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1
        || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()) != 1
        || OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub) != 1)
        fail("P-256 parameters");
    Params params(OSSL_PARAM_BLD_to_param(build.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY *key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1
        || EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1)
        fail("P-256 key");
    return Pkey(key);
}

// Runs an OpenSSL i2d function through encode. Given a pointer to null, such a function allocates
// the buffer itself and returns its length, so the bytes are copied out and the buffer is released
// with OPENSSL_free.
template <typename Encode>
QByteArray der(Encode encode)
{
    unsigned char *buffer = nullptr;
    const int length = encode(&buffer);
    if (length <= 0)
        fail("DER encoding");
    QByteArray out(reinterpret_cast<const char *>(buffer), length);
    OPENSSL_free(buffer);
    return out;
}

// The value is in OpenSSL's configuration syntax, where a comma starts a new item. The binding URI
// passes through whole because URL-safe Base64 has no commas. The certificate is given as both
// issuer and subject because it signs itself; X509_add_ext stores a copy, so ext is still freed
// here.
void addExtension(X509 *cert, int nid, const std::string &value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1)
        fail("certificate extension");
}

}  // namespace

// For a P-256 key this gives 18 + 1 + 91 = 110 bytes. Signer and checker both call it, which keeps
// their messages identical.
QByteArray tlsBindingMessage(QByteArrayView spkiDer)
{
    QByteArray message(kBindingDomain.data(), qsizetype(kBindingDomain.size()));
    message.append('\0');
    message.append(spkiDer);
    return message;
}

TlsIdentity TlsIdentity::derive(const Ed25519KeyPair &identity)
{
    TlsIdentity out;
    out._key = p256KeyFromSeed(identity.seed());
    EVP_PKEY *key = out._key.get();
    out._spki = der([key](unsigned char **buffer) { return i2d_PUBKEY(key, buffer); });
    const QByteArray signature = identity.sign(tlsBindingMessage(out._spki));
    // Unpadded, the 32-byte key takes 43 characters and the 64-byte signature 86, so the URI has
    // 27 + 43 + 1 + 86 = 157.
    const std::string binding = std::string(kTlsBindingPrefix) + base64UrlEncode(identity.publicKey()) + ":"
                                + base64UrlEncode(signature);

    Cert cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1)
        fail("X509_new");
    // A serial of the key's own (positive, 127 bits), so that the certificate changes only with the key.
    auto serialBytes = Sha256::digest(out._spki);
    // Clearing the top bit keeps the number positive, and setting the next one fixes its length at
    // 127 bits: 0x9a becomes 0x1a, then 0x5a.
    serialBytes[0] &= 0x7f;
    serialBytes[0] |= 0x40;
    Bignum serial(BN_bin2bn(serialBytes.data(), 16, nullptr));
    if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
        fail("certificate serial");
    // This name belongs to the certificate and is edited in place. The entry must be added before
    // the name is copied to the issuer, so that the two are equal.
    X509_NAME *name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("nookbox"), -1, -1,
                                   0)
            != 1
        || X509_set_issuer_name(cert.get(), name) != 1)
        fail("certificate name");
    // No expiry a client should act on: the binding is what is checked, for as long as the identity lives.
    if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "20000101000000Z") != 1
        || ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "99991231235959Z") != 1)
        fail("certificate validity");
    if (X509_set_pubkey(cert.get(), key) != 1)
        fail("certificate key");
    addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), NID_subject_alt_name, "URI:" + binding);
    // Signing comes last because the signature covers all the fields set above. X509_sign returns
    // the signature's size, hence the test against 0 and not 1.
    if (X509_sign(cert.get(), key, EVP_sha256()) <= 0)
        fail("certificate signature");
    X509 *raw = cert.get();
    out._certificate = der([raw](unsigned char **buffer) { return i2d_X509(raw, buffer); });
    return out;
}

std::string TlsIdentity::spkiSha256Base64() const
{
    // 32 bytes become 44 characters, the last of them "=".
    const auto digest = Sha256::digest(_spki);
    return base64Encode(QByteArrayView(reinterpret_cast<const char *>(digest.data()), qsizetype(digest.size())));
}

bool tlsBindingHolds(QByteArrayView certificateDer, QByteArrayView identityPublicKey)
{
    if (identityPublicKey.size() != 32)
        return false;
    // d2i_X509 moves input past what it parsed; comparing it with the end refuses extra bytes
    // after the certificate.
    const auto *input = reinterpret_cast<const unsigned char *>(certificateDer.data());
    Cert cert(d2i_X509(nullptr, &input, long(certificateDer.size())));
    if (!cert || input != reinterpret_cast<const unsigned char *>(certificateDer.data()) + certificateDer.size())
        return false;
    // Null when the extension is absent, cannot be decoded or occurs more than once.
    Names names(static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
    if (!names)
        return false;
    X509_PUBKEY *publicKey = X509_get_X509_PUBKEY(cert.get());
    if (!publicKey)
        return false;
    unsigned char *spkiBuffer = nullptr;
    const int spkiLength = i2d_X509_PUBKEY(publicKey, &spkiBuffer);
    if (spkiLength <= 0)
        return false;
    const QByteArray spki(reinterpret_cast<const char *>(spkiBuffer), spkiLength);
    OPENSSL_free(spkiBuffer);
    const QByteArray message = tlsBindingMessage(spki);

    // An entry that does not fit is skipped rather than ending the search, so other names may
    // stand beside the binding; one that verifies is enough.
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME *entry = sk_GENERAL_NAME_value(names.get(), i);
        if (entry->type != GEN_URI)
            continue;
        const ASN1_IA5STRING *uri = entry->d.uniformResourceIdentifier;
        const std::string_view text(reinterpret_cast<const char *>(ASN1_STRING_get0_data(uri)),
                                    std::size_t(ASN1_STRING_length(uri)));
        if (!text.starts_with(kTlsBindingPrefix))
            continue;
        const std::string_view rest = text.substr(kTlsBindingPrefix.size());
        // The first colon is the separator, since URL-safe Base64 contains none. A further colon
        // would land in the signature part and fail to decode.
        const auto colon = rest.find(':');
        if (colon == std::string_view::npos)
            continue;
        const auto key = base64UrlDecodeStrict(rest.substr(0, colon));
        const auto signature = base64UrlDecodeStrict(rest.substr(colon + 1));
        // The comparison with identityPublicKey ties the binding to the expected node; the
        // signature alone would only show that some Ed25519 key vouched for this certificate.
        if (key && signature && *key == identityPublicKey && ed25519Verify(*key, message, *signature))
            return true;
    }
    return false;
}

}  // namespace nookbox::crypto
