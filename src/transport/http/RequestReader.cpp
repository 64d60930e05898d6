#include "transport/http/RequestReader.h"

#include "transport/http/HttpText.h"

#include <algorithm>
#include <limits>
#include <string_view>

namespace nookbox::http {

namespace {

constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

RequestReader *self(http_parser *p)
{
    return static_cast<RequestReader *>(p->data);
}

}  // namespace

const http_parser_settings RequestReader::_settings = [] {
    http_parser_settings s;
    http_parser_settings_init(&s);
    s.on_message_begin = &RequestReader::_onMessageBegin;
    s.on_url = &RequestReader::_onUrl;
    s.on_header_field = &RequestReader::_onHeaderField;
    s.on_header_value = &RequestReader::_onHeaderValue;
    s.on_headers_complete = &RequestReader::_onHeadersComplete;
    s.on_body = &RequestReader::_onBody;
    s.on_chunk_header = &RequestReader::_onChunkHeader;
    s.on_message_complete = &RequestReader::_onMessageComplete;
    return s;
}();

RequestReader::RequestReader(Events &events, const ServerOptions &options, const spool::Resources &spool)
    : _events(events)
    , _options(options)
    , _spool(spool)
{
    http_parser_init(&_parser, HTTP_REQUEST);
    _parser.data = this;
}

std::size_t RequestReader::feed(const char *data, std::size_t length)
{
    _feedStart = data;
    const std::size_t used = http_parser_execute(&_parser, &_settings, data, length);
    if (used > 0)
        _lastFedByte = data[used - 1];
    const http_errno err = HTTP_PARSER_ERRNO(&_parser);
    if (err == HPE_OK) {
        if (used != length)
            _stop = Stop::badRequest;  // parser stopped without telling why
    } else if (err != HPE_PAUSED || _stop == Stop::none) {
        _stop = Stop::badRequest;
    }
    return used;
}

void RequestReader::resume()
{
    http_parser_pause(&_parser, 0);
}

int RequestReader::_halt(Stop stop)
{
    _stop = stop;
    http_parser_pause(&_parser, 1);
    return 0;
}

std::pair<char *, std::size_t> RequestReader::directBodySpace(std::size_t max)
{
    if (!_request || !_request->_bodyFile || _discardBody || _request->_chunked || !_request->_hasContentLength)
        return {nullptr, 0};
    const std::uint64_t left = _request->_contentLength - std::uint64_t(_bodyLength);
    if (left == 0)
        return {nullptr, 0};
    const auto [space, room] = _request->_bodyFile->appendSpace();
    return {space, std::size_t(std::min<std::uint64_t>({room, left, max}))};
}

bool RequestReader::finishBody(std::function<void(bool complete)> done)
{
    HttpRequest &r = *_request;
    try {
        // The last bytes are hashed and written off the event loop; their flush goes on while
        // the handler checks the request. The request (and with it the spool file) outlives
        // neither this reader nor the callback's chance to run.
        r._bodyFile->finishHash([this, &r, done = std::move(done)](SpoolFile::Hashed hashed) {
            if (hashed.noSpace) {
                _events.storageFull(hashed.error);
                done(false);
                return;
            }
            if (!hashed.error.empty()) {
                _events.internalError(hashed.error);
                done(false);
                return;
            }
            r._bodySha256 = std::move(hashed.hex);
            done(true);
        });
        return true;
    } catch (const std::exception &e) {
        _events.internalError(e.what());
        return false;
    }
}

// ---- parser callbacks ----

int RequestReader::_onMessageBegin(http_parser *p)
{
    return self(p)->_messageBegin();
}

int RequestReader::_onUrl(http_parser *p, const char *at, std::size_t len)
{
    self(p)->_request->_target.append(at, len);
    return 0;
}

int RequestReader::_onHeaderField(http_parser *p, const char *at, std::size_t len)
{
    return self(p)->_headerField(at, len);
}

int RequestReader::_onHeaderValue(http_parser *p, const char *at, std::size_t len)
{
    return self(p)->_headerValue(at, len);
}

int RequestReader::_onHeadersComplete(http_parser *p)
{
    return self(p)->_headersComplete();
}

int RequestReader::_onBody(http_parser *p, const char *at, std::size_t len)
{
    return self(p)->_body(at, len);
}

int RequestReader::_onChunkHeader(http_parser *p)
{
    return self(p)->_chunkHeader();
}

int RequestReader::_onMessageComplete(http_parser *p)
{
    return self(p)->_messageComplete();
}

int RequestReader::_messageBegin()
{
    _request = &_events.requestBegins();
    _request->_reset();
    _request->_peerAddress = _peerAddress;
    _request->_overTls = _overTls;
    _headerPart = HeaderPart::none;
    _inTrailers = false;
    _discardBody = false;
    _limit = 0;
    _bodyLength = 0;
    _bodySeen = 0;
    return 0;
}

int RequestReader::_headerField(const char *at, std::size_t len)
{
    // Trailer fields are not merged into the head the policy and the handler see: the head
    // was judged without them, and none of them is defined to be allowed there.
    if (_inTrailers)
        return 0;
    HttpRequest &r = *_request;
    // A field name is a token: no blanks, no separators (a space before the colon is how
    // requests get smuggled past other parsers).
    for (std::size_t i = 0; i < len; ++i)
        if (!isTokenChar(static_cast<unsigned char>(at[i])))
            return 1;
    if (_headerPart != HeaderPart::field) {
        if (_headerPart == HeaderPart::value)
            _closeHeaderValue();
        HttpRequest::HeaderRef ref;
        ref.nameOffset = std::uint32_t(r._headerText.size());
        r._headers.push_back(ref);
        _headerPart = HeaderPart::field;
    }
    r._headerText.append(at, len);
    r._headers.back().nameLength += std::uint32_t(len);
    return 0;
}

int RequestReader::_headerValue(const char *at, std::size_t len)
{
    if (_inTrailers)
        return 0;
    HttpRequest &r = *_request;
    // Obsolete line folding: a value that goes on after a line end. The parser hands the
    // continuation over as more of the value, right behind the line feed.
    const char before = at > _feedStart ? at[-1] : _lastFedByte;
    if (_headerPart == HeaderPart::value && before == '\n')
        return 1;
    if (_headerPart == HeaderPart::field) {
        r._headers.back().valueOffset = std::uint32_t(r._headerText.size());
        _headerPart = HeaderPart::value;
    }
    r._headerText.append(at, len);
    r._headers.back().valueLength += std::uint32_t(len);
    return 0;
}

void RequestReader::_closeHeaderValue()
{
    HttpRequest &r = *_request;
    if (r._headers.empty())
        return;
    auto &h = r._headers.back();
    while (h.valueLength > 0 && isHeaderBlank(r._headerText[h.valueOffset + h.valueLength - 1]))
        --h.valueLength;
    while (h.valueLength > 0 && isHeaderBlank(r._headerText[h.valueOffset])) {
        ++h.valueOffset;
        --h.valueLength;
    }
}

int RequestReader::_headersComplete()
{
    // HTTP/1.x only: a request line without a version (HTTP/0.9) is malformed, another
    // version is one this server does not speak.
    if (_parser.http_major == 0)
        return _halt(Stop::badRequest);
    if (_parser.http_major != 1)
        return _halt(Stop::versionNotSupported);
    if (_headerPart == HeaderPart::value)
        _closeHeaderValue();
    _headerPart = HeaderPart::none;
    _inTrailers = true;

    HttpRequest &r = *_request;
    r._method = http_method_str(static_cast<http_method>(_parser.method));
    r._isHead = _parser.method == HTTP_HEAD;
    r._major = _parser.http_major;
    r._minor = _parser.http_minor;
    r._chunked = (_parser.flags & F_CHUNKED) != 0;
    r._hasContentLength = (_parser.flags & F_CONTENTLENGTH) != 0;
    r._contentLength = r._hasContentLength ? _parser.content_length : 0;
    const TargetParts parts = splitTarget(r._target);
    r._pathOffset = std::size_t(parts.path.data() - r._target.data());
    r._pathLength = parts.path.size();
    r._queryOffset = parts.query.empty() ? 0 : std::size_t(parts.query.data() - r._target.data());
    r._queryLength = parts.query.size();
    if (parts.path.empty())
        r._pathOffset = 0;
    _keepAlive = http_should_keep_alive(&_parser) != 0;

    BodyDecision decision;
    try {
        decision = _events.decideBody(r);
    } catch (const std::exception &e) {
        _events.internalError(e.what());
        return _halt(Stop::internalError);
    }
    switch (decision.kind) {
    case BodyDecision::Kind::respond:
        _early = std::move(decision.response);
        return _halt(Stop::respond);
    case BodyDecision::Kind::discard:
        _discardBody = true;
        break;
    case BodyDecision::Kind::hashOnly:
        _limit = decision.limit;
        if (r._hasContentLength && r._contentLength > std::uint64_t(std::max<std::int64_t>(_limit, 0)))
            return _halt(Stop::payloadTooLarge);
        // Hashed on the spool's threads like any large body, written nowhere.
        _startSpool(SpoolFile::createHashOnly(_spool));
        break;
    case BodyDecision::Kind::read:
        _limit = decision.limit;
        if (r._hasContentLength) {
            if (r._contentLength > std::uint64_t(std::max<std::int64_t>(_limit, 0)))
                return _halt(Stop::payloadTooLarge);
            try {
                if (std::int64_t(r._contentLength) > _options.memoryBodyLimit)
                    _startSpool(SpoolFile::create(_options.spoolFolder, _spool));
                else
                    r._body.reserve(qsizetype(r._contentLength));
            } catch (const StorageFullError &e) {
                _events.storageFull(e.what());
                return _halt(Stop::insufficientStorage);
            } catch (const std::exception &e) {
                _events.internalError(e.what());
                return _halt(Stop::internalError);
            }
        }
        break;
    }

    // The client waits for this before sending the body; it is sent only once the body is wanted.
    bool sendContinue = false;
    const bool bodyFollows = r._chunked || (r._hasContentLength && r._contentLength > 0);
    if (bodyFollows && (r._major > 1 || (r._major == 1 && r._minor >= 1))) {
        const auto expect = r.header("expect");
        sendContinue = expect && iequals(*expect, "100-continue");
    }
    _events.bodyWanted(sendContinue);
    return 0;
}

void RequestReader::_startSpool(std::unique_ptr<SpoolFile> spool)
{
    _request->_bodyFile = std::move(spool);
    _request->_bodyFile->startHashing();
}

int RequestReader::_body(const char *at, std::size_t len)
{
    _bodySeen += std::int64_t(len);
    if (_discardBody)
        return 0;
    HttpRequest &r = *_request;
    if (_bodyLength == 0) {
        if (_sha)
            _sha->reset();
        else
            _sha = std::make_unique<crypto::Sha256>();
    }
    _bodyLength += std::int64_t(len);
    if (_bodyLength > _limit)
        return _halt(Stop::payloadTooLarge);
    // A body in memory is hashed here; a spooled one by its file, from the first byte, on a
    // worker thread.
    try {
        if (!r._bodyFile && r._body.size() + qsizetype(len) > _options.memoryBodyLimit) {
            _startSpool(SpoolFile::create(_options.spoolFolder, _spool));
            r._bodyFile->append(r._body.constData(), std::size_t(r._body.size()));
            r._body = QByteArray();
        }
        if (r._bodyFile) {
            r._bodyFile->append(at, len);
        } else {
            _sha->update(at, len);
            r._body.append(at, qsizetype(len));
        }
    } catch (const StorageFullError &e) {
        _events.storageFull(e.what());
        return _halt(Stop::insufficientStorage);
    } catch (const std::exception &e) {
        _events.internalError(e.what());
        return _halt(Stop::internalError);
    }
    return 0;
}

// A chunk's size is known before its data: one no body can have is malformed, and one that
// would take the body over its limit is answered now, not after the client has sent it (or,
// sending less, has kept the connection waiting for bytes that never come).
int RequestReader::_chunkHeader()
{
    const std::uint64_t size = _parser.content_length;
    if (size > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return _halt(Stop::badRequest);
    if (!_discardBody && size > std::uint64_t(std::max<std::int64_t>(_limit - _bodyLength, 0)))
        return _halt(Stop::payloadTooLarge);
    return 0;
}

int RequestReader::_messageComplete()
{
    HttpRequest &r = *_request;
    if (_parser.upgrade) {
        _keepAlive = false;  // no protocol switch here: answer, then close
        // A CONNECT ends with its head: the parser leaves a body it declared unread, as bytes of
        // another protocol. A request without the body it announced is no complete request.
        // (Other upgrades are read with their body.)
        if (_parser.method == HTTP_CONNECT && (r._chunked || (r._hasContentLength && r._contentLength > 0)))
            return _halt(Stop::badRequest);
    }
    if (!_discardBody) {
        r._bodyRead = true;
        r._bodyLength = _bodyLength;
        if (_bodyLength == 0)
            r._bodySha256.assign(kEmptySha256);
        else if (r._bodyFile)
            return _halt(Stop::hashBody);  // the digest comes through finishBody()
        else
            r._bodySha256 = _sha->finishHex();
    }
    return _halt(Stop::dispatch);
}

}  // namespace nookbox::http
