#pragma once
// The response side of a connection: heads as HTTP/1.1 wants them (status line, Date,
// Content-Type, Content-Length, the handler's headers, Connection), each response handed to the
// socket in one write and flushed at once, a small file together with its head. Larger files
// are streamed by FileStreamer. Internal to the HTTP layer.

#include "transport/http/HttpExchange.h"

#include <QFile>
#include <QIODevice>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace nookbox::http {

struct ResponseHead {
    int status = 200;
    std::string_view contentType;
    std::uint64_t length = 0;
    std::initializer_list<Header> headers;
    // The connection stays open after the response; for an HTTP/1.0 request that must be said.
    bool keepAlive = true;
    bool http10 = false;
};

class ResponseWriter {
public:
    // device: the connection's socket, or its TLS channel.
    explicit ResponseWriter(QIODevice &device);
    void setDevice(QIODevice &device) { _device = &device; }

    // Response splitting is impossible by construction: handler-supplied texts never reach the
    // socket with a line break in them. Throws HttpError.
    static void checkHeaders(std::string_view contentType, std::initializer_list<Header> headers);

    // A complete response in one write; without the body when it answers HEAD.
    void write(const ResponseHead &head, std::string_view body, bool headOnly);

    enum class FileStart {
        complete,    // the whole response is written
        streamBody,  // the head is written; the body is for a FileStreamer
        unreadable,  // nothing written: the file ended early or could not be read
    };
    // The head of a response that sends length bytes of file from offset. A small file goes out
    // with its head in one write: no streaming state, no extra round.
    FileStart writeFileHead(const ResponseHead &head, QFile &file, std::int64_t offset, bool headOnly);

private:
    void _appendHead(const ResponseHead &head);
    void _send();

    QIODevice *_device;
    std::string _out;
};

}  // namespace nookbox::http
