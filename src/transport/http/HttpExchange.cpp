/*
 * Forwards a handler's answer to the attached Responder, which reports back through the static
 * helpers at the end. markHeadersSent() makes a further response throw, and finish() detaches the
 * exchange and wakes its waiting coroutine. After clear(), attach() is needed before the exchange
 * can be answered again.
 */
#include "transport/http/HttpExchange.h"

#include <QCoreApplication>

#include <utility>

namespace nookbox::http {

Exchange::~Exchange() = default;

void Exchange::reply(int status, std::string_view contentType, std::string_view body,
                     std::initializer_list<Header> headers)
{
    // Comes before the responder check, so an answer is kept even with the connection gone. Only
    // the first reply counts, without its extra headers, and none that would throw below.
    if (_keepReply && !_kept && !_headersSent) {
        _kept = KeptReply{status, std::string(contentType), std::string(body)};
        if (_onKept)
            std::exchange(_onKept, {})(*_kept);
    }
    // Tested before _headersSent, which stays set after finish(): a late second reply is ignored,
    // not thrown on.
    if (!_responder)
        return;
    if (_headersSent)
        throw HttpError("a response was already started");
    _responder->sendReply(*this, status, contentType, body, headers);
}

void Exchange::sendFile(int status, std::string_view contentType, std::unique_ptr<QFile> file, std::int64_t offset,
                        std::int64_t length, std::initializer_list<Header> headers)
{
    if (!_responder)
        return;
    if (_headersSent)
        throw HttpError("a response was already started");
    _responder->sendFile(*this, status, contentType, std::move(file), offset, length, headers);
}

void Exchange::abort()
{
    if (_responder)
        _responder->abortExchange(*this);
}

void Exchange::_finish(bool completed)
{
    _finished = true;
    _completed = completed;
    _responder = nullptr;
    // What the request held while it was in progress goes now, not with the next request.
    _request.decision.reset();
    // There is one slot: a second co_await before this replaces the first handle. The resumed
    // coroutine reads _completed, so the exchange must still exist then.
    if (_waiter) {
        // Resume from the event loop, never from inside the connection's own code.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [h = std::exchange(_waiter, {})] { h.resume(); }, Qt::QueuedConnection);
    }
}

// ---- the connection's side ----

void Responder::attach(Exchange &exchange, Responder *responder)
{
    exchange._responder = responder;
}

bool Responder::isAttachedTo(const Exchange &exchange, const Responder *responder)
{
    return exchange._responder == responder;
}

void Responder::markHeadersSent(Exchange &exchange)
{
    exchange._headersSent = true;
}

void Responder::finish(Exchange &exchange, bool completed)
{
    exchange._finish(completed);
}

void Responder::clear(Exchange &exchange)
{
    exchange._responder = nullptr;
    exchange._headersSent = exchange._finished = exchange._completed = exchange._keepReply = false;
    exchange._kept.reset();
    exchange._onKept = {};
    // Dropping the handle neither resumes nor destroys a coroutine still waiting.
    exchange._waiter = {};
}

}  // namespace nookbox::http
