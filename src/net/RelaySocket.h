#pragma once
// The client end of the relay's WebSocket (RFC 6455, over TLS for "wss"), made for messages of
// tens of MiB: a text message is handed over as the UTF-8 bytes it arrived in, read once into one
// buffer (never widened to a UTF-16 string), and an outgoing message is written from the caller's
// buffer fragment by fragment, masked in place, with the socket's queue kept short. Reading can be
// paused: further messages then stay in the TCP stream, which holds the relay back.

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <deque>
#include <functional>
#include <utility>
#include <vector>

class QSslSocket;

namespace nookbox {

class RelaySocket : public QObject {
    Q_OBJECT
public:
    enum class State { Unconnected, Connecting, Open, Closing };

    explicit RelaySocket(QObject *parent = nullptr);
    ~RelaySocket() override;

    // Text messages longer than this are skipped without being kept (badMessage).
    void setMaxMessageBytes(qint64 bytes) { _maxMessageBytes = bytes; }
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

    // While paused, no further message is read; a ping or close next in the stream is still answered.
    void setPaused(bool paused);
    bool isPaused() const { return _paused; }

signals:
    void connected();
    void disconnected();
    void errorOccurred(const QString &message);
    void textMessageReceived(const QByteArray &utf8);
    // A binary message, or a text message over the size limit: skipped.
    void badMessage();

private:
    struct Outgoing {
        QByteArray payload;
        qsizetype sent = 0;
        std::function<void()> done;
    };

    void _onEncrypted();
    void _onReadyRead();
    bool _readHandshakeReply();
    void _readFrames();
    bool _readFrame();
    bool _controlFrameNext() const;
    void _onControlFrame(int opcode, const QByteArray &payload);
    void _queueControl(int opcode, const QByteArray &payload);
    void _pump();
    void _fail(const QString &message);
    void _onSocketDisconnected();
    void _finishOutgoing();

    QPointer<QSslSocket> _socket;
    State _state = State::Unconnected;
    QString _errorString;
    QByteArray _requestHead;
    QByteArray _expectedAccept;
    QByteArray _replyHead;
    bool _upgraded = false;
    bool _paused = false;
    bool _reading = false;
    bool _closeSent = false;
    bool _closeReceived = false;
    qint64 _maxMessageBytes = qint64(1) << 30;
    QTimer _closeTimer;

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

    std::deque<QByteArray> _control;  // whole control frames, written between fragments
    std::deque<Outgoing> _outgoing;
    QByteArray _fragmentHeader;
    qsizetype _fragmentEnd = 0;  // end of the current fragment within the front message
};

}  // namespace nookbox
