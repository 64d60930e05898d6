// Helper of the loopback benchmarks: pairs a benchmark device with a node's storage folder and
// prints signed request headers that a load tool can replay while their time window lasts.
//
//   bench_sign setup DIR NODE_ID            -> prints the device's seed (hex); DIR's database
//                                              must be plain (a node started with plain keys)
//   bench_sign headers SEED NODE_ID METHOD TARGET [BODY_FILE]
//                                           -> prints the four X-HVN-* header lines
//   bench_sign put SEED NODE_ID PORT COUNT MIB
//                                           -> uploads COUNT new random blobs of MIB MiB each to
//                                              127.0.0.1:PORT, one connection each, and prints the
//                                              best throughput in MB/s (connect to last response
//                                              byte). The body goes out from memory in large
//                                              writes: a client that costs little CPU, as the
//                                              machine has only two cores to share with the node.
//                                              Each upload's figure goes to standard error. One
//                                              more upload goes first and is not counted: the
//                                              first one of a process pays for its fresh memory.
//   bench_sign tlsput SEED NODE_ID PORT COUNT MIB
//                                           -> the same as put, over TLS (1.3, no certificate
//                                              check: the figure is the transfer's)
//   bench_sign tlsconnects PORT TARGET CONNS SECONDS
//                                           -> CONNS clients, each making new TLS connections with
//                                              one GET TARGET apiece (a full handshake each: no
//                                              session is kept) for SECONDS; prints the answered
//                                              connections per second
//   bench_sign smallputs SEED NODE_ID PORT CONNS SECONDS KIB
//                                           -> new random blobs of KIB KiB uploaded from CONNS
//                                              keep-alive connections at once for SECONDS; prints
//                                              the acknowledged uploads per second
//   bench_sign syncrate DIR SECONDS         -> the disk's serial rate of 4 KiB appended to a file in
//                                              DIR, each followed by fdatasync; prints writes/s
//   bench_sign plainput PORT FOLDER COUNT MIB
//                                           -> the same uploads, unsigned, as PUT FOLDER/upload-K.bin
//                                              to a plain web server's WebDAV (the reference)
#include "crypto/Crypto.h"
#include "models/Config.h"
#include "models/Errors.h"
#include "models/Records.h"
#include "platform/Executor.h"
#include "storage/MetaDb.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <QCoroTask>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

using namespace nookbox;

namespace {
int usage()
{
    std::fputs("usage: bench_sign setup DIR NODE_ID | headers SEED NODE_ID METHOD TARGET [BODY_FILE]"
               " | put SEED NODE_ID PORT COUNT MIB | tlsput SEED NODE_ID PORT COUNT MIB | smallputs SEED NODE_ID PORT CONNS SECONDS KIB"
               " | syncrate DIR SECONDS | tlsconnects PORT TARGET CONNS SECONDS\n",
               stderr);
    return 2;
}

std::string pubkeyText(const crypto::Ed25519KeyPair &kp)
{
    return "ed25519:" + crypto::base64Encode(kp.publicKey());
}

// The four signed header lines (CRLF-terminated) for a request whose body hashes to bodySha256.
std::string signedHeaders(const crypto::Ed25519KeyPair &kp, const std::string &nodeId, const std::string &method,
                          const std::string &target, const std::string &bodySha256, const char *eol)
{
    const std::string ts = std::to_string(nowSeconds());
    const std::string message = method + "\n" + target + "\n" + ts + "\n" + bodySha256;
    return "X-HVN-Node-Id: " + nodeId + eol + "X-HVN-Pubkey: " + pubkeyText(kp) + eol + "X-HVN-Timestamp: " + ts
        + eol + "X-HVN-Signature: " + crypto::base64Encode(kp.sign(QByteArray::fromStdString(message))) + eol;
}

// The client's TLS session on a connection, when it speaks TLS.
SSL *g_tls = nullptr;

void sendAll(int fd, const char *data, std::size_t len)
{
    if (g_tls) {
        std::size_t written = 0;
        if (SSL_write_ex(g_tls, data, len, &written) != 1)
            throw HvnError("TLS send failed");
        return;
    }
    while (len > 0) {
        const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw HvnError(std::string("send failed: ") + std::strerror(errno));
        data += n;
        len -= std::size_t(n);
    }
}

int connectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw HvnError("cannot create socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(std::uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw HvnError("cannot connect to the node");
    }
    return fd;
}

// One PUT on a new connection (over TLS with a context); returns the seconds from connect to the
// end of the response.
double timedPut(int port, const std::string &head, const QByteArray &body, SSL_CTX *tls = nullptr)
{
    const auto start = std::chrono::steady_clock::now();
    const int fd = connectLoopback(port);
    if (tls) {
        g_tls = SSL_new(tls);
        if (!g_tls || SSL_set_fd(g_tls, fd) != 1 || SSL_connect(g_tls) != 1)
            throw HvnError("TLS handshake failed");
    }
    sendAll(fd, head.data(), head.size());
    sendAll(fd, body.constData(), std::size_t(body.size()));
    std::string response;
    char buf[4096];
    std::size_t headEnd = std::string::npos;
    std::size_t want = 0;
    while (headEnd == std::string::npos || response.size() < want) {
        std::size_t got = 0;
        const ssize_t n = g_tls ? (SSL_read_ex(g_tls, buf, sizeof buf, &got) == 1 ? ssize_t(got) : -1)
                                : ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        response.append(buf, std::size_t(n));
        if (headEnd == std::string::npos && (headEnd = response.find("\r\n\r\n")) != std::string::npos) {
            const auto cl = response.find("Content-Length: ");
            want = headEnd + 4 + (cl < headEnd ? std::stoul(response.substr(cl + 16)) : 0);
        }
    }
    const auto end = std::chrono::steady_clock::now();
    SSL_free(std::exchange(g_tls, nullptr));
    ::close(fd);
    if (response.rfind("HTTP/1.1 2", 0) != 0)
        throw HvnError("upload refused: " + response.substr(0, response.find("\r\n")));
    return std::chrono::duration<double>(end - start).count();
}
// Reads one response with a Content-Length body from a keep-alive connection; its status line.
std::string readResponse(int fd, std::string &pending)
{
    for (;;) {
        const std::size_t headEnd = pending.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            const auto cl = pending.find("Content-Length: ");
            const std::size_t want = headEnd + 4 + (cl < headEnd ? std::stoul(pending.substr(cl + 16)) : 0);
            if (pending.size() >= want) {
                std::string status = pending.substr(0, pending.find("\r\n"));
                pending.erase(0, want);
                return status;
            }
        }
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            throw HvnError("the node closed the connection");
        pending.append(buf, std::size_t(n));
    }
}

// New TLS connections, one request each, from many clients at once: answered connections per second.
int tlsConnects(int port, const std::string &target, int clients, double seconds)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::atomic<long> answered{0};
    std::atomic<long> failed{0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            char buf[4096];
            while (std::chrono::steady_clock::now() < end) {
                const int fd = connectLoopback(port);
                const int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                SSL *ssl = SSL_new(ctx);
                std::string response;
                std::size_t got = 0;
                if (SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1
                    && SSL_write_ex(ssl, request.data(), request.size(), &got) == 1) {
                    while (SSL_read_ex(ssl, buf, sizeof buf, &got) == 1)
                        response.append(buf, got);
                }
                SSL_free(ssl);
                ::close(fd);
                (response.rfind("HTTP/1.1 200", 0) == 0 ? answered : failed)++;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    SSL_CTX_free(ctx);
    if (failed > 0)
        std::fprintf(stderr, "tlsconnects: %ld connections not answered with 200\n", long(failed));
    std::printf("%.0f\n", double(answered) / seconds);
    return 0;
}

// Many small uploads at once, each acknowledged (its row on disk) before the connection sends its
// next: the group commit's figure.
int smallPuts(const crypto::Ed25519KeyPair &kp, const std::string &nodeId, int port, int conns, double seconds, int kib)
{
    std::atomic<long> acknowledged{0};
    std::atomic<bool> failed{false};
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int c = 0; c < conns; ++c)
        threads.emplace_back([&, c] {
            try {
                const int fd = connectLoopback(port);
                QByteArray body = crypto::randomBytes(kib * 1024);
                std::string pending;
                for (long k = 0; std::chrono::steady_clock::now() < until; ++k) {
                    std::memcpy(body.data(), &c, sizeof c);
                    std::memcpy(body.data() + sizeof c, &k, sizeof k);
                    const std::string hash = crypto::Sha256::hex(body);
                    const std::string target = "/hvn/blob/" + nodeId + "/" + hash;
                    const std::string head = "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                        + std::to_string(body.size()) + "\r\n" + signedHeaders(kp, nodeId, "PUT", target, hash, "\r\n")
                        + "\r\n";
                    // One write for head and body: two small writes in a row would wait for the
                    // node's delayed acknowledgement of the first (Nagle's algorithm).
                    std::string request = head;
                    request.append(body.constData(), std::size_t(body.size()));
                    sendAll(fd, request.data(), request.size());
                    const std::string status = readResponse(fd, pending);
                    if (status.rfind("HTTP/1.1 200", 0) != 0)
                        throw HvnError("upload refused: " + status);
                    ++acknowledged;
                }
                ::close(fd);
            } catch (const std::exception &e) {
                std::fprintf(stderr, "bench_sign: %s\n", e.what());
                failed = true;
            }
        });
    for (auto &t : threads)
        t.join();
    if (failed)
        return 1;
    std::printf("%.0f\n", double(acknowledged) / seconds);
    return 0;
}

// The disk's serial flush rate: 4 KiB appended and flushed, one after the other.
int syncRate(const QString &folder, double seconds)
{
    const QByteArray path = QFile::encodeName(QDir(folder).filePath(QStringLiteral("syncrate.bin")));
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw HvnError("cannot create " + path.toStdString());
    const std::vector<char> block(4096, 'x');
    long writes = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (::write(fd, block.data(), block.size()) != ssize_t(block.size()) || ::fdatasync(fd) != 0) {
            ::close(fd);
            throw HvnError("write or fdatasync failed");
        }
        ++writes;
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    ::unlink(path.constData());
    std::printf("%.0f\n", double(writes) / took);
    return 0;
}
}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Executor executor;
    if (argc < 2)
        return usage();
    const std::string cmd = argv[1];
    try {
        if (cmd == "setup" && argc == 4) {
            const auto kp = crypto::Ed25519KeyPair::generate();
            const QString folder = QString::fromLocal8Bit(argv[2]);
            if (!QDir().mkpath(folder))
                throw HvnError(std::string("cannot make the folder ") + argv[2]);
            // The failure is carried out as a value: QCoro::waitFor does not come back from a task
            // that throws.
            std::string failure;
            auto pair = [&]() -> QCoro::Task<void> {
                try {
                    auto db = co_await MetaDb::open(folder, std::nullopt, executor);
                    db->upsertPeer(Peer{argv[3], pubkeyText(kp), "bench", nowSeconds(), 0, false});
                    co_await db->close();
                } catch (const std::exception &e) {
                    failure = e.what();
                }
            };
            QCoro::waitFor(pair());
            if (!failure.empty())
                throw HvnError(failure);
            std::printf("%s\n", crypto::toHex(kp.seed()).c_str());
            return 0;
        }
        if (cmd == "headers" && (argc == 6 || argc == 7)) {
            const auto kp = crypto::Ed25519KeyPair::fromSeed(QByteArray::fromHex(argv[2]));
            crypto::Sha256 h;
            if (argc == 7) {
                QFile f(QString::fromLocal8Bit(argv[6]));
                if (!f.open(QIODevice::ReadOnly))
                    throw HvnError(std::string("cannot read ") + argv[6]);
                QByteArray buf(1 << 20, Qt::Uninitialized);
                for (qint64 n; (n = f.read(buf.data(), buf.size())) > 0;)
                    h.update(buf.constData(), static_cast<std::size_t>(n));
            }
            std::fputs(signedHeaders(kp, argv[3], argv[4], argv[5], h.finishHex(), "\n").c_str(), stdout);
            return 0;
        }
        if (cmd == "plainput" && argc == 6) {
            // The reference: the same upload to a plain web server's WebDAV PUT, unsigned.
            const int port = std::stoi(argv[2]);
            const std::string folder = argv[3];
            const int count = std::stoi(argv[4]);
            const int size = std::stoi(argv[5]) << 20;
            QByteArray body = crypto::randomBytes(size);
            for (int k = -1; k < count; ++k) {  // k = -1: the uncounted first upload
                const std::string target = folder + "/upload-" + std::to_string(k + 1) + ".bin";
                const std::string head = "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    + "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size)
                    + "\r\nConnection: close\r\n\r\n";
                const double mbs = double(size) / timedPut(port, head, body) / 1e6;
                if (k < 0)
                    continue;
                std::fprintf(stderr, "upload %d: %.0f MB/s\n", k + 1, mbs);
            }
            return 0;
        }
        if (cmd == "smallputs" && argc == 8) {
            const auto kp = crypto::Ed25519KeyPair::fromSeed(QByteArray::fromHex(argv[2]));
            return smallPuts(kp, argv[3], std::stoi(argv[4]), std::stoi(argv[5]), std::stod(argv[6]), std::stoi(argv[7]));
        }
        if (cmd == "tlsconnects" && argc == 6)
            return tlsConnects(std::stoi(argv[2]), argv[3], std::stoi(argv[4]), std::stod(argv[5]));
        if (cmd == "syncrate" && argc == 4)
            return syncRate(QString::fromLocal8Bit(argv[2]), std::stod(argv[3]));
        if ((cmd == "put" || cmd == "tlsput") && argc == 7) {
            const auto kp = crypto::Ed25519KeyPair::fromSeed(QByteArray::fromHex(argv[2]));
            const std::string nodeId = argv[3];
            const int port = std::stoi(argv[4]);
            const int count = std::stoi(argv[5]);
            const int size = std::stoi(argv[6]) << 20;
            SSL_CTX *tls = nullptr;
            if (cmd == "tlsput") {
                tls = SSL_CTX_new(TLS_client_method());
                SSL_CTX_set_min_proto_version(tls, TLS1_3_VERSION);
                SSL_CTX_set_verify(tls, SSL_VERIFY_NONE, nullptr);
            }
            double best = 0;
            // One buffer for all uploads, each made a new blob by its first bytes: sending from
            // memory the process has not used before costs this machine far more.
            QByteArray body = crypto::randomBytes(size);
            for (int k = -1; k < count; ++k) {  // k = -1: the uncounted first upload
                const QByteArray prefix = crypto::randomBytes(16);
                std::memcpy(body.data(), prefix.constData(), std::size_t(prefix.size()));
                const std::string hash = crypto::Sha256::hex(body);
                const std::string target = "/hvn/blob/" + nodeId + "/" + hash;
                const std::string head = "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    + "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size) + "\r\n"
                    + signedHeaders(kp, nodeId, "PUT", target, hash, "\r\n") + "\r\n";
                const double mbs = double(size) / timedPut(port, head, body, tls) / 1e6;
                if (k < 0)
                    continue;
                std::fprintf(stderr, "upload %d: %.0f MB/s\n", k + 1, mbs);
                best = std::max(best, mbs);
            }
            std::printf("%.0f\n", best);
            return 0;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_sign: %s\n", e.what());
        return 1;
    }
    return usage();
}
