// The API server over real HTTP: the route order as clients see it (401 before 404, 413 before
// 401, ownership before the method), body limits, early refusals, failures in handlers, and the
// server's life cycle.

#include "support/HttpTestClient.h"
#include "support/TestExecutor.h"
#include "support/ScopedLimit.h"
#include "support/TestNode.h"

#include "transport/HvnServer.h"

#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>

#include <QCoroTask>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace nookbox;
using namespace nookbox::test;

namespace {

// Sixty-four lowercase hex digits, a hash the blob routes accept as well-formed. Nothing is stored
// under it, so a lookup that gets through ends in a 404 with the detail "blob" instead of "no
// route". That tells a reached handler from an unmatched route.
const std::string kHash(64, 'a');

// Joins the texts without escaping, so neither may hold a quote or backslash. Bodies are compared
// byte for byte, which fixes the key order and the absence of spaces as well.
std::string errorJson(const std::string &code, const std::string &detail)
{
    return R"({"error":")" + code + R"(","detail":")" + detail + R"("})";
}

const std::string kNoRoute = errorJson("not_found", "no route");
const std::string kForbidden = errorJson("forbidden", "resource owner mismatch");
const std::string kTooLarge = errorJson("payload_too_large", "request body exceeds limit");
const std::string kMissingHeaders = errorJson("unauthorized", "missingHeaders");

// Each header in extra must bring its own CRLF, because the blank line that ends the head follows
// directly. The last argument of exchangeOnce marks HEAD, whose response has headers but no body
// to read.
std::optional<HttpResult> unsigned_(int port, const std::string &method, const std::string &target,
                                    const std::string &extra = {})
{
    const std::string bytes =
        method + " " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + extra + "\r\n";
    return runOffThread([&] { return exchangeOnce(port, bytes, method == "HEAD"); });
}

int countOf(const std::string &text, const std::string &what)
{
    int n = 0;
    // Moves on by one character, not by the length of the match, so overlapping matches count:
    // "aa" occurs twice in "aaa". The log markers counted here cannot overlap themselves.
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

TEST(HvnServerRoutes, UnsignedRequestsGetHealthOr401)
{
    TestNode node;
    struct Case {
        const char *method;
        const char *target;
        int status;
        std::string body;
    };
    // Only the exact pair of GET and /hvn/health is open without a signature. Another method or a
    // trailing slash falls through to authentication, so an unsigned client cannot tell an
    // existing route from an unknown one.
    const Case cases[] = {
        {"GET", "/hvn/health", 200, R"({"status":"ok","version":"0.0.1"})"},
        {"POST", "/hvn/health", 401, kMissingHeaders},
        {"HEAD", "/hvn/health", 401, ""},
        {"GET", "/hvn/health/", 401, kMissingHeaders},
        {"GET", "/hvn/nothing-here", 401, kMissingHeaders},
        // No pairing handler yet: like any other route that needs a signature.
        {"POST", "/hvn/pair", 401, kMissingHeaders},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const auto r = unsigned_(node.port(), c.method, c.target);
        // A fatal assertion, since the lines below dereference the optional; it leaves the whole
        // test, so later cases do not run.
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
        EXPECT_EQ(r->header("Content-Type").value_or(""), "application/json; charset=utf-8");
    }
}

TEST(HvnServerRoutes, SignedRequestsMeetOwnershipBeforeTheMethodAndThen404)
{
    TestNode node;
    const SigningClient me = node.pair("dev-1");
    // The second user exists so that the 403 cases aim at a real, paired id. Only dev-1 signs
    // requests, so the returned client is dropped.
    node.pair("dev-2");
    struct Case {
        const char *method;
        std::string target;
        int status;
        std::string body;
    };
    // The pairs show the order of checks: POST on a blob is 404 under dev-1 but 403 under dev-2,
    // so ownership is judged before the method. Stat differs, as POST under dev-2 is already 404.
    // A hash in capitals or with 63 digits is 403 even under the caller's own id, and so is a
    // usage query without user_id.
    const Case cases[] = {
        {"GET", "/hvn/nothing-here", 404, kNoRoute},
        {"GET", "/hvn/health/", 404, kNoRoute},
        {"POST", "/hvn/blob/dev-1/" + kHash, 404, kNoRoute},
        {"POST", "/hvn/blob/dev-2/" + kHash, 403, kForbidden},
        {"GET", "/hvn/blob/DEV-1/" + kHash, 403, kForbidden},
        {"GET", "/hvn/blob/dev-1/" + std::string(64, 'A'), 403, kForbidden},
        {"GET", "/hvn/blob/dev-1/" + kHash.substr(1), 403, kForbidden},
        {"GET", "/hvn/blob/dev-1/" + kHash + "/", 404, kNoRoute},
        // Segments are percent-decoded for matching; the signature covers the raw target.
        {"GET", "/hvn/blob/dev%2D1/" + kHash, 404, R"({"error":"not_found","detail":"blob"})"},
        {"PATCH", "/hvn/file/dev-1/-", 404, kNoRoute},
        {"PATCH", "/hvn/file/dev-2/-", 403, kForbidden},
        {"GET", "/hvn/files/dev-2/-", 403, kForbidden},
        {"GET", "/hvn/stat/dev-1/" + kHash, 404, R"({"error":"not_found","detail":"blob"})"},
        {"GET", "/hvn/stat/dev-2/" + kHash, 403, kForbidden},
        {"POST", "/hvn/stat/dev-2/" + kHash, 404, kNoRoute},  // stat is GET only
        {"GET", "/hvn/usage?user_id=dev-1", 200, R"({"used_bytes":0,"used_files":0,"quota_bytes":0})"},
        {"GET", "/hvn/usage?user_id=dev-2", 403, kForbidden},
        {"GET", "/hvn/usage", 403, kForbidden},
        {"POST", "/hvn/revoke", 404, kNoRoute},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const HttpResult r = me.send({.method = c.method, .target = c.target});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
}

TEST(HvnServerRoutes, RegisteredHandlersGetWhatTheRouteEstablished)
{
    TestNode node;
    const SigningClient me = node.pair("dev.1:x");
    std::string seen;
    node.server().setRouteHandler(HvnRoute::putBlob, [&](HvnRequest &req) -> QCoro::Task<void> {
        // Stored before the reply is sent, so the value is in place once the client has its
        // response and the test compares it.
        seen = req.userId + " " + req.hash + " " + req.signer->nodeId + " " + std::to_string(req.http().bodyLength());
        req.exchange->reply(200, HvnServer::kJsonContentType, R"({"ok":true})");
        co_return;
    });
    node.server().setRouteHandler(HvnRoute::usage, [&](HvnRequest &req) -> QCoro::Task<void> {
        seen = "usage " + req.userId;
        req.exchange->reply(200, HvnServer::kJsonContentType, "{}");
        co_return;
    });
    const HttpResult put = me.send({.method = "PUT", .target = "/hvn/blob/dev.1:x/" + kHash, .body = "content"});
    EXPECT_EQ(put.status, 200);
    // The trailing 7 is the byte length of "content". The first and third fields agree because the
    // path's user and the signer are the same node.
    EXPECT_EQ(seen, "dev.1:x " + kHash + " dev.1:x 7");
    // Here user_id is not the first parameter and its colon is written as %3A, so the handler sees
    // dev.1:x only if the query is split and decoded first.
    const HttpResult usage = me.send({.method = "GET", .target = "/hvn/usage?other=1&user_id=dev.1%3Ax"});
    EXPECT_EQ(usage.status, 200);
    EXPECT_EQ(seen, "usage dev.1:x");
}

TEST(HvnServerRoutes, BodyLimitsComeBeforeAuthentication)
{
    TestNode node;
    const SigningClient me = node.pair("dev-1");
    struct Case {
        const char *name;
        std::size_t size;
        bool chunked;
        int status;
        std::string body;
    };
    // The limit is inclusive: 65536 bytes pass and go on to the 404 of a route without a handler,
    // 65537 give 413. A chunked body declares no length up front, so its excess shows only while
    // the bytes are counted.
    const Case cases[] = {
        {"at the limit", 65536, false, 404, kNoRoute},
        {"one byte over", 65537, false, 413, kTooLarge},
        {"chunked, at the limit", 65536, true, 404, kNoRoute},
        {"chunked, one byte over", 65537, true, 413, kTooLarge},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResult r =
            me.send({.method = "POST", .target = "/hvn/revoke", .body = std::string(c.size, 'x'), .chunked = c.chunked});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
    // A declared length over the limit wins over missing signature headers.
    const auto r = unsigned_(node.port(), "POST", "/hvn/revoke", "Content-Length: 65537\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, kTooLarge);
    // Neither the accepted nor the refused bodies may leave a spool file behind.
    EXPECT_TRUE(node.spoolFiles().isEmpty());
}

TEST(HvnServerRoutes, RefusesWithout401BeforeReadingALargeBody)
{
    TestNode node;
    const SigningClient me = node.pair("dev-1");
    const std::string target = "/hvn/blob/dev-1/" + kHash;
    // This is 512 MiB. The expected answer is 401 although size is checked before authentication,
    // so the blob route must allow far more than the 65536 bytes of the revoke route.
    const std::string length = "Content-Length: 536870912\r\n";
    // Correctly signed, but with a time 1000 seconds in the past, so only the timestamp check can
    // refuse it. The head is left open here; each case adds the length and the closing blank line.
    const std::string signedHead =
        "PUT " + target + " HTTP/1.1\r\nHost: t\r\n" + me.signatureHeaders("PUT", target, kHash, nowSeconds() - 1000);
    struct Case {
        const char *name;
        std::string head;
        std::string detail;
    };
    const Case cases[] = {
        {"unsigned", "PUT " + target + " HTTP/1.1\r\nHost: t\r\n" + length + "\r\n", "missingHeaders"},
        {"unsigned, expecting 100-continue",
         "PUT " + target + " HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n" + length + "\r\n", "missingHeaders"},
        {"signed too long ago", signedHead + length + "\r\n", "badTimestamp"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Only the head is sent: the answer must come without the body.
        const auto result = runOffThread([&] {
            RawConnection conn(node.port());
            conn.send(c.head);
            auto r = conn.readResponse();
            return std::make_pair(r, conn.waitClosed());
        });
        ASSERT_TRUE(result.first);
        EXPECT_EQ(result.first->status, 401);
        EXPECT_EQ(result.first->body, errorJson("unauthorized", c.detail));
        // The announced body was never read, so the connection cannot be reused: bytes still
        // arriving would be taken for the next request.
        EXPECT_EQ(result.first->header("Connection").value_or(""), "close");
        EXPECT_TRUE(result.second);
    }
    EXPECT_TRUE(node.spoolFiles().isEmpty());
}

TEST(HvnServerRoutes, HandlerFailuresAre500OrAClosedConnectionAndTheServerGoesOn)
{
    TestNode node;
    const SigningClient me = node.pair("dev-1");
    QTemporaryDir dir;
    const QString path = dir.filePath("big");
    {
        // The inner scope closes the file, which flushes it, before a handler opens it by path.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(8 * 1024 * 1024, 'z'));
    }
    // Before anything was sent: a 500 reply.
    node.server().setRouteHandler(HvnRoute::stat, [](HvnRequest &) -> QCoro::Task<void> {
        throw std::runtime_error("stat exploded");
        // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the call itself instead of travelling through the returned task.
        co_return;
    });
    // After the headers went out: the connection is closed instead.
    node.server().setRouteHandler(HvnRoute::getBlob, [path](HvnRequest &req) -> QCoro::Task<void> {
        auto f = std::make_unique<QFile>(path);
        if (!f->open(QIODevice::ReadOnly))
            throw std::runtime_error("cannot open test file");
        // Read before the call, because f is moved in the same argument list and the order in
        // which arguments are evaluated is not fixed.
        const qint64 size = f->size();
        req.exchange->sendFile(200, "application/octet-stream", std::move(f), 0, size);
        throw std::runtime_error("blob exploded");
        co_return;
    });

    // GoogleTest allows one stderr capture at a time, so this one is fetched before the capture
    // for the blob request begins.
    testing::internal::CaptureStderr();
    const HttpResult stat = me.send({.method = "GET", .target = "/hvn/stat/dev-1/" + kHash});
    const std::string statLog = testing::internal::GetCapturedStderr();
    EXPECT_EQ(stat.status, 500);
    EXPECT_EQ(stat.body, errorJson("internal", "internal server error"));
    EXPECT_EQ(countOf(statLog, "unhandled: "), 1);
    EXPECT_NE(statLog.find("unhandled: stat exploded\n"), std::string::npos) << statLog;

    // Built as raw bytes and sent over a plain connection, because this response never completes
    // and the test has to look at its head and the hang-up separately.
    const std::string bytes = me.build({.method = "GET", .target = "/hvn/blob/dev-1/" + kHash});
    testing::internal::CaptureStderr();
    const auto result = runOffThread([&] {
        RawConnection conn(node.port());
        conn.send(bytes);
        // The head arrives, the body breaks off.
        auto head = conn.readResponse(true);
        return std::make_pair(head, conn.waitClosed());
    });
    const std::string blobLog = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result.first);
    EXPECT_EQ(result.first->status, 200);
    // The full 8388608 bytes are promised in the head, so the early close is how the client learns
    // that the body is incomplete.
    EXPECT_EQ(result.first->header("Content-Length").value_or(""), std::to_string(8 * 1024 * 1024));
    EXPECT_TRUE(result.second);
    EXPECT_EQ(countOf(blobLog, "unhandled: "), 1);
    EXPECT_NE(blobLog.find("unhandled: blob exploded\n"), std::string::npos) << blobLog;

    const auto health = unsigned_(node.port(), "GET", "/hvn/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

// Counts the log messages that contain a text, passing every message on to where it went
// before (standard error), so a test can wait for a log line instead of for a fixed time.
class LogWatch {
public:
    explicit LogWatch(std::string text)
    {
        // The text and count are set before the handler is installed, so the first message already
        // meets them. The state is static because Qt takes a plain function pointer; hence only
        // one watch may exist at a time, as a second would save handle itself as the previous
        // handler and recurse.
        s_text = std::move(text);
        s_count = 0;
        // Qt returns its default handler when none was installed before, so handle can call
        // s_previous without a null check.
        s_previous = qInstallMessageHandler(&LogWatch::handle);
    }
    ~LogWatch() { qInstallMessageHandler(s_previous); }
    int count() const { return s_count; }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (message.toStdString().find(s_text) != std::string::npos)
            ++s_count;
        s_previous(type, context, message);
    }
    static inline std::string s_text;
    // Atomic because Qt runs the handler on whichever thread logs, while the test polls the count
    // from its own.
    static inline std::atomic<int> s_count{0};
    static inline QtMessageHandler s_previous = nullptr;
};

TEST(HvnServerRoutes, AnAcceptErrorIsLoggedAndTheServerKeepsAccepting)
{
    TestNode node;
    const LogWatch acceptErrors("server error: ");
    // Connect now (while descriptors are free), then leave the process none for accept().
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    // Bounds each recv to ten seconds, so a server that never answers ends the read loop with -1
    // instead of hanging the test.
    timeval tv{10, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Capturing needs descriptors of its own, so it starts before the free ones are counted and
    // the limit drops.
    testing::internal::CaptureStderr();
    int lowestFree = 0;
    // F_GETFD fails on a number that is not open, which ends the scan at the first gap. New
    // descriptors take the lowest free number, and the limit is one above the highest allowed.
    // With 0 to 11 open, lowestFree is 12 and a limit of 12 refuses the next one, while those
    // already open keep working.
    while (::fcntl(lowestFree, F_GETFD) != -1)
        ++lowestFree;
    ScopedLimit noDescriptors(RLIMIT_NOFILE, rlim_t(lowestFree));
    ASSERT_TRUE(noDescriptors.ok());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(std::uint16_t(node.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Needs no new descriptor, as the socket already exists. The kernel completes the handshake
    // into the listen queue, so this can succeed even though accept cannot.
    const bool connected = ::connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    // The server tries to accept, and fails.
    const bool failed = waitUntil([&] { return acceptErrors.count() > 0; }, 10s);
    // Both outcomes were kept in variables so that the limit is lifted before they are asserted.
    // The requests below need descriptors again.
    noDescriptors.restore();
    ASSERT_TRUE(connected);
    ASSERT_TRUE(failed);

    // Accepting resumes by itself: the waiting connection is served, and later ones are accepted
    // without further complaints.
    const std::string request = "GET /hvn/health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    const std::string answer = runOffThread([&] {
        ::send(client, request.data(), request.size(), MSG_NOSIGNAL);
        std::string out;
        char buf[4096];
        ssize_t n;
        // The request asks for Connection: close, so a return of 0 marks the end of the response.
        while ((n = ::recv(client, buf, sizeof buf, 0)) > 0)
            out.append(buf, std::size_t(n));
        return out;
    });
    ::close(client);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    for (int i = 0; i < 3; ++i) {
        const auto later = unsigned_(node.port(), "GET", "/hvn/health");
        ASSERT_TRUE(later);
        EXPECT_EQ(later->status, 200);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    // LogWatch passes messages on to standard error, so the capture holds them too. Exactly one
    // means that the failed accept was not reported over and over while descriptors were short.
    EXPECT_EQ(countOf(log, "server error: "), 1) << log;
}

// The slow-body attack at the cap: every slot is taken by pairing bodies that trickle in, from
// several addresses, each within its budget. Bodies that nobody vouches for yet and that fall
// behind their floor make room, and soon, long before a head would: health, a paired device's
// request and a pairing are answered meanwhile; a relayed request has a slot of its own.
TEST(HvnServerSlots, BodiesTricklingInAtTheCapShutNobodyOut)
{
    using namespace std::chrono_literals;
    TestNode node(TestNode::Options{.http =
                                        [](http::ServerOptions &o) {
                                            o.maxConnections = 24;
                                            o.maxConnectionsPerAddress = 6;
                                        },
                                    .pairingEndpoints = true});
    const SigningClient dev = node.pair("dev-1");
    const std::string usage = "/hvn/usage?user_id=dev-1";
    const std::string slowPairing = "POST /hvn/pair HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                    "Content-Length: 60000\r\n\r\n{";
    std::vector<std::unique_ptr<RawConnection>> attack;
    runOffThread([&] {
        for (int a = 0; a < 4; ++a)
            for (int i = 0; i < 7; ++i) {  // one more than the address's budget
                const std::string source = "127.0.0." + std::to_string(2 + a);
                attack.push_back(std::make_unique<RawConnection>(node.port(), source.c_str(), 10s));
                attack.back()->trySend(slowPairing);
            }
    });
    ASSERT_TRUE(waitUntil([&] { return node.server().connectionCount() == 24; }));
    const auto relayed = [&] {
        const int fd = node.server().openLocalConnection();
        return runOffThread([&] {
            RawConnection c(RawConnection::Connected{fd}, 10s);
            c.send(dev.build({.method = "GET", .target = usage}));
            const auto r = c.readResponse();
            return r ? r->status : 0;
        });
    };
    // Every slot is held: a relayed request is answered all the same.
    EXPECT_EQ(relayed(), 200);

    // Once the bodies are behind their floor for a moment (the heads' 5 s are far off).
    runOffThread([] { std::this_thread::sleep_for(400ms); });
    const auto health = runOffThread([&] {
        RawConnection c(node.port(), "127.0.0.9", 10s);
        c.send("GET /hvn/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        return c.readResponse();
    });
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(dev.send({.method = "GET", .target = usage}).status, 200);
    const std::string code = node.pairing().issueCode().code;
    const std::string pairBody = R"({"code":")" + code + R"(","peer_pubkey":")"
                                 + publicKeyText(crypto::Ed25519KeyPair::generate()) + R"(","node_id":"phone-1"})";
    const auto paired = runOffThread([&] {
        RawConnection c(node.port(), "127.0.0.10", 10s);
        c.send("POST /hvn/pair HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: "
               + std::to_string(pairBody.size()) + "\r\n\r\n" + pairBody);
        return c.readResponse();
    });
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->status, 200) << paired->body;
    EXPECT_EQ(relayed(), 200);
    EXPECT_LE(node.server().connectionCount(), 24);
    runOffThread([&] { attack.clear(); });
}

int freePort()
{
    QTcpServer probe;
    // Port 0 lets the system choose. The probe closes when the function returns, which frees the
    // number for the caller to bind.
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

TEST(HvnServerLifecycle, PortBindFailureStopAndRestart)
{
    QTemporaryDir dir;
    auto db = await(MetaDb::open(dir.path(), std::nullopt, nookbox::test::executor()));
    StorageConfig config;
    config.storagePath = dir.path().toStdString();
    config.bindHost = "127.0.0.1";

    config.port = 0;
    HvnServer anyPort(config, *db, nookbox::test::executor(), std::make_unique<SignatureVerifier>());
    // Before start, port() gives the configured value, here 0; once listening, it gives the port
    // the system assigned.
    EXPECT_EQ(anyPort.port(), 0);
    anyPort.start();
    const int bound = anyPort.port();
    EXPECT_GT(bound, 0);
    // Uploads are spooled where only this user can look.
    struct stat spool {};
    ASSERT_EQ(::stat(QFile::encodeName(anyPort.spoolFolder()).constData(), &spool), 0);
    // The mask drops the file type bits and leaves the permissions: 0700 is full access for the
    // owner and none for group or others.
    EXPECT_EQ(spool.st_mode & 0777, 0700u);

    // A second server on a taken port fails to start, with the reason.
    config.port = bound;
    HvnServer clash(config, *db, nookbox::test::executor(), std::make_unique<SignatureVerifier>());
    try {
        clash.start();
        // Needed because a start that throws nothing would otherwise pass unnoticed. It does not
        // end the test, so the checks below still run.
        ADD_FAILURE() << "start on a taken port succeeded";
    } catch (const HvnError &e) {
        EXPECT_NE(std::string(e.what()).find("cannot listen on 127.0.0.1:" + std::to_string(bound)),
                  std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(clash.isListening());
    // A failed start leaves the configured port in place.
    EXPECT_EQ(clash.port(), bound);

    // Stop drops a kept-alive connection.
    std::optional<RawConnection> kept;
    const auto first = runOffThread([&] {
        // Created inside the worker but held outside it, so the connection stays open after the
        // first response. The request has no Connection header, and HTTP/1.1 then keeps the
        // connection alive.
        kept.emplace(bound);
        kept->send("GET /hvn/health HTTP/1.1\r\nHost: t\r\n\r\n");
        return kept->readResponse();
    });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(anyPort.connectionCount(), 1);
    anyPort.stop();
    // Back to the configured 0, although config.port holds the bound number by now: the server
    // keeps its own settings, and later changes to config do not reach it.
    EXPECT_EQ(anyPort.port(), 0);
    EXPECT_FALSE(anyPort.isListening());
    EXPECT_TRUE(runOffThread([&] { return kept->waitClosed(); }));
    kept.reset();

    // Restart on a fixed port: the port reported is the configured one before, during and after.
    config.port = freePort();
    HvnServer fixed(config, *db, nookbox::test::executor(), std::make_unique<SignatureVerifier>());
    EXPECT_EQ(fixed.port(), config.port);
    fixed.start();
    EXPECT_EQ(fixed.port(), config.port);
    fixed.stop();
    // The same object starts again at once on the same port, so stop must have released the
    // listener by the time it returns.
    fixed.start();
    const auto again = unsigned_(config.port, "GET", "/hvn/health");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    fixed.stop();
    EXPECT_EQ(fixed.port(), config.port);
    // Closed last, since all three servers were given a reference to this database; those that ran
    // have been stopped by now.
    await(db->close());
}

}  // namespace
