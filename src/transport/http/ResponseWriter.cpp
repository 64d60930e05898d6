/*
 * Builds HTTP/1.1 responses in one reusable buffer and hands each to the device in a single write.
 * A response starts by clearing that buffer, then the head is appended, then the body or a small
 * file's bytes, and only then is anything sent, so a failed file read leaves the device untouched.
 * Header texts are copied in as they are: checkHeaders() is a separate step that neither write
 * path runs itself.
 */
#include "transport/http/ResponseWriter.h"

#include "transport/http/HttpText.h"

#include <QAbstractSocket>

#include <http_parser.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace nookbox::http {

namespace {

// Files up to this size are sent together with the response head in a single write.
constexpr std::int64_t kSmallFile = 64 * 1024;

void appendNumber(std::string &out, std::uint64_t value)
{
    // The largest 64-bit value has 20 digits, so the conversion always fits and its error code
    // needs no check.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

std::string_view reasonPhrase(int status)
{
    // http_status_str() answers "<unknown>" for a code it does not list; the test for '<' keeps
    // that text out of the status line.
    const char *text = http_status_str(static_cast<http_status>(status));
    return (text && *text != '<') ? std::string_view(text) : std::string_view("Unknown");
}

// "Date: <IMF-fixdate>\r\n", formatted once per second. Names are fixed English, whatever the locale.
std::string_view dateHeaderLine()
{
    static constexpr const char *kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // One cache per thread, so no lock is needed. -1 differs from the current time, which makes
    // the first call format the line. The returned view points into this buffer and changes with a
    // later call on the same thread, so it must be copied at once.
    thread_local std::time_t cachedAt = -1;
    thread_local char line[64];
    thread_local int length = 0;
    const std::time_t now = std::time(nullptr);
    if (now != cachedAt) {
        std::tm t{};
        gmtime_r(&now, &t);
        length = std::snprintf(line, sizeof line, "Date: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n", kDays[t.tm_wday],
                               t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
        cachedAt = now;
    }
    return std::string_view(line, std::size_t(length));
}

}  // namespace

ResponseWriter::ResponseWriter(QIODevice &device)
    : _device(&device)
{
    _out.reserve(512);
}

void ResponseWriter::checkHeaders(std::string_view contentType, std::initializer_list<Header> headers)
{
    if (!isValidHeaderValue(contentType))
        throw HttpError("invalid content type in response");
    for (const Header &h : headers) {
        if (!isValidHeaderName(h.name) || !isValidHeaderValue(h.value))
            throw HttpError("invalid response header " + std::string(h.name));
    }
}

void ResponseWriter::_appendHead(const ResponseHead &head)
{
    _out.append("HTTP/1.1 ");
    appendNumber(_out, std::uint64_t(head.status));
    _out += ' ';
    _out.append(reasonPhrase(head.status));
    _out.append("\r\n");
    _out.append(dateHeaderLine());
    // An empty content type leaves the header out altogether.
    if (!head.contentType.empty()) {
        _out.append("Content-Type: ");
        _out.append(head.contentType);
        _out.append("\r\n");
    }
    // The length comes from the head, not from the bytes appended later: a HEAD answer thus
    // announces the body it leaves out, and callers must keep length equal to what they send.
    _out.append("Content-Length: ");
    appendNumber(_out, head.length);
    _out.append("\r\n");
    for (const Header &h : head.headers) {
        _out.append(h.name);
        _out.append(": ");
        _out.append(h.value);
        _out.append("\r\n");
    }
    // HTTP/1.1 connections persist by default, so staying open is spelled out only for HTTP/1.0.
    if (!head.keepAlive)
        _out.append("Connection: close\r\n");
    else if (head.http10)
        _out.append("Connection: keep-alive\r\n");
    _out.append("\r\n");
}

void ResponseWriter::_send()
{
    // One write per response; flushing now saves a round through the event loop (a TLS
    // channel sends what it encrypts at once).
    _device->write(_out.data(), qint64(_out.size()));
    if (auto *socket = qobject_cast<QAbstractSocket *>(_device))
        socket->flush();
}

void ResponseWriter::write(const ResponseHead &head, std::string_view body, bool headOnly)
{
    _out.clear();
    _appendHead(head);
    if (!headOnly)
        _out.append(body);
    _send();
}

ResponseWriter::FileStart ResponseWriter::writeFileHead(const ResponseHead &head, QFile &file, std::int64_t offset,
                                                        bool headOnly)
{
    _out.clear();
    _appendHead(head);
    const std::int64_t length = std::int64_t(head.length);
    // A file of exactly 65536 bytes still counts as small, one of 65537 is streamed. Without a
    // descriptor pread() cannot be used, so such a file is streamed too.
    const bool small = length <= kSmallFile && file.handle() >= 0 && !headOnly;
    if (small && length > 0) {
        const std::size_t headSize = _out.size();
        _out.resize(headSize + std::size_t(length));
        std::int64_t done = 0;
        while (done < length) {
            // pread() may return fewer bytes than asked, hence the loop; it leaves the file's own
            // position alone.
            const ssize_t got = ::pread(file.handle(), _out.data() + headSize + done, std::size_t(length - done),
                                        off_t(offset + done));
            if (got < 0 && errno == EINTR)
                continue;
            // Zero means the file ended before the announced length. Nothing has been sent yet, so
            // the caller can still choose another answer.
            if (got <= 0)
                return FileStart::unreadable;
            done += got;
        }
    }
    _send();
    return headOnly || length == 0 || small ? FileStart::complete : FileStart::streamBody;
}

}  // namespace nookbox::http
