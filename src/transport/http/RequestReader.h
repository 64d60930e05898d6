#pragma once
// The request side of a connection: feeds http-parser, collects the head into an HttpRequest,
// has the body's fate decided at headers-complete time, and routes the body within its limit to
// memory (hashed here) or to a spool file (hashed on the spool's workers). Internal to the
// HTTP layer.

#include "crypto/Crypto.h"
#include "transport/http/HttpRequest.h"
#include "transport/http/ServerOptions.h"

#include <http_parser.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace nookbox::http {

namespace spool {
struct Resources;
}

class RequestReader {
public:
    // What the reader asks of its connection while it parses.
    class Events {
    public:
        // A request begins: the request to fill in, which the connection keeps alive until the
        // next begins (the reader clears it first).
        virtual HttpRequest &requestBegins() = 0;
        // The head is complete: what to do with the body. May throw.
        virtual BodyDecision decideBody(HttpRequest &head) = 0;
        // The body is wanted (to read, hash or skip). sendContinue: the client waits for
        // "100 Continue" before it sends the body.
        virtual void bodyWanted(bool sendContinue) = 0;
        // The layer failed on the request; the text is for the event log.
        virtual void internalError(const std::string &text) = 0;
        // The body could not be spooled for lack of space; the text is for the event log.
        virtual void storageFull(const std::string &text) = 0;

    protected:
        ~Events() = default;
    };

    // Why parsing stopped; see takeStop().
    enum class Stop {
        none,
        dispatch,  // the request is complete
        hashBody,  // the request is complete but for the digest of its spooled body: finishBody()
        respond,   // the head policy answers at once: earlyResponse()
        payloadTooLarge,
        internalError,
        insufficientStorage,  // the spool file system is full
        badRequest,
        versionNotSupported,
    };

    RequestReader(Events &events, const ServerOptions &options, const spool::Resources &spool);
    RequestReader(const RequestReader &) = delete;
    RequestReader &operator=(const RequestReader &) = delete;

    // The client's address, given to every request.
    void setPeerAddress(std::string address) { _peerAddress = std::move(address); }
    void setOverTls(bool overTls) { _overTls = overTls; }

    // Parses bytes until they are used up, a request is over, or it fails; returns how many it
    // took. Then takeStop() tells why it stopped: none means it wants more bytes.
    std::size_t feed(const char *data, std::size_t length);
    Stop takeStop() { return std::exchange(_stop, Stop::none); }
    // Parses on, after the current request was answered.
    void resume();

    // The answer the head policy chose (after Stop::respond).
    const Response &earlyResponse() const { return _early; }
    // May the connection stay open after this request's response (the version and Connection
    // header allow it, no protocol switch was asked for)? Known once the request is complete.
    bool keepAlive() const { return _keepAlive; }
    // Body bytes of the current request parsed so far, a skipped body's included.
    std::int64_t bodyBytesSeen() const { return _bodySeen; }

    // Where the next bytes of a spooled body of known length may be read to directly: the free
    // space of its spool file's current piece, never past the body's end (the next request's
    // bytes stay out), and at most max. {nullptr, 0} when that does not apply.
    std::pair<char *, std::size_t> directBodySpace(std::size_t max);

    // After Stop::hashBody: the digest of the spooled body is finished off the event loop. Then
    // done(true) runs from the event loop with the request complete, or done(false) after a
    // failure reported through Events; never once the request is gone. Returns false, with the
    // failure reported and done dropped, when the work cannot even start.
    bool finishBody(std::function<void(bool complete)> done);

private:
    enum class HeaderPart { none, field, value };

    static int _onMessageBegin(http_parser *p);
    static int _onUrl(http_parser *p, const char *at, std::size_t len);
    static int _onHeaderField(http_parser *p, const char *at, std::size_t len);
    static int _onHeaderValue(http_parser *p, const char *at, std::size_t len);
    static int _onHeadersComplete(http_parser *p);
    static int _onBody(http_parser *p, const char *at, std::size_t len);
    static int _onChunkHeader(http_parser *p);
    static int _onMessageComplete(http_parser *p);
    static const http_parser_settings _settings;

    int _messageBegin();
    int _headerField(const char *at, std::size_t len);
    int _headerValue(const char *at, std::size_t len);
    void _closeHeaderValue();
    int _headersComplete();
    int _body(const char *at, std::size_t len);
    int _chunkHeader();
    int _messageComplete();
    int _halt(Stop stop);
    void _startSpool(std::unique_ptr<SpoolFile> spool);

    Events &_events;
    const ServerOptions &_options;
    const spool::Resources &_spool;
    http_parser _parser;
    Stop _stop = Stop::none;
    HttpRequest *_request = nullptr;  // the one being parsed, from requestBegins()
    std::string _peerAddress;
    bool _overTls = false;
    HeaderPart _headerPart = HeaderPart::none;
    bool _inTrailers = false;  // the head is complete: fields now are a chunked body's trailers
    // The bytes being parsed start here; the byte before them, for looking back across reads.
    const char *_feedStart = nullptr;
    char _lastFedByte = 0;
    bool _keepAlive = true;
    bool _discardBody = false;
    std::int64_t _limit = 0;
    std::int64_t _bodyLength = 0;
    std::int64_t _bodySeen = 0;
    std::unique_ptr<crypto::Sha256> _sha;
    Response _early;
};

}  // namespace nookbox::http
