#pragma once
// Request signatures: every API request but health and pairing carries its device's node id,
// public key, a timestamp and an Ed25519 signature over method, path with query, timestamp and
// the body's SHA-256. The verifier decides whether a request is authentic and comes from a
// paired, unrevoked device.

#include "models/Config.h"
#include "models/Identifiers.h"
#include "models/Records.h"
#include "platform/Executor.h"

#include <QByteArray>

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nookbox {

class SignatureVerifier {
public:
    // Seconds since the epoch; nowSeconds unless a test fixes the clock.
    using Clock = std::function<std::int64_t()>;
    // Given a node id and a public key text: is this a paired, unrevoked device? May throw
    // (a database failure); the error then reaches the caller of verify.
    using PairedTest = std::function<bool(const std::string &nodeId, const std::string &pubkey)>;

    static constexpr std::int64_t kDefaultClockSkew = kClockSkewSeconds;
    static constexpr std::size_t kMaxNodeIdLength = nookbox::kMaxNodeIdLength;
    static constexpr std::size_t kMaxPubkeyLength = 64;
    static constexpr std::size_t kMaxSignatureLength = 128;

    explicit SignatureVerifier(std::int64_t clockSkewSeconds = kDefaultClockSkew, Clock clock = {});

    std::int64_t clockSkew() const { return _clockSkew; }
    // The verifier's time, seconds since the epoch.
    std::int64_t now() const { return _clock(); }

    // The full check, first failing step deciding. The body enters as its SHA-256 (lower-case
    // hex), computed once by the HTTP layer while the body arrived.
    AuthResult verify(std::string_view bodySha256Hex, const std::optional<SignatureHeaders> &headers,
                      const PairedTest &isPaired, std::string_view method, std::string_view uri) const;

    // The same check with the signature verification on the executor's strand, so the event
    // loop serves other requests while it runs. The paired-identity test runs on the
    // executor's loop thread, which must be the caller's.
    QCoro::Task<AuthResult> verifyOffLoop(Executor &executor, Executor::Strand &strand, std::string bodySha256Hex, std::optional<SignatureHeaders> headers,
                                          PairedTest isPaired, std::string method, std::string uri) const;
    // The steps that need no body (headers present, limits, time window, key and signature
    // encodings): ok when they pass. Lets the server refuse a request before reading its body;
    // a failure here is exactly the result verify would give.
    AuthResult precheck(const std::optional<SignatureHeaders> &headers) const;

    // The path of the request target, then "?" and the query when the query is not empty, both
    // as they appear in the target.
    static std::string canonicalPath(std::string_view uri);
    // method, canonical path, decimal timestamp and body hash, joined by line feeds.
    static std::string canonicalString(std::string_view bodySha256Hex, std::string_view method,
                                       std::string_view canonicalPath, std::int64_t timestamp);

    // 1 to 256 characters from A-Z a-z 0-9 . _ : -
    static bool isValidNodeId(std::string_view nodeId);

private:
    struct DecodedHeaders {
        QByteArray publicKey;
        QByteArray signature;
    };
    // Steps 1 to 7; fills decoded when they pass.
    AuthResult _checkHeaders(const std::optional<SignatureHeaders> &headers, DecodedHeaders *decoded) const;
    // "ed25519:" + canonical padded standard Base64 of 32 bytes -> the key bytes.
    static std::optional<QByteArray> _decodePubkey(std::string_view text);

    std::int64_t _clockSkew;
    Clock _clock;
};

}  // namespace nookbox
