#include "transport/http/FileStreamer.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace nookbox::http {

namespace {

// Read this much at a time, and keep at most about kMaxQueued in the socket.
constexpr std::int64_t kFileChunk = 256 * 1024;
constexpr qint64 kMaxQueued = 1024 * 1024;

}  // namespace

FileStreamer::FileStreamer(QTcpSocket &socket)
    : _socket(socket)
{
}

void FileStreamer::start(std::unique_ptr<QFile> file, std::int64_t offset, std::int64_t length)
{
    _file = std::move(file);
    _fd = _file->handle();
    _offset = offset;
    _remaining = length;
}

void FileStreamer::stop()
{
    _file.reset();
    _fd = -1;
}

FileStreamer::Progress FileStreamer::fill()
{
    while (_file && _remaining > 0 && _socket.bytesToWrite() < kMaxQueued) {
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
        _socket.write(_chunk.constData(), got);
        _offset += got;
        _remaining -= got;
    }
    if (_file && _remaining == 0) {
        stop();
        return Progress::done;
    }
    return Progress::waiting;
}

}  // namespace nookbox::http
