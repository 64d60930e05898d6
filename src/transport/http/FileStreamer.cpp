#include "transport/http/FileStreamer.h"

#include "platform/SystemCalls.h"

#include <QAbstractSocket>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <unistd.h>

namespace nookbox::http {

namespace {

// Copying: read this much at a time, and keep at most about kMaxQueued in the socket.
constexpr std::int64_t kFileChunk = 256 * 1024;
constexpr qint64 kMaxQueued = 1024 * 1024;
// Without copying: at most this much per turn of the event loop, so that other connections
// are served in between even when this client reads as fast as the kernel can send.
constexpr std::int64_t kTurnBudget = 8 * 1024 * 1024;

std::atomic<std::uint64_t> zeroCopyTotal{0};

}  // namespace

FileStreamer::FileStreamer(QIODevice &device, std::function<void()> onWritable)
    : _device(&device)
    , _onWritable(std::move(onWritable))
{
}

std::uint64_t FileStreamer::zeroCopyBytes()
{
    return zeroCopyTotal.load(std::memory_order_relaxed);
}

void FileStreamer::start(std::unique_ptr<QFile> file, std::int64_t offset, std::int64_t length)
{
    _file = std::move(file);
    _fd = _file->handle();
    const auto *socket = qobject_cast<QAbstractSocket *>(_device);
    _socketFd = socket ? int(socket->socketDescriptor()) : -1;
    _zeroCopy = _fd >= 0 && _socketFd >= 0 && sys::canSendFile();
    _offset = offset;
    _remaining = length;
}

void FileStreamer::stop()
{
    if (_writable)
        _writable->setEnabled(false);
    _file.reset();
    _fd = -1;
}

FileStreamer::Progress FileStreamer::fill()
{
    if (!_file)
        return Progress::waiting;
    const Progress progress = _zeroCopy ? _fillWithoutCopy() : _fillByCopy();
    if (progress == Progress::waiting && _remaining == 0) {
        stop();
        return Progress::done;
    }
    return progress;
}

FileStreamer::Progress FileStreamer::_fillWithoutCopy()
{
    // The head (and any earlier response) goes first, through the socket's own buffer; the
    // socket's bytesWritten signal brings us back once that is empty.
    if (_device->bytesToWrite() > 0)
        return Progress::waiting;
    const int socketFd = _socketFd;
    std::int64_t budget = kTurnBudget;
    while (_remaining > 0 && budget > 0) {
        const std::int64_t sent = sys::sendFile(socketFd, _fd, _offset, std::min(_remaining, budget));
        if (sent > 0) {
            _remaining -= sent;
            budget -= sent;
            zeroCopyTotal.fetch_add(std::uint64_t(sent), std::memory_order_relaxed);
            continue;
        }
        if (sent == 0)
            return Progress::failed;  // the file is shorter than announced
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            break;
        if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
            // This file (on a special file system, say) cannot be sent so: copy it from here on.
            _zeroCopy = false;
            return _fillByCopy();
        }
        return Progress::peerGone;
    }
    if (_remaining > 0)
        _waitForWritable();
    return Progress::waiting;
}

void FileStreamer::_waitForWritable()
{
    // Once armed, the notifier stays on until the stream stops: the socket has nothing of its
    // own to write meanwhile, and switching it on and off for every full socket costs more than
    // the wake-ups it would save.
    if (_writable && (_writable->isEnabled() || _arming))
        return;
    if (!_writable) {
        _writable = std::make_unique<QSocketNotifier>(qintptr(_socketFd), QSocketNotifier::Write);
        _writable->setEnabled(false);
        QObject::connect(_writable.get(), &QSocketNotifier::activated, _writable.get(), [this] { _onWritable(); });
    }
    // Armed from the event loop, not from here: this may run inside the socket's bytesWritten
    // signal, and the socket switches its own write notifier off for this descriptor only after
    // that returns. One write notifier per descriptor at a time. The notifier lives as long as
    // this streamer, so a pending arming never outlives it; a stopped stream is not armed.
    _arming = true;
    QTimer::singleShot(0, _writable.get(), [this] {
        _arming = false;
        if (_file)
            _writable->setEnabled(true);
    });
}

FileStreamer::Progress FileStreamer::_fillByCopy()
{
    // A device that sends what it is given at once (TLS) never fills up: it gets a turn's budget
    // and is called again from the event loop when it has written it.
    std::int64_t budget = kTurnBudget;
    while (_remaining > 0 && _device->bytesToWrite() < kMaxQueued && budget > 0) {
        const std::int64_t want = std::min(kFileChunk, _remaining);
        if (_chunk.size() < want)
            _chunk.resize(qsizetype(kFileChunk));
        qint64 got = -1;
        if (_fd >= 0) {
            do {
                got = ::pread(_fd, _chunk.data(), std::size_t(want), off_t(_offset));
            } while (got < 0 && errno == EINTR);
        } else if (_file->seek(_offset)) {
            got = _file->read(_chunk.data(), want);
        }
        if (got <= 0)
            return Progress::failed;
        if (_device->write(_chunk.constData(), got) < 0)
            return Progress::peerGone;
        _offset += got;
        _remaining -= got;
        budget -= got;
    }
    return Progress::waiting;
}

}  // namespace nookbox::http
