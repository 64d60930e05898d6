#pragma once
// One HTTP request as the server hands it to a handler: the head exactly as received and the
// body, which is either held in memory or spooled to a temporary file, with its SHA-256.

#include "transport/http/SpoolFile.h"

#include <QByteArray>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nookbox::http {

// What a server's head policy decided about a request, for its handler: each server derives its
// own and hands it on through the request.
class HeadDecision {
public:
    virtual ~HeadDecision() = default;
};

class HttpRequest {
public:
    HttpRequest() = default;
    HttpRequest(const HttpRequest &) = delete;
    HttpRequest &operator=(const HttpRequest &) = delete;

    // ---- head (complete when the head policy runs) ----
    std::string_view method() const { return _method; }
    std::string_view target() const { return _target; }
    std::string_view path() const { return std::string_view(_target).substr(_pathOffset, _pathLength); }
    std::string_view query() const { return std::string_view(_target).substr(_queryOffset, _queryLength); }
    int httpMajor() const { return _major; }
    int httpMinor() const { return _minor; }
    bool isHead() const { return _isHead; }
    // First header of that name (ASCII case-insensitive), surrounding blanks removed.
    std::optional<std::string_view> header(std::string_view name) const;
    std::size_t headerCount() const { return _headers.size(); }
    std::string_view headerName(std::size_t i) const;
    std::string_view headerValue(std::size_t i) const;
    // The declared Content-Length, absent without one (for instance a chunked body).
    std::optional<std::uint64_t> contentLength() const
    {
        return _hasContentLength ? std::optional<std::uint64_t>(_contentLength) : std::nullopt;
    }
    bool chunked() const { return _chunked; }

    // What the head policy decided, kept for the handler so that it need not decide again. The
    // request lets go of it when it is done (answered, or its connection gone), so what the
    // decision counts (requests in progress) can be given back by its destructor.
    std::shared_ptr<HeadDecision> decision;

    // The address of the client the request came from, as text ("192.0.2.7", "::1").
    const std::string &peerAddress() const { return _peerAddress; }
    // It came over TLS (on the same port as plain HTTP; never for a connection made inside the
    // process).
    bool overTls() const { return _overTls; }

    // ---- body (complete when the request reaches a handler) ----
    // False when the head policy had the body discarded: then length is 0 and the hash empty.
    bool bodyRead() const { return _bodyRead; }
    std::int64_t bodyLength() const { return _bodyLength; }
    // SHA-256 of the body in lower-case hex, computed while the bytes arrived.
    const std::string &bodySha256() const { return _bodySha256; }
    // The bytes of a body that stayed in memory (at most the server's memory limit).
    const QByteArray &body() const { return _body; }
    // The spooled body, or null when the body is in memory (or was taken).
    SpoolFile *bodyFile() const { return _bodyFile.get(); }
    // Takes the spooled body over, for instance to move it into place by rename.
    std::unique_ptr<SpoolFile> takeBodyFile() { return std::move(_bodyFile); }

private:
    // The reader of the connection fills the request in as it parses it.
    friend class RequestReader;
    struct HeaderRef {
        std::uint32_t nameOffset = 0;
        std::uint32_t nameLength = 0;
        std::uint32_t valueOffset = 0;
        std::uint32_t valueLength = 0;
    };
    // Clears everything but keeps the buffers' capacity, so a reused request allocates nothing.
    void _reset();

    const char *_method = "";
    std::string _target;
    std::string _peerAddress;
    bool _overTls = false;
    std::size_t _pathOffset = 0;
    std::size_t _pathLength = 0;
    std::size_t _queryOffset = 0;
    std::size_t _queryLength = 0;
    int _major = 1;
    int _minor = 1;
    bool _isHead = false;
    bool _chunked = false;
    bool _hasContentLength = false;
    std::uint64_t _contentLength = 0;
    std::string _headerText;  // names and values back to back
    std::vector<HeaderRef> _headers;

    bool _bodyRead = false;
    std::int64_t _bodyLength = 0;
    std::string _bodySha256;
    QByteArray _body;
    std::unique_ptr<SpoolFile> _bodyFile;
};

}  // namespace nookbox::http
