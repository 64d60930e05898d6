/*
 * Wraps OpenSSL's EVP calls and a base64 codec in functions that take Qt byte views and return
 * owned results. Failures of hashing, encryption, signing and random generation throw CryptoError,
 * while signature checks return false and decoders return nullopt, since bad input is an ordinary
 * outcome there. Fixed-size keys, nonces, tags and seeds are measured before their raw pointers
 * reach OpenSSL, which is not told their length in most of these calls. Signature verification
 * keeps its decoded keys and context per thread, so it needs no lock.
 */
#include "crypto/Crypto.h"
#include "crypto/ThreadState.h"

#include "models/Identifiers.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <string>
#include <unordered_map>

namespace nookbox::crypto {

namespace {

[[noreturn]] void fail(const char *what)
{
    throw CryptoError(std::string("crypto: ") + what);
}

// These deleters free a context on each way out, including when fail() throws halfway through an
// operation.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Only reinterprets the pointer: the bytes stay owned by whatever the view refers to and must
// outlive the use.
const unsigned char *u8(QByteArrayView v)
{
    return reinterpret_cast<const unsigned char *>(v.data());
}

}  // namespace

// ---- SHA-256 ----

Sha256::Sha256()
    : _ctx(EVP_MD_CTX_new())
{
    if (!_ctx)
        fail("EVP_MD_CTX_new");
    // Starts the first digest, so a new object takes update() at once.
    reset();
}

Sha256::~Sha256()
{
    // The pointer is null after a move, and freeing null does nothing.
    EVP_MD_CTX_free(_ctx);
}

Sha256::Sha256(Sha256 &&other) noexcept
    : _ctx(other._ctx)
{
    // Without this both objects would free the same context. The moved-from object has none, so it
    // must not hash again until another Sha256 is assigned to it.
    other._ctx = nullptr;
}

Sha256 &Sha256::operator=(Sha256 &&other) noexcept
{
    // The old context goes to other, whose destructor frees it; assigning an object to itself
    // changes nothing.
    std::swap(_ctx, other._ctx);
    return *this;
}

void Sha256::reset()
{
    // Initialising a used context discards its earlier input, which is how one object serves
    // several digests.
    if (EVP_DigestInit_ex(_ctx, EVP_sha256(), nullptr) != 1)
        fail("sha256 init");
}

void Sha256::update(const void *data, std::size_t len)
{
    // An empty view may carry a null pointer, so zero length never reaches OpenSSL.
    if (len && EVP_DigestUpdate(_ctx, data, len) != 1)
        fail("sha256 update");
}

void Sha256::update(QByteArrayView data)
{
    update(data.data(), static_cast<std::size_t>(data.size()));
}

std::array<std::uint8_t, 32> Sha256::finish()
{
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    // Finalising ends the digest: call reset() before the next update() or finish().
    if (EVP_DigestFinal_ex(_ctx, out.data(), &len) != 1 || len != 32)
        fail("sha256 final");
    return out;
}

std::string Sha256::finishHex()
{
    const auto d = finish();
    return toHex(QByteArrayView(reinterpret_cast<const char *>(d.data()), 32));
}

std::array<std::uint8_t, 32> Sha256::digest(QByteArrayView data)
{
    Sha256 h;
    h.update(data);
    return h.finish();
}

std::string Sha256::hex(QByteArrayView data)
{
    Sha256 h;
    h.update(data);
    return h.finishHex();
}

std::string toHex(QByteArrayView bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.resize(static_cast<std::size_t>(bytes.size()) * 2);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        // Without the unsigned cast, a byte from 0x80 up could be negative and index before the
        // digits. 0xAF gives 10 and 15, written "af".
        const auto b = static_cast<unsigned char>(bytes[i]);
        out[2 * i] = digits[b >> 4];
        out[2 * i + 1] = digits[b & 0xF];
    }
    return out;
}

// ---- AES-256-GCM ----

namespace aesgcm {

// The caller supplies the nonce and must never use one twice with the same key: GCM loses both
// secrecy and authenticity if that happens.
Sealed encrypt(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext)
{
    if (key.size() != kKeySize)
        fail("AES-256-GCM key must be 32 bytes");
    if (nonce.size() != kNonceSize)
        fail("AES-GCM nonce must be 12 bytes");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // The cipher is chosen first, then the nonce length, and only then are key and nonce loaded,
    // because the length setting needs a cipher and decides how many nonce bytes are read.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1
        || EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce)) != 1)
        fail("AES-GCM encrypt init");
    Sealed out;
    // GCM adds no padding, so the ciphertext is as long as the plaintext.
    out.ciphertext.resize(plaintext.size());
    int len = 0;
    qsizetype done = 0;
    // EVP takes int lengths: feed large inputs in pieces.
    constexpr qsizetype kChunk = 1 << 30;
    while (done < plaintext.size()) {
        // An input of 2.5 GiB goes through as 1, 1 and 0.5 GiB, with done marking where the next
        // piece is read and written.
        const qsizetype n = std::min(kChunk, plaintext.size() - done);
        if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.ciphertext.data()) + done, &len,
                              u8(plaintext) + done, static_cast<int>(n))
            != 1)
            fail("AES-GCM encrypt");
        done += len;
    }
    // Writes no further bytes in GCM but completes the tag, which can be fetched only afterwards.
    if (EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.ciphertext.data()) + done, &len) != 1)
        fail("AES-GCM encrypt final");
    out.tag.resize(kTagSize);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.tag.data()) != 1)
        fail("AES-GCM get tag");
    return out;
}

QByteArray decrypt(QByteArrayView key, QByteArrayView nonce, QByteArrayView ciphertext, QByteArrayView tag)
{
    if (key.size() != kKeySize)
        fail("AES-256-GCM key must be 32 bytes");
    if (nonce.size() != kNonceSize)
        fail("AES-GCM nonce must be 12 bytes");
    if (tag.size() != kTagSize)
        fail("AES-GCM tag must be 16 bytes");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1
        || EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce)) != 1)
        fail("AES-GCM decrypt init");
    QByteArray plain;
    // The buffer receives plaintext before the tag has been checked, so nothing in it may leave
    // this function until the final call succeeds.
    plain.resize(ciphertext.size());
    int len = 0;
    qsizetype done = 0;
    constexpr qsizetype kChunk = 1 << 30;
    while (done < ciphertext.size()) {
        const qsizetype n = std::min(kChunk, ciphertext.size() - done);
        if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(plain.data()) + done, &len,
                              u8(ciphertext) + done, static_cast<int>(n))
            != 1)
            fail("AES-GCM decrypt");
        done += len;
    }
    // The control call takes a non-const pointer, so it gets a copy of the tag.
    QByteArray tagCopy = tag.toByteArray();
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tagCopy.data()) != 1)
        fail("AES-GCM set tag");
    // The tag comparison happens here, which is why the expected tag had to be set first. On a
    // mismatch the unverified plaintext is scrubbed before throwing.
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(plain.data()) + done, &len) != 1) {
        wipe(plain);
        throw CryptoError("AES-GCM authentication failed");
    }
    return plain;
}

}  // namespace aesgcm

// ---- Ed25519 ----

Ed25519KeyPair Ed25519KeyPair::fromSeed(QByteArrayView seed32)
{
    if (seed32.size() != 32)
        fail("Ed25519 seed must be 32 bytes");
    Ed25519KeyPair kp;
    // Held by kp from the start, so a later failure releases the key through the destructor.
    kp._pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, u8(seed32), 32);
    if (!kp._pkey)
        fail("Ed25519 key from seed");
    // Copies the bytes, so the caller may wipe its own seed afterwards, as generate() does.
    kp._seed = seed32.toByteArray();
    kp._public.resize(32);
    std::size_t len = 32;
    if (EVP_PKEY_get_raw_public_key(kp._pkey, reinterpret_cast<unsigned char *>(kp._public.data()), &len) != 1
        || len != 32)
        fail("Ed25519 public key");
    return kp;
}

Ed25519KeyPair Ed25519KeyPair::generate()
{
    QByteArray seed = randomBytes(32);
    auto kp = fromSeed(seed);
    wipe(seed);
    return kp;
}

Ed25519KeyPair::~Ed25519KeyPair()
{
    EVP_PKEY_free(_pkey);
    // The seed is overwritten only if no copy taken through seed() still shares its buffer; wipe()
    // leaves shared memory alone.
    wipe(_seed);
}

Ed25519KeyPair::Ed25519KeyPair(Ed25519KeyPair &&other) noexcept
    : _pkey(other._pkey)
    , _seed(std::move(other._seed))
    , _public(std::move(other._public))
{
    // Leaves the key with one owner, so it is freed once.
    other._pkey = nullptr;
}

Ed25519KeyPair &Ed25519KeyPair::operator=(Ed25519KeyPair &&other) noexcept
{
    // The previous key and seed move to other and are freed and wiped when it is destroyed.
    std::swap(_pkey, other._pkey);
    std::swap(_seed, other._seed);
    std::swap(_public, other._public);
    return *this;
}

QByteArray Ed25519KeyPair::sign(QByteArrayView message) const
{
    MdCtx ctx(EVP_MD_CTX_new());
    // No digest is named because Ed25519 hashes internally. For the same reason the message is
    // signed in one call instead of being fed in parts.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, _pkey) != 1)
        fail("Ed25519 sign init");
    QByteArray sig(64, '\0');
    std::size_t len = 64;
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(sig.data()), &len, u8(message),
                       static_cast<std::size_t>(message.size()))
            != 1
        || len != 64)
        fail("Ed25519 sign");
    return sig;
}

namespace {
// Decoded public keys of recent signers. Decoding a key (point decompression and the provider
// lookup behind EVP_PKEY_new_raw_public_key) costs a noticeable share of a verification, and a
// node sees the same few devices again and again.
class PublicKeyCache {
public:
    ~PublicKeyCache()
    {
        for (auto &[k, v] : _keys)
            EVP_PKEY_free(v);
    }
    // The cache keeps ownership of the returned key. Use it before the next get() on this thread,
    // as a miss on a full cache frees the stored keys. The view must hold 32 bytes, which
    // ed25519Verify checks first.
    EVP_PKEY *get(QByteArrayView publicKey32)
    {
        const std::string key(publicKey32.data(), static_cast<std::size_t>(publicKey32.size()));
        if (const auto it = _keys.find(key); it != _keys.end())
            return it->second;
        EVP_PKEY *pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u8(publicKey32), 32);
        // A key that OpenSSL refuses is not remembered and is tried afresh next time.
        if (!pkey)
            return nullptr;
        // A full cache is emptied instead of tracking the oldest entry: the 257th distinct key
        // clears 256 and is then stored alone.
        if (_keys.size() >= kMaxKeys) {
            for (auto &[k, v] : _keys)
                EVP_PKEY_free(v);
            _keys.clear();
        }
        _keys.emplace(key, pkey);
        return pkey;
    }

private:
    static constexpr std::size_t kMaxKeys = 256;
    std::unordered_map<std::string, EVP_PKEY *> _keys;
};
}  // namespace

bool ed25519Verify(QByteArrayView publicKey32, QByteArrayView message, QByteArrayView signature64)
{
    if (publicKey32.size() != 32 || signature64.size() != 64)
        return false;
    // One cache and one context per thread, both living until the thread ends.
    thread_local PublicKeyCache cache;
    thread_local MdCtx ctx(EVP_MD_CTX_new());
    EVP_PKEY *pkey = cache.get(publicKey32);
    if (!pkey || !ctx)
        return false;
    // The context still carries the previous verification, perhaps a failed one, and must be
    // cleared before it is bound to another key.
    EVP_MD_CTX_reset(ctx.get());
    // Only 1 means a valid signature. Comparing with 1 also turns OpenSSL's negative error results
    // into false.
    return EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey) == 1
        && EVP_DigestVerify(ctx.get(), u8(signature64), 64, u8(message), static_cast<std::size_t>(message.size())) == 1;
}

// ---- random ----

QByteArray scrypt(QByteArrayView passphrase, QByteArrayView salt, std::uint64_t n, std::uint64_t r, std::uint64_t p,
                  int outLen)
{
    QByteArray out(outLen, Qt::Uninitialized);
    // Room for the 128 * n * r * p bytes scrypt works in, and a little more.
    const std::uint64_t maxMem = 128 * n * r * p + (std::uint64_t(1) << 20);
    // maxMem is a ceiling, beyond which OpenSSL fails. With n = 32768, r = 8 and p = 1 it is 32
    // MiB plus 1 MiB. The product is plain 64-bit arithmetic, so callers must keep the parameters
    // in range.
    if (EVP_PBE_scrypt(passphrase.data(), std::size_t(passphrase.size()),
                       reinterpret_cast<const unsigned char *>(salt.data()), std::size_t(salt.size()), n, r, p, maxMem,
                       reinterpret_cast<unsigned char *>(out.data()), std::size_t(out.size()))
        != 1)
        throw CryptoError("scrypt failed");
    return out;
}

QByteArray randomBytes(int count)
{
    QByteArray out(count, '\0');
    // Throws instead of returning the zero-filled buffer, which could otherwise pass for a key or
    // nonce. A count of zero gives an empty array.
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), count) != 1)
        fail("secure random generator failed");
    return out;
}

// ---- Base64 ----

namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encodeWith(QByteArrayView data, const char *alphabet, bool pad)
{
    std::string out;
    out.reserve(static_cast<std::size_t>((data.size() + 2) / 3 * 4));
    const auto *p = u8(data);
    qsizetype i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const qsizetype rest = data.size() - i;
    // One byte fills two characters, the second with four zero bits at its end: 0xFF becomes
    // "/w==" in the standard alphabet and "_w" in the URL one.
    if (rest == 1) {
        const std::uint32_t v = p[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad)
            out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad)
            out += '=';
    }
    return out;
}

std::optional<QByteArray> decodeWith(std::string_view text, const char *alphabet, bool padded)
{
    int rev[256];
    for (int &r : rev)
        r = -1;
    for (int k = 0; k < 64; ++k)
        rev[static_cast<unsigned char>(alphabet[k])] = k;

    std::size_t len = text.size();
    std::size_t padCount = 0;
    if (padded) {
        if (len % 4 != 0)
            return std::nullopt;
        // Strips at most two "="; a third stays in the text and fails the alphabet lookup below.
        while (padCount < 2 && len > 0 && text[len - 1] == '=') {
            --len;
            ++padCount;
        }
    } else if (len % 4 == 1) {
        // One character left over holds 6 bits, too few for a byte, so no encoder produces this
        // length.
        return std::nullopt;
    }
    QByteArray out;
    out.reserve(static_cast<qsizetype>(len * 3 / 4));
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < len; ++i) {
        const int v = rev[static_cast<unsigned char>(text[i])];
        if (v < 0)
            return std::nullopt;
        // Old bits fall off the top of acc harmlessly, since at most the lowest 12 are still
        // needed.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // The count of waiting bits runs 6, 12 down to 4, 10 down to 2, 8 down to 0, so four
        // characters release three bytes.
        if (bits >= 8) {
            bits -= 8;
            out.append(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Canonical form: the bits left over must be zero.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return out;
}
}  // namespace

std::string base64Encode(QByteArrayView data)
{
    return encodeWith(data, kStd, true);
}

std::string base64UrlEncode(QByteArrayView data)
{
    return encodeWith(data, kUrl, false);
}

std::optional<QByteArray> base64DecodeStrict(std::string_view text)
{
    auto out = decodeWith(text, kStd, true);
    // Encoding the result again holds the decoder to the exact text base64Encode would write.
    // Empty text passes and gives an empty array, not nullopt.
    if (!out || base64Encode(*out) != text)
        return std::nullopt;
    return out;
}

std::optional<QByteArray> decodePublicKeyText(std::string_view text)
{
    if (!text.starts_with(kPublicKeyPrefix))
        return std::nullopt;
    auto key = base64DecodeStrict(text.substr(kPublicKeyPrefix.size()));
    // Checks form and length only, not whether the 32 bytes work as a key.
    if (!key || key->size() != 32)
        return std::nullopt;
    return key;
}

std::optional<QByteArray> base64UrlDecodeStrict(std::string_view text)
{
    auto out = decodeWith(text, kUrl, false);
    if (!out || base64UrlEncode(*out) != text)
        return std::nullopt;
    return out;
}

// Uses OPENSSL_cleanse because a compiler may drop a plain memset on memory that is about to be
// released. The array ends up empty whether or not it was scrubbed.
void wipe(QByteArray &secret)
{
    // A shared buffer still belongs to someone else: only a sole owner may scrub it.
    if (!secret.isEmpty() && secret.isDetached())
        OPENSSL_cleanse(secret.data(), static_cast<std::size_t>(secret.size()));
    secret.clear();
}

void releaseThreadState()
{
    // Frees what OpenSSL holds for the calling thread. The cache and context in ed25519Verify are
    // separate and go when the thread exits.
    OPENSSL_thread_stop();
}

}  // namespace nookbox::crypto
