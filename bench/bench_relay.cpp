// Transfers through the relay next to the same transfers made directly, on one node process.
// This program is the relay (a TLS WebSocket server on 127.0.0.1 speaking the relay's messages)
// and the device: it waits for the node's agent to connect, then for each size uploads and
// downloads a blob directly and through the relay, and prints per case: throughput, the node's
// CPU time per MiB (from /proc), the node's peak resident memory above its idle figure, and the
// p99 latency of direct 4 KiB GETs made while a relayed transfer runs.
//
//   bench_relay SEED NODE_ID NODE_PORT NODE_PID RELAY_PORT CERT_PEM KEY_PEM RUNS MIB...
//   bench_relay SEED NODE_ID NODE_PORT NODE_PID RELAY_PORT CERT_PEM KEY_PEM holds MIB NODE_LOG
//
// The device must be paired (bench_sign setup). Every figure of a kind is the median of RUNS.
// "holds": the longest holds of the node's event loop (its probe's lines in NODE_LOG, the node
// started with NOOKBOX_LOG_LOOP_STEPS) while it reads a relayed upload of MIB whose body is
// written with a JSON escape for every "/", next to the same upload written plainly.
#include "crypto/Crypto.h"
#include "models/Config.h"
#include "models/Errors.h"

#include <QCryptographicHash>

#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace nookbox;
using Clock = std::chrono::steady_clock;

namespace {

std::string pubkeyText(const crypto::Ed25519KeyPair &kp)
{
    return "ed25519:" + crypto::base64Encode(kp.publicKey());
}

// Headers stay as name and value pairs because they leave in two forms: as text lines in a direct
// HTTP request, and as a JSON object in a relayed one.
struct Signed {
    std::vector<std::pair<std::string, std::string>> headers;
    // Each line ends in CRLF, so a caller adds just one more CRLF to close the request head.
    std::string lines() const
    {
        std::string out;
        for (const auto &[n, v] : headers)
            out += n + ": " + v + "\r\n";
        return out;
    }
};

// The timestamp is read once because the signed text and the X-HVN-Timestamp header must carry the
// same value. The target must likewise be the exact path that is later sent. bodySha256 is in hex;
// a GET passes the hash of an empty body.
Signed sign(const crypto::Ed25519KeyPair &kp, const std::string &nodeId, const std::string &method,
            const std::string &target, const std::string &bodySha256)
{
    const std::string ts = std::to_string(nowSeconds());
    const std::string message = method + "\n" + target + "\n" + ts + "\n" + bodySha256;
    return Signed{{{"X-HVN-Node-Id", nodeId},
                   {"X-HVN-Pubkey", pubkeyText(kp)},
                   {"X-HVN-Timestamp", ts},
                   {"X-HVN-Signature", crypto::base64Encode(kp.sign(QByteArray::fromStdString(message)))}}};
}

// CPU seconds (user + system) the process has used.
double cpuSeconds(int pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The second field is the command name in parentheses, which may itself hold spaces or
    // parentheses. Searching for the last ')' and skipping two characters lands on field 3,
    // whatever the name is.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    // Fields 14 and 15 are user and system time in clock ticks. At 100 ticks a second, 250 and 50
    // ticks give 3.0 seconds, so one tick is the finest step this can show.
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::stod(field);
    return ticks / double(sysconf(_SC_CLK_TCK));
}

long rssKiB(int pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The kernel gives this figure in kB; stol skips the blanks before the number and stops at the
    // unit. If the process has gone, nothing is read and the result is 0.
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

// Samples the node's resident memory every 2 ms on a thread of its own; keeps the highest.
class RssPeak {
public:
    explicit RssPeak(int pid) : _pid(pid), _peak(rssKiB(pid))
    {
        // The thread starts in the constructor body, after every member it uses has been
        // initialised. The first sample was already taken in the initialiser list, so even a very
        // short measurement has a value.
        _thread = std::thread([this] {
            while (!_stop) {
                // Load, compare and store are separate steps, which is enough here because no
                // other thread writes _peak once this one runs.
                _peak = std::max(_peak.load(), rssKiB(_pid));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~RssPeak() { stop(); }
    // May be called more than once: after the join the thread is no longer joinable and the stored
    // peak is simply returned. The destructor relies on this, and its call also covers a measured
    // transfer that throws, since destroying a joinable std::thread would end the program.
    long stop()
    {
        if (_thread.joinable()) {
            _stop = true;
            _thread.join();
        }
        return _peak;
    }

private:
    int _pid;
    std::atomic<long> _peak;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(std::uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        throw HvnError("cannot connect to the node");
    // Without TCP_NODELAY a small write could be held back until earlier data is acknowledged,
    // which would distort the latency figures.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A node that stays silent for 30 seconds makes recv fail, and readResponse turns that into an
    // error instead of hanging.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

void sendAll(int fd, const char *data, std::size_t len)
{
    while (len > 0) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an error return, where SIGPIPE
        // would kill the process. send may take only part of the data, hence the loop.
        const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw HvnError(std::string("send failed: ") + std::strerror(errno));
        data += n;
        len -= std::size_t(n);
    }
}

// One response from a connection: status and body length (the body is read and dropped).
std::pair<int, std::size_t> readResponse(int fd, std::string &pending)
{
    char buf[1 << 16];
    std::size_t headEnd;
    // pending may already hold the start of this response, left by the previous call on the same
    // connection, so it is searched before anything is received.
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            throw HvnError("connection ended before a response");
        pending.append(buf, std::size_t(n));
    }
    // In "HTTP/1.1 200 OK" the status code starts at offset 9.
    const int status = std::stoi(pending.substr(9, 3));
    std::size_t length = 0;
    std::string lower = pending.substr(0, headEnd);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    // Header names are case-insensitive, so the search runs on a lower-case copy; 16 is the length
    // of the searched text. A response without this header counts as having no body.
    if (const auto cl = lower.find("content-length: "); cl != std::string::npos)
        length = std::stoul(lower.substr(cl + 16));
    // Body bytes that came along with the head: 200 bytes pending with the blank line found at 120
    // leave 200 - 120 - 4 = 76.
    std::size_t have = pending.size() - headEnd - 4;
    while (have < length) {
        // Each read is capped at what is left of this body, so it can't swallow the start of a
        // following response.
        const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, length - have), 0);
        if (n <= 0)
            throw HvnError("connection ended inside a response");
        have += std::size_t(n);
    }
    // A surplus can only have arrived together with the head; it is kept for the next call.
    pending = have > length ? pending.substr(headEnd + 4 + length) : std::string();
    return {status, length};
}

// A direct request on a new connection; the seconds from connect to the end of the response.
double direct(int port, const std::string &head, const QByteArray &body, int expectStatus)
{
    // The clock starts before connecting, so TCP set-up is part of a direct figure, while closing
    // the socket is not.
    const auto start = Clock::now();
    const int fd = connectTo(port);
    sendAll(fd, head.data(), head.size());
    sendAll(fd, body.constData(), std::size_t(body.size()));
    std::string pending;
    const auto [status, length] = readResponse(fd, pending);
    const auto end = Clock::now();
    ::close(fd);
    if (status != expectStatus)
        throw HvnError("direct request answered " + std::to_string(status));
    return std::chrono::duration<double>(end - start).count();
}

// Takes its own copy because it sorts. With an even count the two middle values are averaged: 1,
// 2, 3, 10 gives 2.5. An empty list gives 0.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

// The relay's end of the WebSocket, kept lean so that it is not the slow part of a relayed
// transfer: one TLS connection made with OpenSSL on a blocking socket (no event loop and no
// copies through socket buffers of a framework), the upgrade answered, client frames read and
// unmasked straight into the message buffer, messages sent as one unmasked frame from the
// caller's buffer. Only what the agent sends is handled: text messages; a ping is answered, a
// closing frame ends the connection.
class BenchRelay {
public:
    BenchRelay() = default;
    BenchRelay(const BenchRelay &) = delete;
    BenchRelay &operator=(const BenchRelay &) = delete;
    // SSL_set_fd leaves ownership of the socket with the caller, so SSL_free doesn't close it and
    // _fd is closed here.
    ~BenchRelay()
    {
        if (_ssl)
            SSL_free(_ssl);
        if (_fd >= 0)
            ::close(_fd);
        if (_listenFd >= 0)
            ::close(_listenFd);
        if (_ctx)
            SSL_CTX_free(_ctx);
    }

    bool listen(int port, const std::string &certPath, const std::string &keyPath)
    {
        _ctx = SSL_CTX_new(TLS_server_method());
        if (!_ctx || SSL_CTX_use_certificate_chain_file(_ctx, certPath.c_str()) != 1
            || SSL_CTX_use_PrivateKey_file(_ctx, keyPath.c_str(), SSL_FILETYPE_PEM) != 1)
            return false;
        // With read-ahead OpenSSL takes whatever the socket has, up to the buffer size, instead of
        // reading each record's header and body separately. A record holds at most 16 KiB of data,
        // so 64 KiB can take in several with one system call.
        SSL_CTX_set_read_ahead(_ctx, 1);
        SSL_CTX_set_default_read_buffer_len(_ctx, 64 * 1024);
        _listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Lets a new run bind the port while connections of an earlier run are still in TIME_WAIT.
        const int one = 1;
        ::setsockopt(_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(std::uint16_t(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return _listenFd >= 0 && ::bind(_listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0
            && ::listen(_listenFd, 4) == 0;
    }

    // Accepts the agent's connection, answers the upgrade and reads its handshake message.
    void accept(std::chrono::seconds limit)
    {
        pollfd p{_listenFd, POLLIN, 0};
        if (::poll(&p, 1, int(std::chrono::milliseconds(limit).count())) != 1)
            throw HvnError("the node's relay agent did not connect");
        _fd = ::accept4(_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (_fd < 0)
            throw HvnError("accept failed");
        const int one = 1;
        ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv{300, 0};
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Reads straight from the socket; writes gathered into sends of 256 KiB (a send per 16 KiB
        // record costs the kernel twice as much), flushed after each message.
        _ssl = SSL_new(_ctx);
        BIO *socket = BIO_new_socket(_fd, BIO_NOCLOSE);
        BIO *gathered = BIO_new(BIO_f_buffer());
        BIO_set_write_buffer_size(gathered, 256 * 1024);
        BIO_push(gathered, socket);
        BIO_up_ref(socket);  // in both chains: the connection frees each once
        SSL_set_bio(_ssl, socket, gathered);
        if (SSL_accept(_ssl) != 1)
            throw HvnError("TLS handshake with the agent failed");
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            char c;
            readExact(&c, 1);
            head += c;
        }
        std::string key;
        std::istringstream lines(head);
        for (std::string line; std::getline(lines, line);) {
            std::string lower = line;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
            if (lower.rfind("sec-websocket-key:", 0) == 0)
                key = QByteArray::fromStdString(line.substr(18)).trimmed().toStdString();
        }
        const QByteArray accept =
            QCryptographicHash::hash(QByteArray::fromStdString(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                     QCryptographicHash::Sha1)
                .toBase64();
        const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Accept: " + accept.toStdString() + "\r\n\r\n";
        write(reply.data(), reply.size());
        flush();
        readMessage();  // the agent's handshake
    }

    void send(const QByteArray &payload)
    {
        unsigned char h[10] = {0x81, 127};
        for (int i = 0; i < 8; ++i)
            h[2 + i] = (unsigned char)(quint64(payload.size()) >> (56 - 8 * i));
        write(reinterpret_cast<const char *>(h), sizeof h);
        write(payload.constData(), std::size_t(payload.size()));
        flush();
    }

    // The next text message from the agent, and when its last byte arrived. The message stays
    // valid until the next call: one buffer is kept for all of them, touched once before the first
    // transfer, as a relay that has been running a while has its memory.
    std::pair<const QByteArray &, Clock::time_point> readMessage()
    {
        QByteArray &message = _message;
        if (message.capacity() < kKeptBytes) {
            message.resize(kKeptBytes);
            std::memset(message.data(), 0, std::size_t(kKeptBytes));
        }
        message.resize(0);
        for (;;) {
            unsigned char h[14];
            readExact(reinterpret_cast<char *>(h), 2);
            const int len7 = h[1] & 0x7F;
            const bool masked = h[1] & 0x80;
            const int extra = (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked ? 4 : 0);
            readExact(reinterpret_cast<char *>(h) + 2, std::size_t(extra));
            quint64 len = quint64(len7);
            if (len7 == 126)
                len = (quint64(h[2]) << 8) | h[3];
            else if (len7 == 127) {
                len = 0;
                for (int i = 0; i < 8; ++i)
                    len = (len << 8) | h[2 + i];
            }
            const int opcode = h[0] & 0x0F;
            const bool fin = h[0] & 0x80;
            unsigned char key[4] = {0, 0, 0, 0};
            if (masked)
                std::memcpy(key, h + 2 + extra - 4, 4);
            const qsizetype at = message.size();
            if (message.capacity() < at + qsizetype(len))
                message.reserve(std::max<qsizetype>(at + qsizetype(len), message.capacity() * 2));
            message.resize(at + qsizetype(len));
            char *p = message.data() + at;
            readExact(p, std::size_t(len));
            std::uint64_t wide;
            const unsigned char pattern[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
            std::memcpy(&wide, pattern, 8);
            qsizetype i = 0;
            for (; i + 8 <= qsizetype(len); i += 8) {
                std::uint64_t v;
                std::memcpy(&v, p + i, 8);
                v ^= wide;
                std::memcpy(p + i, &v, 8);
            }
            for (; i < qsizetype(len); ++i)
                p[i] = char(p[i] ^ key[i % 4]);
            if (opcode >= 8) {
                const QByteArray control = message.mid(at);
                message.truncate(at);
                if (opcode == 0x8)
                    throw HvnError("the agent closed the connection");
                if (opcode == 0x9) {
                    const unsigned char pong[2] = {0x8A, (unsigned char)control.size()};
                    write(reinterpret_cast<const char *>(pong), 2);
                    write(control.constData(), std::size_t(control.size()));
                    flush();
                }
                continue;
            }
            if (fin)
                return {message, Clock::now()};
        }
    }

private:
    void flush()
    {
        if (BIO_flush(SSL_get_wbio(_ssl)) != 1)
            throw HvnError("TLS write to the agent failed");
    }

    void write(const char *data, std::size_t len)
    {
        // With an empty payload, such as that of a ping without data, the loop doesn't run and
        // OpenSSL isn't called with a zero length.
        while (len > 0) {
            std::size_t n = 0;
            if (SSL_write_ex(_ssl, data, len, &n) != 1)
                throw HvnError("TLS write to the agent failed");
            data += n;
            len -= n;
        }
    }

    // Reads n bytes: what is buffered first, then large reads straight into the destination.
    void readExact(char *dst, std::size_t n)
    {
        while (n > 0) {
            if (_pos < _len) {
                const std::size_t take = std::min(n, _len - _pos);
                std::memcpy(dst, _buf.data() + _pos, take);
                _pos += take;
                dst += take;
                n -= take;
                continue;
            }
            std::size_t got = 0;
            // The direct path is taken only once _buf is drained, or bytes would come out of
            // order. A 200,000-byte payload with 1,000 bytes buffered copies those first, then
            // reads straight into the message until fewer than 65,536 remain; the rest passes
            // through _buf.
            if (n >= _buf.size()) {
                if (SSL_read_ex(_ssl, dst, n, &got) != 1)
                    throw HvnError("TLS read from the agent failed");
                dst += got;
                n -= got;
            } else {
                // Overwriting _buf is possible here because all of it has been consumed. The read
                // may bring in the start of the next frame, which waits there for the next call.
                if (SSL_read_ex(_ssl, _buf.data(), _buf.size(), &got) != 1)
                    throw HvnError("TLS read from the agent failed");
                _pos = 0;
                _len = got;
            }
        }
    }

    // A 64 MiB blob becomes about 85.3 MiB of base64, so its message fits with room for the JSON
    // around it. Larger messages make the buffer grow during the transfer.
    static constexpr qsizetype kKeptBytes = 96 << 20;
    QByteArray _message;
    SSL_CTX *_ctx = nullptr;
    SSL *_ssl = nullptr;
    int _listenFd = -1;
    int _fd = -1;
    std::vector<char> _buf = std::vector<char>(64 * 1024);
    // The unread bytes are those of _buf from _pos up to _len; equal values mean that nothing is
    // buffered.
    std::size_t _pos = 0;
    std::size_t _len = 0;
};

class Bench {
public:
    Bench(const crypto::Ed25519KeyPair &kp, std::string device, int nodePort, int nodePid)
        : _kp(kp), _device(std::move(device)), _nodePort(nodePort), _nodePid(nodePid)
    {
    }

    bool listen(int port, const std::string &certPath, const std::string &keyPath)
    {
        return _relay.listen(port, certPath, keyPath);
    }

    void waitForAgent(std::chrono::seconds limit) { _relay.accept(limit); }

    // The relay side of one invoke: the seconds from sending it to the whole response.
    double relayed(const QByteArray &message, int expectStatus, std::size_t expectBody)
    {
        const auto start = Clock::now();
        _relay.send(message);
        // last refers to the relay's own buffer, so it must be used before readMessage runs again.
        const auto &[last, end] = _relay.readMessage();
        const auto r = nlohmann::json::parse(last.constBegin(), last.constEnd());
        if (r.at("status") != expectStatus)
            throw HvnError("relayed request answered " + r.at("status").dump());
        const std::size_t b64 = r.at("body_b64").get_ref<const std::string &>().size();
        // Base64 writes 4 characters for every 3 bytes, rounded up: 4096 bytes give 1366 * 4 =
        // 5464. Zero for expectBody skips the check, as for a PUT.
        if (expectBody && b64 != (expectBody + 2) / 3 * 4)
            throw HvnError("relayed response body has the wrong size");
        return std::chrono::duration<double>(end - start).count();
    }

    void run(int mib, int runs)
    {
        const qsizetype size = qsizetype(mib) << 20;
        QByteArray body = crypto::randomBytes(int(size));
        // Taken anew for each size, so memory the node still holds from an earlier size counts as
        // idle and not as part of this peak.
        const long idle = rssKiB(_nodePid);
        struct Figures {
            std::vector<double> seconds, cpu;
            long peakKiB = 0;
        };
        Figures putDirect, putRelayed, getDirect, getRelayed;
        std::string lastHash;
        // Changing the first 16 bytes is enough for a new hash, and so for a blob under a new
        // target, without refilling the whole buffer. It alters body in place, so a request has to
        // be built after the call and sent before the next one.
        auto fresh = [&] {
            const QByteArray prefix = crypto::randomBytes(16);
            std::memcpy(body.data(), prefix.constData(), 16);
            return crypto::Sha256::hex(body);
        };
        // Seconds and CPU time are collected per run for the median, while memory keeps the
        // highest peak of all runs. The time comes from fn itself, so the pause below affects CPU
        // and memory but not throughput.
        auto measure = [&](Figures &f, auto &&fn) {
            RssPeak peak(_nodePid);
            const double cpu0 = cpuSeconds(_nodePid);
            f.seconds.push_back(fn());
            // Let the node finish what it does after the last byte (closing, freeing).
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            f.cpu.push_back(cpuSeconds(_nodePid) - cpu0);
            f.peakKiB = std::max(f.peakKiB, peak.stop() - idle);
        };
        for (int run = 0; run < runs; ++run) {
            // Direct PUT and GET.
            std::string hash = fresh();
            std::string target = "/hvn/blob/" + _device + "/" + hash;
            std::string head = "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
                + "Content-Length: " + std::to_string(size) + "\r\nConnection: close\r\n"
                + sign(_kp, _device, "PUT", target, hash).lines() + "\r\n";
            measure(putDirect, [&] { return direct(_nodePort, head, body, 200); });
            const std::string getHead = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                + sign(_kp, _device, "GET", target, crypto::Sha256::hex(QByteArray())).lines() + "\r\n";
            measure(getDirect, [&] { return direct(_nodePort, getHead, {}, 200); });

            // Relayed PUT and GET, of another blob; the messages are made before the clock starts.
            hash = fresh();
            target = "/hvn/blob/" + _device + "/" + hash;
            const QByteArray put = invoke("put", "PUT", target, sign(_kp, _device, "PUT", target, hash), body);
            measure(putRelayed, [&] { return relayed(put, 200, 0); });
            const QByteArray get = invoke("get", "GET", target, sign(_kp, _device, "GET", target, crypto::Sha256::hex(QByteArray())), {});
            measure(getRelayed, [&] { return relayed(get, 200, std::size_t(size)); });
            lastHash = hash;
        }

        // p99 of direct 4 KiB GETs while relayed transfers run (one PUT and one GET).
        const QByteArray small = crypto::randomBytes(4096);
        const std::string smallHash = crypto::Sha256::hex(small);
        const std::string smallTarget = "/hvn/blob/" + _device + "/" + smallHash;
        // The small blob must be stored before the load thread starts asking for it.
        direct(_nodePort,
               "PUT " + smallTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4096\r\nConnection: close\r\n"
                   + sign(_kp, _device, "PUT", smallTarget, smallHash).lines() + "\r\n",
               small, 200);
        // Signed once and sent again for every probe, so all of them carry the same timestamp.
        // There is no "Connection: close" here, because the probes share one connection.
        const std::string smallGet = "GET " + smallTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            + sign(_kp, _device, "GET", smallTarget, crypto::Sha256::hex(QByteArray())).lines() + "\r\n";
        std::vector<double> latencies;
        std::atomic<bool> stop{false};
        // Only this thread touches latencies until it is joined, so the vector needs no lock.
        std::thread load([&] {
            const int fd = connectTo(_nodePort);
            std::string pending;
            while (!stop) {
                const auto t0 = Clock::now();
                sendAll(fd, smallGet.data(), smallGet.size());
                readResponse(fd, pending);
                latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                // The pause holds the probes to fewer than 200 a second, so they add little load
                // of their own.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ::close(fd);
        });
        const std::string hash = fresh();
        const std::string target = "/hvn/blob/" + _device + "/" + hash;
        // The returned seconds are ignored: these two transfers only provide the load that the
        // probes run against.
        relayed(invoke("put", "PUT", target, sign(_kp, _device, "PUT", target, hash), body), 200, 0);
        relayed(invoke("get", "GET", target, sign(_kp, _device, "GET", target, crypto::Sha256::hex(QByteArray())), {}),
                200, std::size_t(size));
        stop = true;
        // The join must come before the sort, since the thread may still be adding a last latency.
        load.join();
        std::sort(latencies.begin(), latencies.end());
        // With 200 sorted values the index is 198, the second highest.
        const double p99 = latencies.empty() ? 0 : latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];

        // For 64 MiB the limit is 2.5 * 64 + 32 = 192 MiB.
        const double limitMiB = 2.5 * mib + 32;
        auto report = [&](const char *what, const Figures &d, const Figures &r) {
            const double dSec = median(d.seconds), rSec = median(r.seconds);
            const double dCpu = median(d.cpu), rCpu = median(r.cpu);
            // Both times are for the same size, so direct over relayed time equals relayed over
            // direct throughput: 0.2 s against 0.4 s gives 0.50.
            const double ratio = dSec / rSec;
            // The fixed part matters most for small sizes, where CPU time is only a few clock
            // ticks: 0.10 s direct allows 0.45 s relayed.
            const double cpuLimit = 3 * dCpu + 0.15;
            // Throughput is in units of 10^6 bytes although sizes are in MiB: 64 MiB in 0.1 s
            // prints as 671 MB/s.
            std::printf("%s %d MiB: direct %.0f MB/s, relayed %.0f MB/s (relayed/direct %.2f, target >= 0.50) %s\n", what,
                        mib, double(size) / dSec / 1e6, double(size) / rSec / 1e6, ratio, ratio >= 0.5 ? "MET" : "NOT MET");
            std::printf("%s %d MiB: node CPU direct %.2f s (%.1f ms/MiB), relayed %.2f s (%.1f ms/MiB) (target <= %.2f s) %s\n",
                        what, mib, dCpu, dCpu * 1000 / mib, rCpu, rCpu * 1000 / mib, cpuLimit,
                        rCpu <= cpuLimit ? "MET" : "NOT MET");
            std::printf("%s %d MiB: node peak memory above idle: direct %.0f MiB, relayed %.0f MiB (target < %.0f MiB) %s\n",
                        what, mib, d.peakKiB / 1024.0, r.peakKiB / 1024.0, limitMiB,
                        r.peakKiB / 1024.0 < limitMiB ? "MET" : "NOT MET");
        };
        report("PUT", putDirect, putRelayed);
        report("GET", getDirect, getRelayed);
        std::printf("%d MiB: p99 of %zu direct 4 KiB GETs during a relayed PUT and GET: %.1f ms (target < 50 ms) %s\n",
                    mib, latencies.size(), p99, p99 < 50 ? "MET" : "NOT MET");
        // Output to a pipe is held in a buffer, so the flush shows each size's figures before the
        // next size starts.
        std::fflush(stdout);
    }

    // The longest event-loop hold the node logged while it took a relayed upload of mib, once
    // with its body escaped and once plain, each its own blob.
    void holds(int mib, const std::string &nodeLog)
    {
        const qsizetype size = qsizetype(mib) << 20;
        QByteArray body = crypto::randomBytes(int(size));
        std::printf("relayed PUT %d MiB, the node's longest event-loop holds while it reads the message:\n", mib);
        double escapedHold = 0;
        // The first (not shown) pays for the node's memory that large messages touch first.
        for (const int turn : {0, 1, 2}) {
            const bool escaped = turn == 2;
            const QByteArray prefix = crypto::randomBytes(16);
            std::memcpy(body.data(), prefix.constData(), 16);
            const std::string hash = crypto::Sha256::hex(body);
            const std::string target = "/hvn/blob/" + _device + "/" + hash;
            QByteArray message = invoke("holds", "PUT", target, sign(_kp, _device, "PUT", target, hash), body);
            if (escaped) {
                // "\/" for every "/": the same text to a JSON reader, which must now read it whole.
                QByteArray spelled;
                spelled.reserve(message.size() + message.size() / 32);
                for (const char c : message) {
                    if (c == '/')
                        spelled.append('\\');
                    spelled.append(c);
                }
                message = std::move(spelled);
            }
            const auto offset = logSize(nodeLog);
            relayed(message, 200, 0);
            // The probe notes a hold when its timer runs again, a moment after the loop is free.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const auto [longest, count] = loopHolds(nodeLog, offset);
            if (turn == 0)
                continue;
            std::printf("  body %-12s: longest %.1f ms, %d holds logged\n", escaped ? "with escapes" : "plain", longest,
                        count);
            if (escaped)
                escapedHold = longest;
        }
        std::printf("relayed PUT %d MiB with escapes: longest hold %.1f ms (target <= 16 ms) %s\n", mib, escapedHold,
                    escapedHold <= 16 ? "MET" : "NOT MET");
        std::fflush(stdout);
    }

private:
    // Content type and body are added only when there is a body. relayed() doesn't compare the id
    // in the answer; that works because one invoke is under way at a time.
    QByteArray invoke(const std::string &id, const std::string &method, const std::string &target, const Signed &s,
                   const QByteArray &body)
    {
        nlohmann::ordered_json m{{"type", "invoke"}, {"id", id}, {"method", method}, {"path", target}};
        nlohmann::ordered_json h = nlohmann::ordered_json::object();
        for (const auto &[n, v] : s.headers)
            h[n] = v;
        if (!body.isEmpty())
            h["Content-Type"] = "application/octet-stream";
        m["headers"] = h;
        if (!body.isEmpty())
            m["body_b64"] = crypto::base64Encode(body);
        return QByteArray::fromStdString(m.dump());
    }

    static std::streamoff logSize(const std::string &path)
    {
        std::ifstream f(path, std::ios::ate);
        return f ? std::streamoff(f.tellg()) : 0;
    }
    // The probe's "event loop held for X ms" lines after offset: the longest X and how many.
    static std::pair<double, int> loopHolds(const std::string &path, std::streamoff offset)
    {
        std::ifstream f(path);
        f.seekg(offset);
        double longest = 0;
        int count = 0;
        const std::string mark = "event loop held for ";
        for (std::string line; std::getline(f, line);) {
            const auto at = line.find(mark);
            if (at == std::string::npos)
                continue;
            longest = std::max(longest, std::stod(line.substr(at + mark.size())));
            ++count;
        }
        return {longest, count};
    }

    // Held by reference, so the key pair must outlive this object; main declares it first for that
    // reason.
    const crypto::Ed25519KeyPair &_kp;
    std::string _device;
    int _nodePort;
    int _nodePid;
    BenchRelay _relay;
};

}  // namespace

int main(int argc, char **argv)
{
    const bool holds = argc == 11 && std::string(argv[8]) == "holds";
    if (argc < 10) {
        std::fputs("usage: bench_relay SEED NODE_ID NODE_PORT NODE_PID RELAY_PORT CERT_PEM KEY_PEM RUNS MIB...\n"
                   "       bench_relay SEED NODE_ID NODE_PORT NODE_PID RELAY_PORT CERT_PEM KEY_PEM holds MIB NODE_LOG\n",
                   stderr);
        return 2;
    }
    try {
        const auto kp = crypto::Ed25519KeyPair::fromSeed(QByteArray::fromHex(argv[1]));
        Bench bench(kp, argv[2], std::stoi(argv[3]), std::stoi(argv[4]));
        if (!bench.listen(std::stoi(argv[5]), argv[6], argv[7]))
            throw HvnError("the bench relay cannot listen");
        bench.waitForAgent(std::chrono::seconds(30));
        if (holds) {
            bench.holds(std::stoi(argv[9]), argv[10]);
            return 0;
        }
        const int runs = std::stoi(argv[8]);
        for (int i = 9; i < argc; ++i)
            bench.run(std::stoi(argv[i]), runs);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_relay: %s\n", e.what());
        return 1;
    }
    return 0;
}
