#pragma once
// Test clients for the node's HTTP API, over real sockets on 127.0.0.1.
//
// The server under test runs on the test thread's Qt event loop, so the clients here are
// blocking POSIX-socket clients meant to run on another thread: runOffThread runs a function
// on a new thread while the test thread keeps the event loop turning, and returns its result.

#include "crypto/Crypto.h"

#include <QCoroTask>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/Await.h"

struct ssl_st;

namespace nookbox::test {

using namespace std::chrono_literals;

struct HttpResult {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // First header of that name, case-insensitive.
    std::optional<std::string> header(std::string_view name) const;
};

// How a client speaks to the node: plain HTTP, or HTTP over TLS on the same port. The TLS client
// verifies no certificate (a test checks the identity binding itself, as a device does).
struct Transport {
    bool tls = false;
    // The highest TLS version the client offers (an OpenSSL version constant); 0: TLS 1.3.
    int maxTlsVersion = 0;

    static Transport plain() { return {}; }
    static Transport overTls() { return {.tls = true}; }
};

// A blocking client connection to 127.0.0.1:port. Every call gives up after the timeout, so a
// test never hangs on a server that does not answer.
class RawConnection {
public:
    explicit RawConnection(int port, std::chrono::milliseconds timeout = 30s);
    // Over TLS when the transport says so: throws std::runtime_error when the handshake fails.
    RawConnection(int port, Transport transport, std::chrono::milliseconds timeout = 30s);
    // From another loopback source address (127.0.0.2, ...), as another client would come.
    RawConnection(int port, const char *sourceAddress, std::chrono::milliseconds timeout = 30s);
    // Takes over a connected socket, for instance the caller's end of a server's connection
    // made inside the process (it is made blocking, with the time-out).
    struct Connected {
        int fd;
    };
    explicit RawConnection(Connected socket, std::chrono::milliseconds timeout = 30s);
    ~RawConnection();
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;

    // Throws std::runtime_error when the bytes cannot be sent.
    void send(std::string_view bytes);
    // False when the peer is gone (reset, closed).
    bool trySend(std::string_view bytes);
    // Sends what the peer takes before the time-out (or an error); returns how many bytes went.
    std::size_t sendSome(std::string_view bytes);
    // One response; "100 Continue" counts as one. Absent when the connection ends (or the time
    // runs out) before a complete response arrived. toHeadRequest: the response has no body.
    std::optional<HttpResult> readResponse(bool toHeadRequest = false);
    // True when the server closes the connection (end of stream or reset) within the time; bytes
    // that arrive meanwhile are discarded.
    bool waitClosed(std::chrono::milliseconds within = 10s);
    // Everything until the server closes, read at most `step` bytes at a time with a pause after
    // each read: a slow reader.
    std::string readToEnd(std::size_t step, std::chrono::milliseconds pause);
    // True when something (bytes or the end of the stream) arrives within the time.
    bool readable(std::chrono::milliseconds within);
    void close();
    // The server's certificate (DER) of a TLS connection; empty for a plain one.
    std::string peerCertificateDer() const;

private:
    // Reads more into the buffer; false at the end of the stream, on an error or time-out.
    bool _fill();
    // One receive or send, through TLS on a TLS connection: as recv and send answer.
    long _receive(char *into, std::size_t capacity);
    long _send(const char *from, std::size_t length);

    int _fd = -1;
    ssl_st *_ssl = nullptr;
    std::string _buffer;
};

// Sends the bytes on a new connection and reads one response (skipping a "100 Continue").
// Blocking: call it inside runOffThread.
std::optional<HttpResult> exchangeOnce(int port, std::string_view bytes, bool toHeadRequest = false,
                                       Transport transport = {});

// Keeps the Qt event loop of this thread running until done is set.
void spinEventLoopUntil(const std::atomic<bool> &done);

// Runs the Qt event loop until cond holds or the time is up; returns cond().
bool waitUntil(const std::function<bool()> &cond, std::chrono::milliseconds limit = 5s);

// Runs fn on a new thread while this thread runs its event loop; returns fn's result or
// rethrows its exception.
template <class Fn>
auto runOffThread(Fn &&fn) -> std::invoke_result_t<Fn &>
{
    using R = std::invoke_result_t<Fn &>;
    std::atomic<bool> done{false};
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<R>, int, R>> result;
    std::thread worker([&] {
        try {
            if constexpr (std::is_void_v<R>)
                fn();
            else
                result.emplace(fn());
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    });
    spinEventLoopUntil(done);
    worker.join();
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>)
        return std::move(*result);
}

struct SignedRequest {
    std::string method = "GET";
    std::string target = "/";
    std::string body{};
    // Sent after the signature headers.
    std::vector<std::pair<std::string, std::string>> headers{};
    // Signing time; default now.
    std::optional<std::int64_t> timestamp{};
    // Header text sent instead of the decimal timestamp (the signature still covers the value).
    std::optional<std::string> timestampText{};
    // Sign this target (or body) instead of the one sent.
    std::optional<std::string> signedTarget{};
    std::optional<std::string> signedBody{};
    // Header values sent instead of the real ones.
    std::optional<std::string> nodeId{};
    std::optional<std::string> pubkey{};
    std::optional<std::string> signature{};
    // Send the body with chunked transfer encoding instead of Content-Length.
    bool chunked = false;
};

// A device: signs requests with its Ed25519 key under its node id.
class SigningClient {
public:
    SigningClient(int port, const crypto::Ed25519KeyPair &key, std::string nodeId, Transport transport = {});
    SigningClient(SigningClient &&) = default;

    int port() const { return _port; }
    // The same device over another transport.
    SigningClient over(Transport transport) const { return SigningClient(_port, _key, _nodeId, transport); }
    const Transport &transport() const { return _transport; }
    const std::string &nodeId() const { return _nodeId; }
    // The same device talking to another port (a node started again).
    SigningClient atPort(int port) const { return SigningClient(port, _key, _nodeId, _transport); }
    std::string pubkeyText() const;

    // The four X-HVN header lines for a request whose body has this SHA-256.
    std::string signatureHeaders(std::string_view method, std::string_view target, std::string_view bodySha256Hex,
                                 std::int64_t timestamp) const;
    // The full request: request line, Host, signature headers, extra headers, body framing, body.
    // Sent with "Connection: close" unless request.headers says otherwise.
    std::string build(const SignedRequest &request) const;
    // Sends the request on a new connection, from another thread, and reads the response.
    HttpResult send(const SignedRequest &request) const;

private:
    int _port;
    crypto::Ed25519KeyPair _key;
    std::string _nodeId;
    Transport _transport;
};

std::string publicKeyText(const crypto::Ed25519KeyPair &key);

}  // namespace nookbox::test
