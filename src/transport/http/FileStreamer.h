#pragma once
// A file sent as a response body, never held in memory, with a slow reader holding the sending
// back. Where the system can, the kernel moves the bytes from the file to a plain socket
// (sendfile) and a notifier says when the socket takes more; otherwise (a TLS channel, which must
// see the bytes to encrypt them) the file is read a bounded amount at a time and handed to the
// device while little is waiting there. Internal to the HTTP layer.

#include <QByteArray>
#include <QFile>
#include <QIODevice>
#include <QSocketNotifier>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace nookbox::http {

class FileStreamer {
public:
    // onWritable: called when a socket that was full takes bytes again, while sending without
    // copying (the socket's own bytesWritten signal does not see those bytes). The caller then
    // calls fill() again.
    // device: the connection's socket (QAbstractSocket: sent without copying where possible),
    // or its TLS channel.
    FileStreamer(QIODevice &device, std::function<void()> onWritable);
    void setDevice(QIODevice &device) { _device = &device; }

    // Streams length bytes of file from offset, from the next fill() on.
    void start(std::unique_ptr<QFile> file, std::int64_t offset, std::int64_t length);
    // Drops the file, sent or not.
    void stop();
    bool active() const { return _file != nullptr; }
    // The file being sent, for the log.
    QString fileName() const { return _file ? _file->fileName() : QString(); }

    enum class Progress {
        waiting,   // the socket has enough for now: call again when it has written some
        done,      // all of it is with the socket; the file is dropped
        failed,    // the file ended early or could not be read: the announced length cannot be met
        peerGone,  // the socket refused the bytes: the client went away
    };
    Progress fill();

    // Bytes this process has sent from files without copying them, for tests and figures.
    static std::uint64_t zeroCopyBytes();

private:
    Progress _fillWithoutCopy();
    Progress _fillByCopy();
    void _waitForWritable();

    QIODevice *_device;
    int _socketFd = -1;  // of a plain socket: what sendfile writes to
    std::function<void()> _onWritable;
    std::unique_ptr<QFile> _file;
    std::unique_ptr<QSocketNotifier> _writable;  // made at the first full socket, kept from then on
    bool _arming = false;  // the notifier is to be switched on from the event loop
    int _fd = -1;
    bool _zeroCopy = false;
    std::int64_t _offset = 0;
    std::int64_t _remaining = 0;
    QByteArray _chunk;
};

}  // namespace nookbox::http
