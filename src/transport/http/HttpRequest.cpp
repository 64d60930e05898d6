/*
 * Serves header names and values as slices of one shared text buffer, located by stored offsets,
 * and empties a request for reuse. The returned views point into that buffer, so they must not be
 * used after _reset().
 */
#include "transport/http/HttpRequest.h"

#include "models/Text.h"

namespace nookbox::http {

std::optional<std::string_view> HttpRequest::header(std::string_view name) const
{
    // Comparing lengths first skips most text comparisons; of duplicate headers, the earliest
    // received is returned.
    for (const HeaderRef &h : _headers) {
        if (h.nameLength == name.size()
            && iequals(std::string_view(_headerText).substr(h.nameOffset, h.nameLength), name))
            return std::string_view(_headerText).substr(h.valueOffset, h.valueLength);
    }
    return std::nullopt;
}

std::string_view HttpRequest::headerName(std::size_t i) const
{
    // An index at or past headerCount() throws std::out_of_range.
    const HeaderRef &h = _headers.at(i);
    return std::string_view(_headerText).substr(h.nameOffset, h.nameLength);
}

std::string_view HttpRequest::headerValue(std::size_t i) const
{
    const HeaderRef &h = _headers.at(i);
    return std::string_view(_headerText).substr(h.valueOffset, h.valueLength);
}

void HttpRequest::_reset()
{
    _method = "";
    _target.clear();
    _pathOffset = _pathLength = _queryOffset = _queryLength = 0;
    _major = _minor = 1;
    _isHead = _chunked = _hasContentLength = false;
    _contentLength = 0;
    _headerText.clear();
    _headers.clear();
    decision.reset();
    _bodyRead = false;
    _bodyLength = 0;
    _bodySha256.clear();
    // Unlike clear(), resize(0) can keep the allocation for the next body.
    _body.resize(0);
    _bodyFile.reset();
}

}  // namespace nookbox::http
