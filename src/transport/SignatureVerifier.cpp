/*
 * Decides whether a request's signature holds and its signer is paired, going from cheap checks to
 * costly ones. Limits, time window and encodings come first, then the Ed25519 check over the
 * canonical string, then the caller's paired test. verify and verifyOffLoop run the same steps and
 * differ in where the signature is checked; precheck stops after the first group.
 */
#include "transport/SignatureVerifier.h"

#include "models/Identifiers.h"

#include "crypto/Crypto.h"

#include "platform/Executor.h"
#include "transport/http/HttpText.h"

#include <array>

namespace nookbox {

SignatureVerifier::SignatureVerifier(std::int64_t clockSkewSeconds, Clock clock)
    : _clockSkew(clockSkewSeconds)
    , _clock(clock ? std::move(clock) : Clock(&nowSeconds))
{
}

// The namespace must be spelled out: inside the class the bare name is this function, which would
// call itself.
bool SignatureVerifier::isValidNodeId(std::string_view nodeId) { return nookbox::isValidNodeId(nodeId); }

std::optional<QByteArray> SignatureVerifier::_decodePubkey(std::string_view text) { return crypto::decodePublicKeyText(text); }

// The order decides which result a request with several faults gets: a stale timestamp with an
// undecodable key is badTimestamp, but a malformed node id wins over both as badSignature. The
// length limits come before the decoding, so oversized text is never decoded.
AuthResult SignatureVerifier::_checkHeaders(const std::optional<SignatureHeaders> &headers,
                                            DecodedHeaders *decoded) const
{
    if (!headers)
        return AuthResult::missingHeaders;
    const SignatureHeaders &h = *headers;
    if (!isValidNodeId(h.nodeId))
        return AuthResult::badSignature;
    if (h.pubkey.size() > kMaxPubkeyLength)
        return AuthResult::badSignature;
    if (h.signature.size() > kMaxSignatureLength)
        return AuthResult::badSignature;
    // Compared without subtracting, so that no timestamp can overflow.
    const std::int64_t now = _clock();
    // Both ends are included: with a skew of 30 and now at 1000, timestamps 970 to 1030 pass.
    if (h.timestamp < now - _clockSkew || h.timestamp > now + _clockSkew)
        return AuthResult::badTimestamp;
    auto key = _decodePubkey(h.pubkey);
    if (!key)
        return AuthResult::badSignature;
    auto signature = crypto::base64DecodeStrict(h.signature);
    if (!signature || signature->size() != 64)
        return AuthResult::badSignature;
    // Null when only the verdict is wanted, as from precheck. Filled after the last check, so a
    // failure leaves it untouched.
    if (decoded) {
        decoded->publicKey = std::move(*key);
        decoded->signature = std::move(*signature);
    }
    return AuthResult::ok;
}

AuthResult SignatureVerifier::precheck(const std::optional<SignatureHeaders> &headers) const
{
    return _checkHeaders(headers, nullptr);
}

namespace {
bool signatureValid(const QByteArray &publicKey, const QByteArray &signature, const std::string &message)
{
    // An error thrown by the crypto call counts as an invalid signature, so it ends in a refusal
    // instead of reaching the caller.
    try {
        return crypto::ed25519Verify(publicKey, QByteArrayView(message.data(), qsizetype(message.size())), signature);
    } catch (const std::exception &) {
        return false;
    }
}

}  // namespace

AuthResult SignatureVerifier::verify(std::string_view bodySha256Hex, const std::optional<SignatureHeaders> &headers,
                                     const PairedTest &isPaired, std::string_view method, std::string_view uri) const
{
    DecodedHeaders decoded;
    const AuthResult early = _checkHeaders(headers, &decoded);
    if (early != AuthResult::ok)
        return early;
    const std::string message = canonicalString(bodySha256Hex, method, canonicalPath(uri), headers->timestamp);
    if (!signatureValid(decoded.publicKey, decoded.signature, message))
        return AuthResult::badSignature;
    // Asked last, so a request with a bad signature costs no lookup and learns nothing about
    // pairing. The signed text does not contain the node id, so the test gets the id together with
    // the key that verified.
    return isPaired(headers->nodeId, headers->pubkey) ? AuthResult::ok : AuthResult::notPaired;
}

// The texts and the test are taken by value because the coroutine still needs them after it
// suspends. The verifier, executor and strand are only referred to and must outlive the task.
QCoro::Task<AuthResult> SignatureVerifier::verifyOffLoop(Executor &executor, Executor::Strand &strand,
                                                         std::string bodySha256Hex,
                                                         std::optional<SignatureHeaders> headers, PairedTest isPaired,
                                                         std::string method, std::string uri) const
{
    DecodedHeaders decoded;
    const AuthResult early = _checkHeaders(headers, &decoded);
    if (early != AuthResult::ok)
        co_return early;
    std::string message = canonicalString(bodySha256Hex, method, canonicalPath(uri), headers->timestamp);
    // Kept in a named local: a temporary awaiter holding a lambda inside co_await trips g++ 12.
    auto check = executor.run(strand, [key = decoded.publicKey, sig = decoded.signature, msg = std::move(message)] {
        return signatureValid(key, sig, msg);
    });
    const bool valid = co_await check;
    if (!valid)
        co_return AuthResult::badSignature;
    // Asked after the wait, so the answer reflects the pairing as it stands then, not as it stood
    // when the check was queued.
    co_return isPaired(headers->nodeId, headers->pubkey) ? AuthResult::ok : AuthResult::notPaired;
}

std::string SignatureVerifier::canonicalPath(std::string_view uri)
{
    const http::TargetParts parts = http::splitTarget(uri);
    std::string out(parts.path);
    // A bare "?" is dropped: "/a?" and "/a" give the same text, "/a?x=1" stays whole.
    if (!parts.query.empty()) {
        out += '?';
        out.append(parts.query);
    }
    return out;
}

// The signer must build exactly these bytes, so a change of order, separator or number format
// makes existing signers fail. GET of /a at 1000 gives "GET", "/a", "1000" and the hash on four
// lines, with no line feed at the end.
std::string SignatureVerifier::canonicalString(std::string_view bodySha256Hex, std::string_view method,
                                               std::string_view canonicalPath, std::int64_t timestamp)
{
    const std::string ts = std::to_string(timestamp);
    std::string out;
    out.reserve(method.size() + canonicalPath.size() + ts.size() + bodySha256Hex.size() + 3);
    out.append(method);
    out += '\n';
    out.append(canonicalPath);
    out += '\n';
    out.append(ts);
    out += '\n';
    out.append(bodySha256Hex);
    return out;
}

}  // namespace nookbox
