#pragma once
// One request/response pair on a connection: the request, and the responder through which a
// handler answers it. Handlers keep the exchange (a shared_ptr) for as long as they need it; the
// connection may die meanwhile, after which every response call is a no-op.

#include "models/Errors.h"
#include "transport/http/HttpRequest.h"

#include <QFile>

#include <coroutine>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nookbox::http {

class Exchange;

// Misuse of a responder, such as replying twice.
class HttpError : public HvnError {
public:
    using HvnError::HvnError;
};

struct Header {
    std::string_view name;
    std::string_view value;
};

// The side of a connection that an exchange answers through. The connection implements it, and
// drives the state of its exchanges through the helpers below: Exchange knows no connection.
class Responder {
public:
    // Called through Exchange, which has checked that the exchange is this responder's current
    // one and that nothing was sent yet.
    virtual void sendReply(Exchange &exchange, int status, std::string_view contentType, std::string_view body,
                           std::initializer_list<Header> headers) = 0;
    virtual void sendFile(Exchange &exchange, int status, std::string_view contentType, std::unique_ptr<QFile> file,
                          std::int64_t offset, std::int64_t length, std::initializer_list<Header> headers) = 0;
    virtual void abortExchange(Exchange &exchange) = 0;

protected:
    ~Responder() = default;

    // The exchange is answered through responder from now on; nullptr: no longer (the
    // connection went on to another request while a handler still holds this one).
    static void attach(Exchange &exchange, Responder *responder);
    static bool isAttachedTo(const Exchange &exchange, const Responder *responder);
    static void markHeadersSent(Exchange &exchange);
    // The response is over: completed, or ended by a dropped connection. Detaches it.
    static void finish(Exchange &exchange, bool completed);
    // Back to a fresh exchange, for the connection's next request (the reader clears the request).
    static void clear(Exchange &exchange);
};

class Exchange {
public:
    Exchange() = default;
    ~Exchange();
    Exchange(const Exchange &) = delete;
    Exchange &operator=(const Exchange &) = delete;

    HttpRequest &request() { return _request; }
    const HttpRequest &request() const { return _request; }

    // The connection is open and still waiting for this exchange's response.
    bool alive() const { return _responder != nullptr; }
    // The status line and headers have been written (the response can no longer change).
    bool headersSent() const { return _headersSent; }
    // The response is over: fully handed to the socket, or ended by a dropped connection.
    bool finished() const { return _finished; }
    // The whole response was handed to the socket.
    bool completed() const { return _completed; }

    // A complete response, written with one write. Date, Content-Length and Connection are
    // added; a response to HEAD carries the headers only. Throws HttpError when this response was
    // already started (or a header holds a line break). Like every call below, does nothing once
    // the response is over or the connection is gone.
    void reply(int status, std::string_view contentType, std::string_view body,
               std::initializer_list<Header> headers = {});
    // Streams length bytes of an open file from offset, a bounded amount at a time as the socket
    // drains, so the file is never held in memory. The connection is closed if the file turns out
    // shorter than announced. Throws HttpError when this response was already started.
    void sendFile(int status, std::string_view contentType, std::unique_ptr<QFile> file, std::int64_t offset,
                  std::int64_t length, std::initializer_list<Header> headers = {});
    // Closes the connection: for a handler that failed after its headers were sent.
    void abort();

    // The status, content type and body of a reply(), kept when keepReply() was called before
    // it: also when the connection was gone by then, so that the answer can be given again.
    struct KeptReply {
        int status = 0;
        std::string contentType;
        std::string body;
    };
    // onKept, when given, is called with it as reply() keeps it, before the reply is written.
    void keepReply(std::function<void(const KeptReply &)> onKept = {})
    {
        _keepReply = true;
        _onKept = std::move(onKept);
    }
    const std::optional<KeptReply> &keptReply() const { return _kept; }

    // co_await exchange->whenFinished(): resumes (from the event loop) once the response is over;
    // yields completed().
    struct FinishedAwaiter {
        Exchange *exchange;
        bool await_ready() const noexcept { return exchange->_finished; }
        void await_suspend(std::coroutine_handle<> h) noexcept { exchange->_waiter = h; }
        bool await_resume() const noexcept { return exchange->_completed; }
    };
    FinishedAwaiter whenFinished() { return FinishedAwaiter{this}; }

private:
    friend class Responder;
    void _finish(bool completed);

    HttpRequest _request;
    Responder *_responder = nullptr;
    bool _headersSent = false;
    bool _finished = false;
    bool _completed = false;
    bool _keepReply = false;
    std::optional<KeptReply> _kept;
    std::function<void(const KeptReply &)> _onKept;
    std::coroutine_handle<> _waiter;
};

}  // namespace nookbox::http
