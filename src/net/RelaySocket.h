#pragma once
// The client end of the relay's WebSocket (RFC 6455 over TLS: "wss" addresses only), made for messages of
// tens of MiB: a text message is handed over as the UTF-8 bytes it arrived in, decrypted straight
// into one buffer (never widened to a UTF-16 string), and an outgoing message is encrypted
// straight from the caller's buffer, fragment by fragment, masked in place. The connection is a
// non-blocking socket with TLS done by OpenSSL on it directly (TlsStream): no socket buffers in
// between, so each byte is copied once by the process on its way in or out. The peer is verified against the
// system's roots and the default TLS configuration's authorities (HVN_EXTRA_CA_CERTS), and its
// certificate must name the host. Reading can be paused: further messages then stay in the TCP
// stream, which holds the relay back.

#include "crypto/TlsStream.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QHostInfo;
class QSocketNotifier;

namespace nookbox {

class RelaySocket : public QObject {
    Q_OBJECT
public:
    enum class State { Unconnected, Connecting, Open, Closing };

    explicit RelaySocket(QObject *parent = nullptr);
    ~RelaySocket() override;

    static constexpr std::size_t kMaxTextMarks = 4096;

    // Text messages longer than this are skipped without being kept (badMessage).
    void setMaxMessageBytes(qint64 bytes) { _maxMessageBytes = bytes; }
    // Watches an open connection for a relay that has gone quiet: when nothing has shown it alive
    // for quiet (a complete frame, or bytes of a message being kept), a ping goes out, and
    // when nothing does for answer after that either, the connection fails ("the relay did not
    // answer a ping ..."). Not while reading is paused with a message next in the stream, which
    // would hide the answer. Zero (the default): not watched.
    void setKeepAlive(std::chrono::milliseconds quiet, std::chrono::milliseconds answer);
    // Connects, upgrades with these extra request headers and emits connected() or, on failure,
    // errorOccurred() then disconnected().
    void open(const QUrl &url, const std::vector<std::pair<QByteArray, QByteArray>> &headers);
    // Starts the closing handshake; the connection ends when the peer answers (at most 5 s).
    void close();
    // Drops the connection at once.
    void abort();

    State state() const { return _state; }
    QString errorString() const { return _errorString; }

    // Queues one text message. The buffer is taken over and masked in place while it is written;
    // done (optional) runs once it has been handed to the socket, or when the connection ends
    // first. False (and done run at once) when the connection is not open.
    bool sendText(QByteArray utf8, std::function<void()> done = {});

    // A text message written while it is produced, for answers too large to assemble first: its
    // pieces go out as fragments of their own, in order, and messages queued after it wait until
    // it is finished. wanted (optional) is called, from the event loop, each time a piece has been
    // taken for writing, so that the producer can keep a short queue (queuedBytes). When the
    // connection ends first the stream is closed: further pieces are dropped.
    class TextStream {
    public:
        qint64 queuedBytes() const { return _queued; }
        bool isClosed() const { return _closed; }
        std::function<void()> wanted;

    private:
        friend class RelaySocket;
        std::deque<QByteArray> _pieces;
        qint64 _queued = 0;
        bool _finished = false;
        bool _closed = false;
    };
    // Starts a streamed message; done runs once its last fragment has been handed to the socket
    // or the connection ended first. Nothing (and done run at once) when the connection is not
    // open.
    std::shared_ptr<TextStream> beginText(std::function<void()> done = {});
    void appendText(const std::shared_ptr<TextStream> &stream, QByteArray piece);
    void finishText(const std::shared_ptr<TextStream> &stream);

    // While paused, no further message is read; a ping or close next in the stream is still answered.
    void setPaused(bool paused);
    bool isPaused() const { return _paused; }

signals:
    void connected();
    void disconnected();
    void errorOccurred(const QString &message);
    // marks: the offsets of the message's '"' and '\\' bytes in order, noted while it arrived
    // (reading a large message from its bytes then needs no pass over them of its own); nullptr
    // when it had more than kMaxTextMarks of them.
    void textMessageReceived(const QByteArray &utf8, const std::vector<qsizetype> *marks);
    // A binary message, or a text message over the size limit: skipped.
    void badMessage();

private:
    // A message being sent: its bytes (a streamed message's current piece), how many are
    // written, whether its first fragment and its final one have been started.
    struct Outgoing {
        QByteArray payload;
        qsizetype sent = 0;
        std::function<void()> done;
        std::shared_ptr<TextStream> stream;
        bool begun = false;
        bool finStarted = false;
    };

    // Connecting: the host's addresses tried in turn, then TLS, then the upgrade request.
    void _onResolved(const QHostInfo &info);
    void _connectNext();
    void _onConnectWritable();
    void _startTls();
    void _continueTls();
    void _onTransportReady();
    // The socket's readiness; which one is watched follows what the connection waits for.
    void _onReady(bool readable);
    void _watch();
    // Moves bytes through TLS: the count, 0 when the socket has to wait,
    // -1 when the connection ended (already reported).
    qint64 _receive(char *into, qint64 max);
    qint64 _send(const char *from, qint64 length);
    qint64 _outcome(crypto::TlsStream::Status status);
    void _peerClosed();
    bool _flushWire();
    // Makes at least n bytes readable in _in; false while they have not arrived.
    bool _buffer(qsizetype n);
    qsizetype _buffered() const { return _in.size() - _inPos; }
    void _closeTransport();

    void _onReadyRead();
    bool _readHandshakeReply();
    void _readFrames();
    bool _readFrame();
    bool _controlFrameNext();
    enum class Next { Unknown, Control, Data };
    Next _nextFrame() const;
    void _onControlFrame(int opcode, const QByteArray &payload);
    // The relay showed it is alive; the watch over an open connection, run by _aliveTimer.
    void _noteAlive();
    void _checkAlive();
    void _queueControl(int opcode, const QByteArray &payload);
    void _pump();
    void _fail(const QString &message);
    void _onSocketDisconnected();
    void _finishOutgoing();
    void _endFront();
    void _callWanted(const std::shared_ptr<TextStream> &stream);

    // The transport.
    QString _host;
    quint16 _port = 0;
    int _lookupId = -1;
    QList<QHostAddress> _addresses;
    int _fd = -1;
    std::unique_ptr<crypto::TlsStream> _tls;  // from the start of the handshake on
    bool _writeWaitsForReadable = false;       // TLS has to read before a write can go on
    bool _transportReady = false;
    std::unique_ptr<QSocketNotifier> _readNotifier;
    std::unique_ptr<QSocketNotifier> _writeNotifier;
    QByteArray _in;  // bytes read ahead of the frame parser (headers, small frames)
    qsizetype _inPos = 0;
    QByteArray _small;  // a frame header or control frame being written
    qsizetype _smallSent = 0;

    State _state = State::Unconnected;
    QString _errorString;
    QByteArray _requestHead;
    QByteArray _expectedAccept;
    QByteArray _replyHead;
    bool _upgraded = false;
    bool _paused = false;
    bool _reading = false;
    bool _slicePosted = false;
    bool _closeSent = false;
    bool _closeReceived = false;
    qint64 _maxMessageBytes = qint64(1) << 30;
    QTimer _closeTimer;
    std::chrono::milliseconds _quiet{0};
    std::chrono::milliseconds _pingAnswer{0};
    std::chrono::steady_clock::time_point _aliveAt;  // the last sign of life
    bool _pinged = false;  // a ping is out since the last sign of life
    QTimer _aliveTimer;

    // The frame being read.
    bool _haveHeader = false;
    bool _frameFin = false;
    int _frameOpcode = 0;
    qint64 _frameRemaining = 0;
    QByteArray _controlPayload;
    // The message being read: its opcode (1 text, 2 binary; 0 between messages), its bytes and
    // whether it is being skipped.
    int _messageOpcode = 0;
    qint64 _messageBytes = 0;
    bool _messageSkipped = false;
    QByteArray _message;
    std::vector<qsizetype> _marks;  // of the text message being read
    bool _marksComplete = true;
    void _noteMarks(qsizetype from);
    // The last large message's buffer, kept a while for the next one: memory the process touches
    // for the first time costs a page fault per page (inside some virtual machines as much as
    // decrypting the bytes into it), and a device that uploads one video often uploads several.
    // Reused only once whoever took the message has let go of it; dropped when unused for a while.
    QByteArray _spareMessage;
    QTimer _spareTimer;

    std::deque<QByteArray> _control;  // whole control frames, written between fragments
    std::deque<Outgoing> _outgoing;
    qsizetype _fragmentEnd = 0;  // end of the current fragment within the front message
};

}  // namespace nookbox
