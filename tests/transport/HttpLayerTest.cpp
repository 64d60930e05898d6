// The HTTP layer on its own, over real sockets: framing, keep-alive and pipelining, bodies in
// memory and spooled, limits, Expect: 100-continue, file streaming, time-outs, the connection
// cap and the removal of spool files on every path.

#include "support/HttpTestClient.h"

#include "crypto/Crypto.h"
#include "crypto/TlsIdentity.h"
#include "crypto/TlsStream.h"
#include "platform/SystemCalls.h"
#include "transport/http/FileStreamer.h"
#include "transport/http/HttpServer.h"
#include "transport/http/SpoolPipeline.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoroTask>

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <tuple>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>

using namespace nookbox;
using namespace nookbox::test;
using http::BodyDecision;
using http::Exchange;
using http::HttpRequest;

namespace {

struct Seen {
    std::string method;
    std::string target;
    std::string path;
    std::string query;
    std::int64_t length = 0;
    std::string sha;
    bool spooled = false;
    std::string content;  // the body, read back from memory or from the spool file
};

std::string request(std::string_view method, std::string_view target, std::string_view body = {},
                    std::string_view extraHeaders = {})
{
    std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n";
    r += extraHeaders;
    if (!body.empty() || method == "POST" || method == "PUT")
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "\r\n";
    r += body;
    return r;
}

std::string pattern(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = char('a' + (i * 7 + i / 251) % 26);
    return s;
}

std::string sha(std::string_view s)
{
    return crypto::Sha256::hex(QByteArrayView(s.data(), qsizetype(s.size())));
}

bool writeFile(const QString &path, QByteArrayView content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content.data(), content.size()) == content.size();
}

// The file, open for reading, for a handler to send (sendFile refuses one that did not open).
std::unique_ptr<QFile> openToSend(const QString &path)
{
    auto f = std::make_unique<QFile>(path);
    f->open(QIODevice::ReadOnly);
    return f;
}

// Records whether the exchange's response completed, once it is over.
void recordCompletion(std::shared_ptr<Exchange> ex, std::vector<bool> &out)
{
    [](std::shared_ptr<Exchange> ex, std::vector<bool> &out) -> QCoro::Task<void> {
        out.push_back(co_await ex->whenFinished());
    }(std::move(ex), out);
}

// How many of this process's descriptors are open on the file.
int openDescriptorsOn(const QString &path)
{
    const QString target = QFileInfo(path).canonicalFilePath();
    const auto filter = QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot;
    int count = 0;
    for (const QFileInfo &fd : QDir("/proc/self/fd").entryInfoList(filter))
        count += fd.symLinkTarget() == target;
    return count;
}

template <class Cond>
bool eventually(Cond cond)
{
    return waitUntil(std::function<bool()>(cond));
}

// Threads of this process right now.
int threadCount()
{
    return int(QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

class HttpLayerTest : public ::testing::Test {
protected:
    // The server's threads, bounded here; before the server, so that it goes after it.
    Executor executor{Executor::Limits{.cpuThreads = 4, .diskThreads = 2, .threadExit = {}}};
    void start(const std::function<void(http::ServerOptions &)> &tweak = {})
    {
        ASSERT_TRUE(_spool.isValid());
        http::ServerOptions options;
        options.spoolFolder = _spool.path();
        options.executor = &executor;
        if (tweak)
            tweak(options);
        server = std::make_unique<http::HttpServer>(
            options, [this](HttpRequest &head) { return policy(head); },
            [this](const std::shared_ptr<Exchange> &ex) { handler(ex); });
        server->setEventLog([this](http::HttpServer::Event, const std::string &text) { events.push_back(text); });
        ASSERT_TRUE(server->listen(QHostAddress::LocalHost, 0)) << server->errorString().toStdString();
        port = server->serverPort();
    }

    // Records the request and answers 200 with "<method> <target> <length> <sha>".
    void echo(const std::shared_ptr<Exchange> &ex)
    {
        const HttpRequest &r = ex->request();
        Seen s{std::string(r.method()), std::string(r.target()), std::string(r.path()), std::string(r.query()),
               r.bodyLength(), r.bodySha256(), r.bodyFile() != nullptr, {}};
        if (r.bodyFile()) {
            QFile f(r.bodyFile()->path());
            if (f.open(QIODevice::ReadOnly))
                s.content = f.readAll().toStdString();
        } else {
            s.content = r.body().toStdString();
        }
        seen.push_back(s);
        const std::string text = s.method + " " + s.target + " " + std::to_string(s.length) + " " + s.sha;
        ex->reply(200, "text/plain", text);
    }

    QStringList spoolFiles() const { return QDir(_spool.path()).entryList(QDir::Files | QDir::Hidden); }

    QTemporaryDir _spool;
    std::unique_ptr<http::HttpServer> server;
    int port = 0;
    std::function<BodyDecision(HttpRequest &)> policy = [](HttpRequest &) { return BodyDecision::read(1 << 20); };
    std::function<void(const std::shared_ptr<Exchange> &)> handler = [this](const auto &ex) { echo(ex); };
    std::vector<Seen> seen;
    std::vector<std::string> events;
};

TEST_F(HttpLayerTest, KeepAliveAndPipelinedRequestsAnswerInOrderEvenWhenTheFirstAnswersLate)
{
    start();
    // /slow answers from a timer: the pipelined requests behind it must wait, unparsed.
    handler = [this](const std::shared_ptr<Exchange> &ex) {
        if (ex->request().path() == "/slow") {
            QTimer::singleShot(100, [ex] { ex->reply(200, "text/plain", "slow"); });
            return;
        }
        echo(ex);
    };
    const std::string batch = request("GET", "/slow") + request("POST", "/b?x=1", "hello")
        + request("GET", "/c", {}, "Connection: close\r\n");
    const auto responses = runOffThread([&] {
        RawConnection c(port);
        c.send(batch);
        std::vector<HttpResult> out;
        while (auto r = c.readResponse())
            out.push_back(*r);
        return out;
    });
    ASSERT_EQ(responses.size(), 3u);
    EXPECT_EQ(responses[0].body, "slow");
    EXPECT_EQ(responses[1].body, "POST /b?x=1 5 " + sha("hello"));
    EXPECT_EQ(responses[2].body, "GET /c 0 " + sha(""));
    EXPECT_FALSE(responses[1].header("Connection").has_value());
    EXPECT_EQ(responses[2].header("Connection").value_or(""), "close");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/b");
    EXPECT_EQ(seen[0].query, "x=1");
    for (const auto &r : responses) {
        EXPECT_TRUE(r.header("Date").has_value());
        EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(r.body.size()));
    }
}

// The same requests over TLS on the same port: keep-alive and pipelining through the records, a
// spooled body decrypted into the spool, a streamed file, and the request saying how it came;
// a connection made inside the process stays plain.
TEST_F(HttpLayerTest, TlsOnTheSamePortServesWhatPlainHttpServesAndTheRequestSaysWhich)
{
    using namespace std::chrono_literals;
    const auto identity = crypto::Ed25519KeyPair::generate();
    start([&](http::ServerOptions &o) { o.tls = crypto::TlsServerContext::make(crypto::TlsIdentity::derive(identity)); });
    policy = [](HttpRequest &) { return BodyDecision::read(8 << 20); };
    const std::string big = pattern(3 * 1024 * 1024 + 17);
    QTemporaryDir files;
    const QString download = files.path() + "/download.bin";
    ASSERT_TRUE(writeFile(download, QByteArray::fromStdString(big)));
    handler = [this, &download](const std::shared_ptr<Exchange> &ex) {
        const std::string via = ex->request().overTls() ? "tls" : "plain";
        if (ex->request().path() == "/file") {
            ex->sendFile(200, "application/octet-stream", openToSend(download), 0,
                         std::int64_t(3 * 1024 * 1024 + 17), {{"X-Via", via}});
            return;
        }
        echo(ex);
        seen.back().method += " " + via;
    };
    const std::string batch = request("POST", "/small", "hello") + request("PUT", "/spooled", big)
        + request("GET", "/file") + request("GET", "/last", {}, "Connection: close\r\n");
    for (const Transport transport : {Transport::plain(), Transport::overTls()}) {
        SCOPED_TRACE(transport.tls ? "tls" : "plain");
        seen.clear();
        const auto responses = runOffThread([&] {
            RawConnection c(port, transport);
            c.send(batch);
            std::vector<HttpResult> out;
            while (auto r = c.readResponse())
                out.push_back(*r);
            return out;
        });
        const std::string via = transport.tls ? "tls" : "plain";
        ASSERT_EQ(responses.size(), 4u);
        EXPECT_EQ(responses[0].body, "POST /small 5 " + sha("hello"));
        EXPECT_EQ(responses[1].body, "PUT /spooled " + std::to_string(big.size()) + " " + sha(big));
        EXPECT_TRUE(responses[2].body == big);
        EXPECT_EQ(responses[2].header("X-Via").value_or(""), via);
        EXPECT_EQ(responses[3].header("Connection").value_or(""), "close");
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0].method, "POST " + via);
        EXPECT_TRUE(seen[1].spooled);
        EXPECT_TRUE(seen[1].content == big);
    }

    // A reader slower than the file: the channel's sends wait for the socket, and the rest follows.
    const std::string slow = runOffThread([&] {
        RawConnection c(port, Transport::overTls());
        c.send(request("GET", "/file", {}, "Connection: close\r\n"));
        return c.readToEnd(256 * 1024, 2ms);
    });
    EXPECT_EQ(slow.size() - slow.find("\r\n\r\n") - 4, big.size());
    EXPECT_TRUE(slow.substr(slow.find("\r\n\r\n") + 4) == big);

    const int local = server->openLocalConnection("relay");
    const auto r = runOffThread([&] {
        RawConnection c(RawConnection::Connected{local}, 5s);
        c.send(request("GET", "/local", {}, "Connection: close\r\n"));
        return c.readResponse();
    });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(seen.back().method, "GET plain");
    EXPECT_TRUE(eventually([&] { return server->connectionCount() == 0 && spoolFiles().isEmpty(); }));
}

// A handshake that stalls is a head that does not come: at the cap it makes room like one.
TEST_F(HttpLayerTest, StalledTlsHandshakesMakeRoomAtTheCapLikeSlowHeads)
{
    using namespace std::chrono_literals;
    const auto identity = crypto::Ed25519KeyPair::generate();
    start([&](http::ServerOptions &o) {
        o.tls = crypto::TlsServerContext::make(crypto::TlsIdentity::derive(identity));
        o.maxConnections = 2;
        o.headerTimeoutAtCap = 200ms;
    });
    std::optional<RawConnection> first, second;
    runOffThread([&] {
        first.emplace(port, 10s);
        first->send("\x16\x03\x01");
        std::this_thread::sleep_for(50ms);  // begun one after the other
        second.emplace(port, 10s);
        second->send("\x16\x03\x01");
    });
    ASSERT_TRUE(eventually([&] { return server->connectionCount() == 2; }));
    // After the cap's grace the one begun first goes for a newcomer (the header time-out is far
    // off), over either transport.
    const auto served = runOffThread([&] {
        std::this_thread::sleep_for(300ms);
        const auto newcomer = exchangeOnce(port, request("GET", "/newcomer", {}, "Connection: close\r\n"), false,
                                           Transport::overTls());
        return std::make_tuple(newcomer ? newcomer->status : 0, first->waitClosed(5s), second->readable(0ms));
    });
    EXPECT_EQ(served, std::make_tuple(200, true, false));
}

TEST_F(HttpLayerTest, Http10KeepsTheConnectionOnlyWhenAsked)
{
    start();
    const auto result = runOffThread([&] {
        RawConnection c(port);
        c.send("GET /one HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        auto first = c.readResponse();
        c.send("GET /two HTTP/1.0\r\n\r\n");
        auto second = c.readResponse();
        const bool closed = c.waitClosed();
        return std::make_tuple(first, second, closed);
    });
    const auto &[first, second, closed] = result;
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->header("Connection").value_or(""), "keep-alive");
    EXPECT_EQ(second->header("Connection").value_or(""), "close");
    EXPECT_EQ(second->body, "GET /two 0 " + sha(""));
    EXPECT_TRUE(closed);
}

// The largest TCP buffer the kernel grows to on this machine (tcp_rmem or tcp_wmem, third value).
static std::int64_t tcpBufferMax(const char *name)
{
    QFile f(QString("/proc/sys/net/ipv4/") + name);
    if (!f.open(QIODevice::ReadOnly))
        return 8 << 20;
    const QList<QByteArray> values = f.readAll().simplified().split(' ');
    return values.size() == 3 ? values[2].toLongLong() : 8 << 20;
}

// A client that pipelines requests and never reads the answers is no longer read from once its
// answers pile up: what the node handles for it stays within the answers the kernel's buffers and
// the node's own limit can hold. When the client reads, the node goes on.
TEST_F(HttpLayerTest, AClientThatLeavesItsAnswersUnreadIsNotReadFrom)
{
    start();
    std::atomic<int> handled{0};
    const std::string answer(1024, 'a');
    handler = [&](const std::shared_ptr<Exchange> &ex) {
        ++handled;
        ex->reply(200, "text/plain", answer);
    };
    const std::string one = request("GET", "/p");
    std::string batch;
    for (int i = 0; i < 256; ++i)
        batch += one;
    constexpr std::size_t kBound = 16 << 20;
    auto conn = std::make_unique<RawConnection>(port, std::chrono::seconds(2));
    const std::size_t sent = runOffThread([&] {
        std::size_t total = 0;
        while (total < kBound) {
            const std::size_t n = conn->sendSome(batch);
            total += n;
            if (n < batch.size())
                break;  // the node stopped taking requests
        }
        return total;
    });
    EXPECT_LT(sent, kBound);
    const int held = handled;
    const std::int64_t room = http::ServerOptions{}.maxUnsentPerConnection
        + 2 * (tcpBufferMax("tcp_wmem") + tcpBufferMax("tcp_rmem")) + std::int64_t(answer.size());
    EXPECT_LE(std::int64_t(held) * std::int64_t(answer.size()), room);

    // Reading the answers lets the requests waiting behind them through.
    const int waiting = int(sent / one.size()) - held;
    ASSERT_GT(waiting, 0);
    const bool allOk = runOffThread([&] {
        for (int i = 0; i < held + std::min(waiting, 100); ++i) {
            const auto r = conn->readResponse();
            if (!r || r->status != 200)
                return false;
        }
        return true;
    });
    EXPECT_TRUE(allOk);
    EXPECT_GT(handled, held);
    runOffThread([&] { conn.reset(); });
}

TEST_F(HttpLayerTest, HeadResponsesCarryTheLengthButNoBody)
{
    start();
    handler = [](const std::shared_ptr<Exchange> &ex) { ex->reply(200, "text/plain", "twelve bytes"); };
    const auto responses = runOffThread([&] {
        RawConnection c(port);
        c.send(request("HEAD", "/") + request("GET", "/", {}, "Connection: close\r\n"));
        auto head = c.readResponse(true);
        auto get = c.readResponse();
        return std::make_pair(head, get);
    });
    ASSERT_TRUE(responses.first && responses.second);
    EXPECT_EQ(responses.first->header("Content-Length").value_or(""), "12");
    // Had the HEAD response carried a body, it would have been read as the next response.
    EXPECT_EQ(responses.second->status, 200);
    EXPECT_EQ(responses.second->body, "twelve bytes");
}

TEST_F(HttpLayerTest, BodiesStayInMemoryUpToTheLimitAndAreSpooledAboveIt)
{
    start();
    struct Case {
        const char *name;
        std::size_t size;
        bool chunked;
        bool spooled;
    };
    const Case cases[] = {
        {"empty", 0, false, false},
        {"at the memory limit", 65536, false, false},
        {"one byte over", 65537, false, true},
        {"chunked, at the limit", 65536, true, false},
        {"chunked, over it", 300000, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        const std::string body = pattern(c.size);
        std::string bytes;
        if (c.chunked) {
            bytes = "PUT /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
            for (std::size_t i = 0; i < body.size(); i += 40000) {
                const std::size_t n = std::min<std::size_t>(40000, body.size() - i);
                char size[16];
                std::snprintf(size, sizeof size, "%zx\r\n", n);
                bytes += size + body.substr(i, n) + "\r\n";
            }
            bytes += "0\r\n\r\n";
        } else {
            bytes = request("PUT", "/up", body);
        }
        const auto r = runOffThread([&] { return exchangeOnce(port, bytes); });
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].length, std::int64_t(c.size));
        EXPECT_EQ(seen[0].sha, sha(body));
        EXPECT_EQ(seen[0].spooled, c.spooled);
        EXPECT_TRUE(seen[0].content == body);
        EXPECT_TRUE(eventually([&] { return spoolFiles().isEmpty(); })) << spoolFiles().join(",").toStdString();
    }
}

TEST_F(HttpLayerTest, AHandlerCanMoveTheSpooledBodyIntoPlace)
{
    start();
    QTemporaryDir store;
    const QString target = store.filePath("blob");
    QString spooledAt;
    handler = [&](const std::shared_ptr<Exchange> &ex) {
        auto file = ex->request().takeBodyFile();
        spooledAt = file->path();
        QFileInfo info(spooledAt);
        EXPECT_EQ(info.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                  QFile::Permissions());
        file->moveTo(target);
        ex->reply(200, "text/plain", "stored");
    };
    const std::string body = pattern(200000);
    const auto r = runOffThread([&] { return exchangeOnce(port, request("PUT", "/x", body)); });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "stored");
    EXPECT_TRUE(spooledAt.startsWith(_spool.path()));
    QFile stored(target);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_TRUE(stored.readAll().toStdString() == body);
    EXPECT_TRUE(spoolFiles().isEmpty());
}

TEST_F(HttpLayerTest, TheBodyLimitIsCheckedFromTheDeclaredLengthAndPerChunk)
{
    start();
    std::int64_t limit = 0;
    policy = [&](HttpRequest &) { return BodyDecision::read(limit); };
    struct Case {
        const char *name;
        std::size_t size;
        bool chunked;
        std::int64_t limit;
        int status;
    };
    const Case cases[] = {
        {"declared, at the limit", 1000, false, 1000, 200},
        {"declared, one over", 1001, false, 1000, 413},
        {"chunked, at the limit", 1000, true, 1000, 200},
        {"chunked, one over", 1001, true, 1000, 413},
        // Spooling has begun when the limit is crossed: the partial file goes too.
        {"chunked, one over a limit above the memory size", 100001, true, 100000, 413},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        limit = c.limit;
        const std::string body = pattern(c.size);
        std::string head = c.chunked ? "POST /l HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                     : "POST /l HTTP/1.1\r\nContent-Length: " + std::to_string(c.size) + "\r\n\r\n";
        const auto result = runOffThread([&] {
            RawConnection conn(port);
            conn.send(head);
            // A declared length over the limit is answered before any body byte is sent.
            if (!c.chunked && c.status == 413) {
                auto early = conn.readResponse();
                return std::make_pair(early, conn.waitClosed());
            }
            if (c.chunked) {
                char second[16];
                std::snprintf(second, sizeof second, "%zx\r\n", body.size() - 512);
                conn.trySend("200\r\n" + body.substr(0, 512) + "\r\n" + second + body.substr(512) + "\r\n0\r\n\r\n");
            } else {
                conn.trySend(body);
            }
            auto r = conn.readResponse();
            return std::make_pair(r, c.status == 413 ? conn.waitClosed() : true);
        });
        ASSERT_TRUE(result.first);
        EXPECT_EQ(result.first->status, c.status);
        EXPECT_TRUE(result.second);
        EXPECT_TRUE(spoolFiles().isEmpty());
        if (c.status == 413) {
            EXPECT_EQ(result.first->header("Connection").value_or(""), "close");
        }
    }

    // A chunk declared past the limit is answered before any of its data is sent.
    limit = 1000;
    const auto early = runOffThread([&] {
        RawConnection conn(port);
        conn.send("POST /l HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n200\r\n" + pattern(512) + "\r\n1e9\r\n");
        auto r = conn.readResponse();
        return std::make_pair(r, conn.waitClosed());
    });
    ASSERT_TRUE(early.first);
    EXPECT_EQ(early.first->status, 413);
    EXPECT_TRUE(early.second);
}

// A body with a rate floor that trickles in is dropped with its connection and spool file at the
// end of a window; one that keeps up is read as any other.
TEST_F(HttpLayerTest, ABodyUnderItsRateFloorIsDropped)
{
    start([](http::ServerOptions &o) { o.slowBodyWindow = std::chrono::milliseconds(300); });
    policy = [](HttpRequest &) { return BodyDecision::read(1 << 20, 16 * 1024); };
    const std::string body = pattern(200000);
    const auto trickle = runOffThread([&] {
        RawConnection conn(port);
        conn.send(request("PUT", "/slow", body).substr(0, 1000));
        return conn.waitClosed();
    });
    EXPECT_TRUE(trickle);
    EXPECT_TRUE(eventually([&] { return spoolFiles().isEmpty(); }));

    const auto steady = runOffThread([&] { return exchangeOnce(port, request("PUT", "/fast", body)); });
    ASSERT_TRUE(steady);
    EXPECT_EQ(steady->body, "PUT /fast 200000 " + sha(body));
    ASSERT_EQ(seen.size(), 1u);
}

// A body with a floor must be in within the grace and what its length takes at the floor, even
// before a whole rate window has shown it behind; a body without a floor has no such end.
TEST_F(HttpLayerTest, ABodyWithAFloorHasADeadline)
{
    using namespace std::chrono_literals;
    // 1,000 bytes at 16 KiB/s take about 60 ms: with the grace, cut after about 360 ms, long
    // before the rate window (30 s) or the idle time-out (60 s) ends.
    start([](http::ServerOptions &o) { o.bodyDeadlineGrace = 300ms; });
    policy = [](HttpRequest &head) { return BodyDecision::read(1 << 20, head.path() == "/floor" ? 16 * 1024 : 0); };
    const std::string body = pattern(1000);
    for (const bool withFloor : {true, false}) {
        SCOPED_TRACE(withFloor ? "with a floor" : "without one");
        const std::string whole = request("PUT", withFloor ? "/floor" : "/free", body);
        const std::string outcome = runOffThread([&]() -> std::string {
            RawConnection conn(port, 10s);
            std::size_t sent = whole.size() - body.size() + 10;
            conn.send(whole.substr(0, sent));
            // A byte every 100 ms for 1.5 s: never idle, far behind.
            for (int i = 0; i < 15; ++i, ++sent) {
                if (conn.readable(100ms))
                    return conn.waitClosed(1s) ? "closed" : "answered early";
                conn.trySend(whole.substr(sent, 1));
            }
            conn.send(whole.substr(sent));
            const auto answer = conn.readResponse();
            return answer ? std::to_string(answer->status) : "no answer";
        });
        EXPECT_EQ(outcome, withFloor ? "closed" : "200");
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/free");
}

// At the cap, a body behind its floor makes room as a slow head does, judged after a shorter
// while than a head; a body without a floor, one that keeps up with its floor, and a head younger
// than its grace stay. Connections made inside the process have slots of their own: they neither
// count against the cap nor make anyone leave.
TEST_F(HttpLayerTest, AtTheCapABodyBehindItsFloorMakesRoom)
{
    using namespace std::chrono_literals;
    start([](http::ServerOptions &o) {
        o.maxConnections = 3;
        o.headerTimeoutAtCap = 2s;
        o.bodyBehindAtCap = 300ms;
        o.maxLocalConnections = 1;
    });
    // 1 KiB/s over a body of 100,000 bytes: its deadline (about 100 s) is far off.
    policy = [](HttpRequest &head) { return BodyDecision::read(1 << 20, head.path() == "/free" ? 0 : 1024); };
    const std::string body = pattern(100000);
    std::optional<RawConnection> behind, noFloor, keepingUp;
    runOffThread([&] {
        behind.emplace(port, 10s);
        behind->send(request("PUT", "/behind", body).substr(0, 200));
        noFloor.emplace(port, 10s);
        noFloor->send(request("PUT", "/free", body).substr(0, 200));
        keepingUp.emplace(port, 10s);
        keepingUp->send(request("PUT", "/keeping-up", body).substr(0, 30000));
    });
    ASSERT_TRUE(eventually([&] { return server->connectionCount() == 3; }));

    // At the cap, at once: served inside the process, and nobody had to leave for it; a second
    // one is over the budget of those.
    const int first = server->openLocalConnection("relay");
    const int second = server->openLocalConnection("relay");
    const auto local = runOffThread([&] {
        RawConnection a(RawConnection::Connected{first}, 5s);
        RawConnection b(RawConnection::Connected{second}, 5s);
        a.send(request("GET", "/local"));
        const auto r = a.readResponse();
        return std::make_pair(r ? r->status : 0, b.waitClosed(2s));
    });
    EXPECT_EQ(local, std::make_pair(200, true));
    EXPECT_TRUE(eventually([&] { return server->connectionCount() == 3; }));
    EXPECT_TRUE(runOffThread([&] { return !behind->readable(0ms) && !noFloor->readable(0ms); }));

    // Once it has been behind for the cap's while, the body behind its floor goes for a newcomer.
    const auto newcomer = runOffThread([&] {
        std::this_thread::sleep_for(400ms);
        return exchangeOnce(port, request("GET", "/newcomer", {}, "Connection: close\r\n"));
    });
    ASSERT_TRUE(newcomer);
    EXPECT_EQ(newcomer->status, 200);
    EXPECT_TRUE(runOffThread([&] { return behind->waitClosed(2s); }));
    ASSERT_TRUE(eventually([&] { return server->connectionCount() == 2; }));

    // The other two stay, and do not leave for the next newcomer either; nor does a head that has
    // been arriving for longer than a body may be behind, but not for its own grace.
    const auto last = runOffThread([&] {
        RawConnection occupant(port, 5s);
        occupant.send(request("GET", "/occupant").substr(0, 10));
        std::this_thread::sleep_for(400ms);
        RawConnection refused(port, 5s);
        refused.trySend(request("GET", "/refused"));
        return std::make_pair(refused.waitClosed(2s), !noFloor->readable(0ms) && !keepingUp->readable(0ms));
    });
    EXPECT_EQ(last, std::make_pair(true, true));
    runOffThread([&] {
        behind.reset();
        noFloor.reset();
        keepingUp.reset();
    });
}

TEST_F(HttpLayerTest, ContinueIsSentOnlyWhenThePolicyWantsTheBody)
{
    start();
    policy = [](HttpRequest &head) {
        if (head.path() == "/deny")
            return BodyDecision::respond({401, "text/plain", "no"});
        return BodyDecision::read(1000);
    };
    const auto accepted = runOffThread([&] {
        RawConnection c(port);
        c.send("PUT /ok HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
        auto interim = c.readResponse();
        c.send("hello");
        auto final = c.readResponse();
        return std::make_pair(interim, final);
    });
    ASSERT_TRUE(accepted.first && accepted.second);
    EXPECT_EQ(accepted.first->status, 100);
    EXPECT_EQ(accepted.second->status, 200);
    EXPECT_EQ(accepted.second->body, "PUT /ok 5 " + sha("hello"));

    const auto denied = runOffThread([&] {
        RawConnection c(port);
        c.send("PUT /deny HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
        auto r = c.readResponse();
        return std::make_pair(r, c.waitClosed());
    });
    ASSERT_TRUE(denied.first);
    EXPECT_EQ(denied.first->status, 401);
    EXPECT_EQ(denied.first->body, "no");
    EXPECT_EQ(denied.first->header("Connection").value_or(""), "close");
    EXPECT_TRUE(denied.second);
}

TEST_F(HttpLayerTest, DiscardedBodiesAreSkippedAndTheConnectionStaysUsable)
{
    start();
    policy = [](HttpRequest &head) {
        return head.path() == "/skip" ? BodyDecision::discard() : BodyDecision::read(1000);
    };
    const auto responses = runOffThread([&] {
        RawConnection c(port);
        c.send(request("POST", "/skip", pattern(300000)) + request("POST", "/next", "abc", "Connection: close\r\n"));
        std::vector<HttpResult> out;
        while (auto r = c.readResponse())
            out.push_back(*r);
        return out;
    });
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[0].body, "POST /skip 0 ");
    EXPECT_EQ(responses[1].body, "POST /next 3 " + sha("abc"));
    EXPECT_TRUE(spoolFiles().isEmpty());
}

TEST_F(HttpLayerTest, AnUpgradeIsNotMadeButTheRequestWithItsBodyIsAnsweredAndClosed)
{
    start();
    for (const std::string framing : {"Content-Length: 5\r\n\r\nhello", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}) {
        SCOPED_TRACE(framing);
        const auto r = runOffThread([&] {
            RawConnection c(port);
            c.send("PUT /u HTTP/1.1\r\nHost: t\r\nConnection: upgrade\r\nUpgrade: other\r\n" + framing);
            auto response = c.readResponse();
            return std::make_pair(response, c.waitClosed());
        });
        ASSERT_TRUE(r.first);
        EXPECT_EQ(r.first->body, "PUT /u 5 " + sha("hello"));
        EXPECT_TRUE(r.second);
    }
}

TEST_F(HttpLayerTest, TrailerFieldsOfAChunkedBodyDoNotJoinTheHeaders)
{
    start();
    std::vector<std::string> names;
    handler = [&](const std::shared_ptr<Exchange> &ex) {
        for (std::size_t i = 0; i < ex->request().headerCount(); ++i)
            names.emplace_back(ex->request().headerName(i));
        echo(ex);
    };
    const auto response = runOffThread([&] {
        RawConnection c(port);
        c.send("PUT /t HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
               "5\r\nhello\r\n0\r\nX-Trailer: late \r\nRange: bytes=0-1\r\n\r\n");
        return c.readResponse();
    });
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "PUT /t 5 " + sha("hello"));
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Transfer-Encoding"}));
}

TEST_F(HttpLayerTest, FilesStreamByRangeAndHeadGetsNoBody)
{
    start();
    QTemporaryDir dir;
    const std::string content = pattern(5 * 1024 * 1024 + 123);
    const QString path = dir.filePath("data");
    ASSERT_TRUE(writeFile(path, QByteArrayView(content.data(), qsizetype(content.size()))));
    const std::int64_t offset = 1000;
    const std::int64_t length = 4 * 1024 * 1024 + 7;
    std::vector<bool> completions;
    handler = [&](const std::shared_ptr<Exchange> &ex) {
        ex->sendFile(206, "application/octet-stream", openToSend(path), offset, length, {{"Accept-Ranges", "bytes"}});
        // A handler may wait for the end of the stream.
        recordCompletion(ex, completions);
    };
    const std::uint64_t zeroCopyBefore = http::FileStreamer::zeroCopyBytes();
    const auto responses = runOffThread([&] {
        RawConnection c(port);
        c.send(request("GET", "/f") + request("HEAD", "/f") + request("GET", "/f", {}, "Connection: close\r\n"));
        auto a = c.readResponse();
        auto b = c.readResponse(true);
        auto d = c.readResponse();
        return std::make_tuple(a, b, d);
    });
    const auto &[whole, head, again] = responses;
    ASSERT_TRUE(whole && head && again);
    EXPECT_EQ(whole->status, 206);
    EXPECT_EQ(whole->header("Accept-Ranges").value_or(""), "bytes");
    EXPECT_TRUE(whole->body == content.substr(std::size_t(offset), std::size_t(length)));
    EXPECT_EQ(head->header("Content-Length").value_or(""), std::to_string(length));
    EXPECT_TRUE(again->body == whole->body);
    EXPECT_TRUE(eventually([&] { return completions.size() == 3; }));
    EXPECT_EQ(completions, std::vector<bool>(3, true));
    // Where the system can, the bodies went from the file to the socket inside the kernel.
    const std::uint64_t zeroCopied = http::FileStreamer::zeroCopyBytes() - zeroCopyBefore;
    EXPECT_EQ(zeroCopied, sys::canSendFile() ? 2 * std::uint64_t(length) : 0u);
}

TEST_F(HttpLayerTest, AClientThatStopsReadingADownloadIsDroppedAtTheIdleTimeOut)
{
    start([](http::ServerOptions &o) { o.idleTimeout = 300ms; });
    QTemporaryDir dir;
    const QString path = dir.filePath("data");
    const std::int64_t size = 64 * 1024 * 1024;
    ASSERT_TRUE(writeFile(path, QByteArray(qsizetype(size), '\0')));
    std::vector<bool> completions;
    handler = [&](const std::shared_ptr<Exchange> &ex) {
        ex->sendFile(200, "application/octet-stream", openToSend(path), 0, size);
        recordCompletion(ex, completions);
    };
    const auto [openWhileStalled, closed] = runOffThread([&] {
        RawConnection c(port);
        c.send(request("GET", "/f"));
        // The response starts, then nothing is read: the socket buffers fill and stay full.
        const bool started = c.readable(5s);
        std::this_thread::sleep_for(150ms);
        const int open = started ? openDescriptorsOn(path) : -1;
        std::this_thread::sleep_for(600ms);
        return std::make_pair(open, c.waitClosed());
    });
    EXPECT_EQ(openWhileStalled, 1);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(eventually([&] { return server->connectionCount() == 0 && completions.size() == 1; }));
    EXPECT_EQ(completions, std::vector<bool>{false});
    EXPECT_EQ(openDescriptorsOn(path), 0);
}

TEST_F(HttpLayerTest, AClosingConnectionDeliversItsWholeResponseToASlowReader)
{
    // The drain time applies once the response is out, not while a slow client still reads it.
    start([](http::ServerOptions &o) { o.drainTimeout = 50ms; });
    QTemporaryDir dir;
    const QString path = dir.filePath("data");
    const std::int64_t size = 32 * 1024 * 1024;
    ASSERT_TRUE(writeFile(path, QByteArray(qsizetype(size), 'q')));
    handler = [&](const std::shared_ptr<Exchange> &ex) {
        ex->sendFile(200, "application/octet-stream", openToSend(path), 0, size);
    };
    const std::string received = runOffThread([&] {
        RawConnection c(port);
        c.send(request("GET", "/f", {}, "Connection: close\r\n"));
        return c.readToEnd(64 * 1024, 4ms);
    });
    const auto headEnd = received.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_EQ(std::int64_t(received.size() - headEnd - 4), size);
}

TEST_F(HttpLayerTest, RepliesToADroppedConnectionAreIgnored)
{
    start();
    std::shared_ptr<Exchange> held;
    std::atomic<bool> arrived{false};
    handler = [&](const std::shared_ptr<Exchange> &ex) {
        held = ex;
        arrived = true;
    };
    runOffThread([&] {
        RawConnection c(port);
        c.send(request("GET", "/hold"));
        // Wait until the server has the request, then go away.
        for (int i = 0; i < 500 && !arrived; ++i)
            std::this_thread::sleep_for(10ms);
    });
    ASSERT_TRUE(held);
    ASSERT_TRUE(eventually([&] { return !held->alive(); }));
    EXPECT_TRUE(held->finished());
    EXPECT_FALSE(held->completed());
    held->reply(200, "text/plain", "too late");
    EXPECT_FALSE(held->headersSent());
    EXPECT_EQ(server->connectionCount(), 0);
}

TEST_F(HttpLayerTest, MalformedRequestsAreRefusedAndClosed)
{
    start();
    const struct {
        std::string bytes;
        int status;
        // Sent in two writes, split here (0: at once): the parser sees the parts separately.
        std::size_t split = 0;
    } cases[] = {
        {"NOT A REQUEST\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        // Chunk sizes no body can have, answered at once without waiting for their data: one
        // past the largest signed 64-bit length, and the largest the parser reads at all.
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n8000000000000000\r\nabc", 400},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nabc", 400},
        // Strict HTTP/1.1: a version is required, and only 1.x is spoken.
        {"GET /\r\n\r\n", 400},
        {"GET / HTTP/9.9\r\nHost: x\r\n\r\n", 505},
        {"GET / HTTP/2.0\r\n\r\n", 505},
        // A header name with a space, and obsolete line folding (also across two reads).
        {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX-A: a\r\n\tb\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n", 400, 24},
        // A tunnel request ends with its head, so the body it declares would go unread.
        {"CONNECT h:443 HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 400},
        {"CONNECT h:443 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto r = runOffThread([&] {
            RawConnection conn(port);
            if (c.split == 0) {
                conn.send(c.bytes);
            } else {
                conn.send(c.bytes.substr(0, c.split));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                conn.send(c.bytes.substr(c.split));
            }
            auto response = conn.readResponse();
            return std::make_pair(response, conn.waitClosed());
        });
        ASSERT_TRUE(r.first);
        EXPECT_EQ(r.first->status, c.status);
        EXPECT_TRUE(r.second);
    }
    EXPECT_TRUE(seen.empty());

    // A value with blanks inside, also split between reads, is no folding.
    const auto fine = runOffThread([&] {
        RawConnection conn(port);
        conn.send("GET / HTTP/1.1\r\nHost: x\r\nX-A: a");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        conn.send(" b\r\nConnection: close\r\n\r\n");
        return conn.readResponse();
    });
    ASSERT_TRUE(fine);
    EXPECT_NE(fine->status, 400);
}

TEST_F(HttpLayerTest, SilentAndIdleConnectionsTimeOut)
{
    start([](http::ServerOptions &o) {
        o.headerTimeout = 300ms;
        o.idleTimeout = 300ms;
    });
    const auto closed = runOffThread([&] {
        RawConnection silent(port);
        RawConnection partial(port);
        partial.send("GET / HTTP/1.1\r\nHost:");
        RawConnection idle(port);
        idle.send(request("GET", "/"));
        const bool answered = idle.readResponse().has_value();
        return std::vector<bool>{silent.waitClosed(), partial.waitClosed(), answered && idle.waitClosed()};
    });
    EXPECT_EQ(closed, std::vector<bool>(3, true));
    EXPECT_TRUE(eventually([&] { return server->connectionCount() == 0; }));
}

// At the cap, a new connection takes the place of the one idle longest; with every
// connection busy, the new one is closed at once.
TEST_F(HttpLayerTest, AtTheCapTheIdlestConnectionMakesRoomOrTheNewOneIsClosed)
{
    start([](http::ServerOptions &o) { o.maxConnections = 2; });
    std::optional<RawConnection> first, second;
    const std::string one = request("GET", "/1"), two = request("GET", "/2");
    const auto busy = runOffThread([&] {
        first.emplace(port);
        second.emplace(port);
        // Both have begun a request: neither is idle.
        first->send(one.substr(0, 10));
        second->send(two.substr(0, 10));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        RawConnection third(port);
        third.trySend(request("GET", "/3"));
        return third.waitClosed();
    });
    EXPECT_TRUE(busy) << "with every slot busy the newcomer is closed";
    EXPECT_EQ(server->connectionCount(), 2);

    // Both finish their requests and wait, keep-alive, for the next: the first is idle longest
    // and makes room for a newcomer.
    const auto served = runOffThread([&] {
        first->send(one.substr(10));
        const bool a = first->readResponse().has_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        second->send(two.substr(10));
        const bool b = second->readResponse().has_value();
        return a && b;
    });
    ASSERT_TRUE(served);
    const auto r = runOffThread([&] { return exchangeOnce(port, request("GET", "/4")); });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(runOffThread([&] { return first->waitClosed(); }));
    runOffThread([&] {
        first.reset();
        second.reset();
    });
}

// At the cap, a request head that has been arriving for longer than a full server allows makes
// room first: the oldest such goes, a younger one stays and is served.
TEST_F(HttpLayerTest, AtTheCapAHeadThatTakesTooLongMakesRoomFirst)
{
    start([](http::ServerOptions &o) {
        o.maxConnections = 2;
        o.headerTimeoutAtCap = std::chrono::milliseconds(300);
    });
    std::optional<RawConnection> slow, slower;
    const std::string one = request("GET", "/1"), two = request("GET", "/2");
    const auto newcomer = runOffThread([&] {
        slower.emplace(port);
        slower->send(one.substr(0, 10));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        slow.emplace(port);
        slow->send(two.substr(0, 10));
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return exchangeOnce(port, request("GET", "/3"));
    });
    ASSERT_TRUE(newcomer);
    EXPECT_EQ(newcomer->status, 200);
    const auto rest = runOffThread([&] {
        const bool closed = slower->waitClosed();
        slow->send(two.substr(10));
        return std::make_pair(closed, slow->readResponse());
    });
    EXPECT_TRUE(rest.first);
    ASSERT_TRUE(rest.second);
    EXPECT_EQ(rest.second->body, "GET /2 0 " + sha(""));
    runOffThread([&] {
        slow.reset();
        slower.reset();
    });
}

// One client address cannot take every slot: beyond its share its connections are closed,
// and other clients are served.
TEST_F(HttpLayerTest, OneAddressCannotTakeEverySlot)
{
    start([](http::ServerOptions &o) {
        o.maxConnections = 50;
        o.maxConnectionsPerAddress = 40;
    });
    // A few hundred keep-alive connections from one address, each served once and then idle.
    std::vector<std::unique_ptr<RawConnection>> flood;
    const int kept = runOffThread([&] {
        int open = 0;
        for (int i = 0; i < 300; ++i) {
            auto c = std::make_unique<RawConnection>(port, "127.0.0.2", std::chrono::seconds(5));
            if (c->trySend(request("GET", "/flood")) && c->readResponse())
                ++open;
            flood.push_back(std::move(c));
        }
        return open;
    });
    EXPECT_EQ(kept, 40);
    EXPECT_LE(server->connectionCount(), 50);
    // Someone else is answered at once.
    const auto r = runOffThread([&] {
        RawConnection c(port, "127.0.0.3", std::chrono::seconds(5));
        c.send(request("GET", "/newcomer"));
        return c.readResponse();
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    runOffThread([&] { flood.clear(); });
}

TEST_F(HttpLayerTest, PartlySpooledBodiesAreRemovedWhenTheClientLeavesOrTheServerCloses)
{
    start();
    policy = [](HttpRequest &) { return BodyDecision::read(100'000'000); };
    const std::string head = "PUT /big HTTP/1.1\r\nContent-Length: 10000000\r\n\r\n";
    // The client leaves mid-body.
    std::atomic<bool> sent{false};
    runOffThread([&] {
        RawConnection c(port);
        c.send(head);
        c.send(pattern(500000));
        sent = true;
        // Stay until the server has started spooling.
        for (int i = 0; i < 500 && QDir(_spool.path()).isEmpty(); ++i)
            std::this_thread::sleep_for(10ms);
    });
    EXPECT_TRUE(eventually([&] { return server->connectionCount() == 0 && spoolFiles().isEmpty(); }))
        << spoolFiles().join(",").toStdString();

    // The server closes while a body arrives.
    sent = false;
    std::atomic<bool> done{false};
    bool closedByServer = false;
    std::thread client([&] {
        RawConnection c(port);
        c.send(head);
        c.send(pattern(500000));
        sent = true;
        closedByServer = c.waitClosed(20s);
        done = true;
    });
    const bool spooling = eventually([&] { return sent && !spoolFiles().isEmpty(); });
    server->close();
    EXPECT_TRUE(spooling);
    EXPECT_TRUE(spoolFiles().isEmpty());
    EXPECT_EQ(server->connectionCount(), 0);
    spinEventLoopUntil(done);
    client.join();
    EXPECT_TRUE(closedByServer);
    EXPECT_TRUE(seen.empty());
}

// Many uploads at once are written and hashed by the same few threads, not by threads of their
// own: with 200 bodies half in, the process runs no more threads than the spool pipeline's
// bound beyond those it ran before; and each body still gets its own digest.
TEST_F(HttpLayerTest, ManyUploadsAtOnceShareABoundedSetOfThreads)
{
    constexpr int kUploads = 200;
    start([](http::ServerOptions &o) { o.maxConnectionsPerAddress = kUploads; });  // all from 127.0.0.1
    policy = [](HttpRequest &) { return BodyDecision::read(1 << 20); };
    handler = [](const std::shared_ptr<Exchange> &ex) {
        const HttpRequest &r = ex->request();
        ex->reply(200, "text/plain", std::to_string(r.bodyLength()) + " " + r.bodySha256());
    };
    // Past one piece of the spool (256 KiB) before the pause: every upload has work on the
    // workers by then.
    constexpr std::size_t kFirstPart = 300 * 1024;
    constexpr std::size_t kBodySize = 320 * 1024;
    std::vector<std::string> bodies;
    for (int i = 0; i < kUploads; ++i)
        bodies.push_back(std::to_string(i) + "/" + pattern(kBodySize).substr(std::to_string(i).size() + 1));
    const int threadsBefore = threadCount();
    std::vector<std::unique_ptr<RawConnection>> uploads;
    runOffThread([&] {
        for (const std::string &body : bodies) {
            uploads.push_back(std::make_unique<RawConnection>(port));
            uploads.back()->send("PUT /up HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"
                                 + body.substr(0, kFirstPart));
        }
    });
    ASSERT_TRUE(waitUntil(
        [&] {
            const QFileInfoList files = QDir(_spool.path()).entryInfoList(QDir::Files | QDir::Hidden);
            return files.size() == kUploads
                && std::all_of(files.begin(), files.end(), [](const QFileInfo &f) { return f.size() >= 256 * 1024; });
        },
        60s));
    const int threadsMidBody = threadCount();
    EXPECT_EQ(server->connectionCount(), kUploads);
    EXPECT_LE(threadsMidBody - threadsBefore, executor.maxThreads())
        << threadsBefore << " threads before, " << threadsMidBody << " with " << kUploads << " uploads half in";

    const std::vector<std::optional<HttpResult>> answers = runOffThread([&] {
        for (int i = 0; i < kUploads; ++i)
            uploads[std::size_t(i)]->send(std::string_view(bodies[std::size_t(i)]).substr(kFirstPart));
        std::vector<std::optional<HttpResult>> out;
        for (auto &upload : uploads)
            out.push_back(upload->readResponse());
        uploads.clear();
        return out;
    });
    for (int i = 0; i < kUploads; ++i) {
        SCOPED_TRACE(i);
        const auto &answer = answers[std::size_t(i)];
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, std::to_string(kBodySize) + " " + sha(bodies[std::size_t(i)]));
    }
    EXPECT_TRUE(eventually([&] { return spoolFiles().isEmpty(); })) << spoolFiles().join(",").toStdString();
}

// A write that fails with the body's last piece, which is handed to the workers only when the
// body is complete, is found while the digest is finished: the client gets the layer's 500, the
// log says why, and the spool file goes.
TEST_F(HttpLayerTest, AWriteFailingAsTheBodyEndsIsAnsweredWithAnInternalError)
{
    start();
    policy = [](HttpRequest &) { return BodyDecision::read(4 << 20); };
    // Writes past 1 MiB fail (EFBIG) while the limit is set: the first four pieces fit.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string body = pattern((1 << 20) + 100 * 1024);
    const auto result = runOffThread([&] {
        RawConnection c(port);
        c.send(request("PUT", "/up", body));
        auto r = c.readResponse();
        return std::make_pair(r, c.waitClosed());
    });
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_TRUE(result.first);
    EXPECT_EQ(result.first->status, 500);
    EXPECT_EQ(result.first->body, "internal server error");
    EXPECT_EQ(result.first->header("Connection").value_or(""), "close");
    EXPECT_TRUE(result.second);
    EXPECT_TRUE(seen.empty());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].rfind("cannot write upload spool file ", 0), 0u) << events[0];
    EXPECT_NE(events[0].find("File too large"), std::string::npos) << events[0];
    EXPECT_TRUE(eventually([&] { return spoolFiles().isEmpty(); })) << spoolFiles().join(",").toStdString();
}

}  // namespace
