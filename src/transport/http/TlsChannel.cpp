#include "transport/http/TlsChannel.h"

#include <QMetaObject>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nookbox::http {

using Status = crypto::TlsStream::Status;

TlsChannel::TlsChannel(const crypto::TlsServerContext &context, int fd, QObject *parent)
    : QIODevice(parent)
    , _fd(fd)
    , _stream(context.native(), fd, crypto::TlsStream::Role::server)
    , _readNotifier(qintptr(fd), QSocketNotifier::Read)
    , _writeNotifier(qintptr(fd), QSocketNotifier::Write)
{
    // Every call on the stream must return at once; an accepted socket may come blocking.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK))
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    QIODevice::open(QIODevice::ReadWrite | QIODevice::Unbuffered);
    _writeNotifier.setEnabled(false);
    connect(&_readNotifier, &QSocketNotifier::activated, this, &TlsChannel::_readable);
    connect(&_writeNotifier, &QSocketNotifier::activated, this, &TlsChannel::_writable);
}

void TlsChannel::start()
{
    // The client's first flight is what made this a TLS connection: it is there already.
    _handshake();
}

TlsChannel::~TlsChannel()
{
    _readNotifier.setEnabled(false);
    _writeNotifier.setEnabled(false);
    if (_fd >= 0)
        ::close(_fd);
}

qint64 TlsChannel::bytesToWrite() const
{
    return qint64(_stream.unsent());
}

void TlsChannel::abort()
{
    _over = true;
    _readNotifier.setEnabled(false);
    _writeNotifier.setEnabled(false);
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
}

void TlsChannel::shutdownWrite()
{
    if (_over || _shutdownPending)
        return;
    _shutdownPending = true;
    const Status status = _stream.shutdown();
    if (status == Status::ok)
        ::shutdown(_fd, SHUT_WR);
    else
        _await(status);
}

void TlsChannel::_handshake()
{
    const Status status = _stream.handshake();
    if (status == Status::ok) {
        if (_stream.unsent() > 0)
            _writeNotifier.setEnabled(true);
        emit established();
        // A request may have come with the client's last handshake flight.
        emit readyRead();
        return;
    }
    _await(status);
}

void TlsChannel::_readable()
{
    // Off until a read finds nothing more: records left unread (a connection busy with a
    // request) must not wake the loop again and again.
    _readNotifier.setEnabled(false);
    if (!_stream.isEstablished())
        _handshake();
    else
        emit readyRead();
}

void TlsChannel::_writable()
{
    const Status status = _stream.flush();
    if (status != Status::ok) {
        _await(status);
        return;
    }
    _writeNotifier.setEnabled(false);
    if (!_stream.isEstablished()) {
        _handshake();
        return;
    }
    if (_shutdownPending)
        ::shutdown(_fd, SHUT_WR);
    emit bytesWritten(0);
}

bool TlsChannel::_await(Status status)
{
    if (_over)
        return false;
    switch (status) {
    case Status::ok:
        break;
    case Status::wantRead:
        _readNotifier.setEnabled(true);
        break;
    case Status::wantWrite:
        _writeNotifier.setEnabled(true);
        break;
    case Status::closed:
        _report(&TlsChannel::peerClosed);
        return false;
    case Status::failed:
        _report(&TlsChannel::failed);
        return false;
    }
    if (_stream.unsent() > 0)
        _writeNotifier.setEnabled(true);
    return true;
}

void TlsChannel::_report(void (TlsChannel::*signal)())
{
    // From the event loop: the reader of the connection may be inside read() or write() now.
    _over = true;
    _readNotifier.setEnabled(false);
    _writeNotifier.setEnabled(false);
    QMetaObject::invokeMethod(this, [this, signal] { emit(this->*signal)(); }, Qt::QueuedConnection);
}

void TlsChannel::_announceWritten()
{
    if (_writtenQueued)
        return;
    _writtenQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            _writtenQueued = false;
            if (!_over && _stream.unsent() == 0)
                emit bytesWritten(0);
        },
        Qt::QueuedConnection);
}

qint64 TlsChannel::readData(char *data, qint64 maxSize)
{
    if (_over)
        return -1;
    // TLS hands over one record (16 KiB at most) per read: as many as there are go into the
    // caller's buffer at once, so that a large body is parsed and spooled in large pieces.
    Status status = Status::ok;
    std::size_t total = 0;
    while (total < std::size_t(maxSize)) {
        const std::size_t got = _stream.read(data + total, std::size_t(maxSize) - total, status);
        if (got == 0)
            break;
        total += got;
    }
    // What stopped the reading is waited for (or reported) even when bytes came.
    const bool going = status == Status::ok || _await(status);
    if (total > 0) {
        if (_stream.unsent() > 0)
            _writeNotifier.setEnabled(true);  // a post-handshake message had an answer
        return qint64(total);
    }
    return going ? 0 : -1;
}

qint64 TlsChannel::writeData(const char *data, qint64 size)
{
    if (_over)
        return -1;
    const Status status = _stream.write(data, std::size_t(size));
    if (!_await(status))
        return -1;
    if (_stream.unsent() == 0)
        _announceWritten();
    return size;
}

}  // namespace nookbox::http
