// The HTTP request reader, fed the way a connection feeds it: the bytes of a connection split
// into reads, a spooled body read straight into its spool buffer, the reader resumed after each
// complete request and left once a request failed or the connection would close.
//
// Input: a flags byte (how the head policy decides on bodies, the limits, whether the request
// object is reused), a count n (low four bits), n read lengths (each byte + 1, used in turn),
// then the bytes the client sends. With n = 0 they arrive in one read.
//
// Properties: the head and a body in memory stay within their limits whatever arrives, a
// complete request's body is what was counted and hashed, and nothing crashes.

#include "FuzzCheck.h"

#include "crypto/Crypto.h"
#include "transport/http/HttpText.h"
#include "platform/Executor.h"
#include "transport/http/RequestReader.h"
#include "transport/http/SpoolPipeline.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace nookbox;
using namespace nookbox::http;

namespace {

QTemporaryDir *g_spoolFolder = nullptr;
const nookbox::http::spool::Resources *g_spool = nullptr;

// The parser refuses a head of more than this many bytes; here far below the parser's default,
// so that small inputs reach the limit. The target and the header texts the request holds are
// part of the head (the trailers of a chunked body are not kept).
constexpr std::uint32_t kHeadLimit = 4096;
constexpr std::size_t kMaxHeadBytes = kHeadLimit;

std::size_t headBytes(const HttpRequest &r)
{
    std::size_t n = r.target().size();
    for (std::size_t i = 0; i < r.headerCount(); ++i)
        n += r.headerName(i).size() + r.headerValue(i).size();
    return n;
}

struct Settings {
    BodyDecision::Kind kind = BodyDecision::Kind::read;
    bool throwOnHead = false;
    std::int64_t limit = 0;
    bool reuseRequest = false;
};

Settings settingsOf(std::uint8_t flags)
{
    static constexpr std::int64_t kLimits[] = {0, 16, 4096, 1 << 20};
    Settings s;
    switch (flags & 7) {
    case 3:
        s.kind = BodyDecision::Kind::discard;
        break;
    case 4:
        s.kind = BodyDecision::Kind::hashOnly;
        break;
    case 5:
        s.kind = BodyDecision::Kind::respond;
        break;
    case 6:
        s.throwOnHead = true;
        break;
    default:
        s.kind = BodyDecision::Kind::read;
    }
    s.limit = kLimits[(flags >> 3) & 3];
    s.reuseRequest = (flags & 0x80) != 0;
    return s;
}

// What the connection does for the reader, without a socket.
class FakeConnection final : public RequestReader::Events {
public:
    explicit FakeConnection(const Settings &settings)
        : _settings(settings)
    {
    }

    HttpRequest &requestBegins() override
    {
        if (!_request || !_settings.reuseRequest)
            _request = std::make_unique<HttpRequest>();
        inBody = false;
        return *_request;
    }

    BodyDecision decideBody(HttpRequest &head) override
    {
        FUZZ_CHECK(&head == _request.get());
        FUZZ_CHECK(headBytes(head) <= kMaxHeadBytes);
        FUZZ_CHECK(head.path().size() <= head.target().size());
        if (_settings.throwOnHead)
            throw std::runtime_error("head policy failed");
        switch (_settings.kind) {
        case BodyDecision::Kind::discard:
            return BodyDecision::discard();
        case BodyDecision::Kind::hashOnly:
            return BodyDecision::hashOnly(_settings.limit);
        case BodyDecision::Kind::respond:
            return BodyDecision::respond(Response{403, "text/plain", "no"});
        case BodyDecision::Kind::read:
            break;
        }
        return BodyDecision::read(_settings.limit);
    }

    void bodyWanted(bool) override { inBody = true; }
    void internalError(const std::string &) override {}
    void storageFull(const std::string &) override {}

    HttpRequest *request() const { return _request.get(); }
    bool inBody = false;

private:
    const Settings &_settings;
    std::unique_ptr<HttpRequest> _request;
};

// Waits for the digest of a spooled body, as the connection does between reads.
bool finishSpooledBody(RequestReader &reader)
{
    QEventLoop loop;
    bool called = false;
    bool complete = false;
    if (!reader.finishBody([&](bool ok) {
            called = true;
            complete = ok;
            loop.quit();
        }))
        return false;
    QTimer::singleShot(10000, &loop, [] {
        std::fprintf(stderr, "the digest of a spooled body never came\n");
        std::abort();
    });
    if (!called)
        loop.exec();
    return complete;
}

// A request the reader handed over: its body is within its limit and is what was hashed.
void checkComplete(const HttpRequest &r, const Settings &s, const ServerOptions &options)
{
    FUZZ_CHECK(headBytes(r) <= kMaxHeadBytes);
    for (std::size_t i = 0; i < r.headerCount(); ++i) {
        const std::string_view value = r.headerValue(i);
        FUZZ_CHECK(value.empty() || (!isHeaderBlank(value.front()) && !isHeaderBlank(value.back())));
    }
    if (!r.bodyRead()) {
        FUZZ_CHECK(s.kind == BodyDecision::Kind::discard);
        return;
    }
    FUZZ_CHECK(r.bodyLength() >= 0 && r.bodyLength() <= s.limit);
    if (const auto declared = r.contentLength())
        FUZZ_CHECK(std::uint64_t(r.bodyLength()) == *declared);
    FUZZ_CHECK(r.bodySha256().size() == 64);
    if (r.bodyFile()) {
        FUZZ_CHECK(r.bodyFile()->size() == r.bodyLength());
        FUZZ_CHECK(r.body().isEmpty());
    } else {
        FUZZ_CHECK(r.body().size() == r.bodyLength());
        FUZZ_CHECK(r.body().size() <= options.memoryBodyLimit);
        FUZZ_CHECK(r.bodySha256() == crypto::Sha256::hex(r.body()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // Spooled bodies report back through the event loop of their thread.
    static QCoreApplication app(*argc, *argv);
    http_parser_set_max_header_size(kHeadLimit);
    static QTemporaryDir spoolFolder;  // removed again at exit
    g_spoolFolder = &spoolFolder;
    // Ended at exit, before the application.
    static Executor executor({.cpuThreads = 2, .diskThreads = 1, .threadExit = {}});
    static const http::spool::Resources spool{&executor, std::make_shared<http::spool::PiecePool>()};
    g_spool = &spool;
    if (!g_spoolFolder->isValid()) {
        std::fprintf(stderr, "no temporary folder for spooled bodies\n");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    const Settings settings = settingsOf(data[0]);
    const std::size_t cuts = data[1] & 15;
    if (size < 2 + cuts)
        return 0;
    std::vector<std::size_t> lengths;
    for (std::size_t i = 0; i < cuts; ++i)
        lengths.push_back(std::size_t(data[2 + i]) + 1);
    const char *stream = reinterpret_cast<const char *>(data + 2 + cuts);
    const std::size_t streamSize = size - 2 - cuts;

    static constexpr std::int64_t kMemoryLimits[] = {kSmallBodyLimit, 32, 0, 1024};
    ServerOptions options;
    options.spoolFolder = g_spoolFolder->path();
    options.memoryBodyLimit = kMemoryLimits[(data[0] >> 5) & 3];

    FakeConnection connection(settings);
    RequestReader reader(connection, options, *g_spool);
    reader.setPeerAddress("192.0.2.7");

    std::size_t offset = 0;
    std::size_t nextLength = 0;
    bool open = true;
    while (open && offset < streamSize) {
        std::size_t readSize = streamSize - offset;
        if (!lengths.empty()) {
            readSize = std::min(readSize, lengths[nextLength]);
            nextLength = (nextLength + 1) % lengths.size();
        }
        const char *read = stream + offset;
        // A spooled body of known length is read into the spool file's buffer directly.
        std::vector<char> rest;
        bool inSpoolBuffer = false;
        if (connection.inBody) {
            const auto [space, room] = reader.directBodySpace(readSize);
            if (space) {
                FUZZ_CHECK(room > 0 && room <= readSize);
                readSize = room;
                std::memcpy(space, read, readSize);
                read = space;
                inSpoolBuffer = true;
            }
        }
        const std::size_t readEnd = offset + readSize;
        while (open && offset < readEnd) {
            const std::size_t left = readEnd - offset;
            const std::size_t used = reader.feed(read, left);
            FUZZ_CHECK(used <= left);
            offset += used;
            read += used;
            if (inSpoolBuffer && offset < readEnd) {
                // Not all taken as body (the request failed): the rest moves to a buffer of the
                // connection's own before anything else happens.
                rest.assign(read, read + (readEnd - offset));
                read = rest.data();
                inSpoolBuffer = false;
            }
            if (const HttpRequest *r = connection.request()) {
                FUZZ_CHECK(headBytes(*r) <= kMaxHeadBytes);
                FUZZ_CHECK(r->body().size() <= std::max<qsizetype>(options.memoryBodyLimit, 0));
                // Room reserved for a declared length, or grown by appending: within twice the limit.
                FUZZ_CHECK(r->body().capacity() <= 2 * std::max<qsizetype>(options.memoryBodyLimit, 16) + 64);
            }
            const RequestReader::Stop stop = reader.takeStop();
            switch (stop) {
            case RequestReader::Stop::none:
                FUZZ_CHECK(used == left);
                break;
            case RequestReader::Stop::hashBody:
                if (!finishSpooledBody(reader)) {
                    open = false;
                    break;
                }
                [[fallthrough]];
            case RequestReader::Stop::dispatch:
                FUZZ_CHECK(connection.request());
                checkComplete(*connection.request(), settings, options);
                connection.inBody = false;
                open = reader.keepAlive();
                reader.resume();
                break;
            default:
                // Answered with an error, and the connection closes.
                open = false;
                break;
            }
        }
    }
    return 0;
}
