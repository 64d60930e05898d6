#pragma once
// A file sent as a response body: read a bounded amount at a time and handed to the socket
// while little is waiting there, so the file is never held in memory and a slow reader holds
// the reading back. Internal to the HTTP layer.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTcpSocket>

#include <cstdint>
#include <memory>

namespace nookbox::http {

class FileStreamer {
public:
    explicit FileStreamer(QTcpSocket &socket);

    // Streams length bytes of file from offset, from the next fill() on.
    void start(std::unique_ptr<QFile> file, std::int64_t offset, std::int64_t length);
    // Drops the file, sent or not.
    void stop();
    bool active() const { return _file != nullptr; }
    // The file being sent, for the log.
    QString fileName() const { return _file ? _file->fileName() : QString(); }

    enum class Progress {
        waiting,  // the socket has enough for now: call again when it has written some
        done,     // all of it is with the socket; the file is dropped
        failed,   // the file ended early or could not be read: the announced length cannot be met
    };
    Progress fill();

private:
    QTcpSocket &_socket;
    std::unique_ptr<QFile> _file;
    int _fd = -1;
    std::int64_t _offset = 0;
    std::int64_t _remaining = 0;
    QByteArray _chunk;
};

}  // namespace nookbox::http
