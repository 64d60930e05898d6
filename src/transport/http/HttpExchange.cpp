#include "transport/http/HttpExchange.h"

#include "transport/http/HttpConnection.h"

#include <QCoreApplication>

#include <utility>

namespace nookbox::http {

Exchange::~Exchange() = default;

void Exchange::reply(int status, std::string_view contentType, std::string_view body,
                     std::initializer_list<Header> headers)
{
    if (!_connection)
        return;
    if (_headersSent)
        throw HttpError("a response was already started");
    _connection->sendReply(*this, status, contentType, body, headers);
}

void Exchange::sendFile(int status, std::string_view contentType, std::unique_ptr<QFile> file, std::int64_t offset,
                        std::int64_t length, std::initializer_list<Header> headers)
{
    if (!_connection)
        return;
    if (_headersSent)
        throw HttpError("a response was already started");
    _connection->sendFile(*this, status, contentType, std::move(file), offset, length, headers);
}

void Exchange::abort()
{
    if (_connection)
        _connection->abortExchange(*this);
}

void Exchange::_finish(bool completed)
{
    _finished = true;
    _completed = completed;
    _connection = nullptr;
    // What the request held while it was in progress goes now, not with the next request.
    _request.hold.reset();
    if (_waiter) {
        // Resume from the event loop, never from inside the connection's own code.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [h = std::exchange(_waiter, {})] { h.resume(); }, Qt::QueuedConnection);
    }
}

void Exchange::_reset()
{
    _request._reset();
    _connection = nullptr;
    _dispatched = _headersSent = _finished = _completed = false;
    _waiter = {};
}

}  // namespace nookbox::http
