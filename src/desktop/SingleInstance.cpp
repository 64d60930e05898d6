/*
 * Makes one process the holder of a local socket and lets later launches wake it. A launch must
 * call activateRunning() first and listen() only when that returns false, because listen() removes
 * a socket file it cannot bind to. The exchange is one line each way: the client sends a request,
 * the server runs its callback, answers and hangs up.
 */
#include "desktop/SingleInstance.h"

#include "models/Log.h"
#include "services/ControlServer.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

namespace nookbox {

namespace {
// Both sides wait for a complete line and compare it with its newline, so the newline must stay in
// both constants.
const QByteArray kActivate = "activate\n";
const QByteArray kActivated = "ok\n";
}  // namespace

SingleInstance::SingleInstance(QString socketPath, QObject *parent) : QObject(parent), _path(std::move(socketPath)) {}

SingleInstance::~SingleInstance()
{
    if (_server)
        _server->close();
}

QString SingleInstance::defaultSocketPath()
{
    return QDir(ControlServer::socketDirectory(true)).filePath(QStringLiteral("desktop"));
}

bool SingleInstance::activateRunning(int timeoutMs) const
{
    QLocalSocket socket;
    socket.connectToServer(_path);
    // Each wait gets the full timeout, so the call as a whole can last longer than timeoutMs.
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(kActivate);
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(timeoutMs))
            return false;
    }
    return socket.readLine() == kActivated;
}

bool SingleInstance::listen(std::function<void()> activate)
{
    _activate = std::move(activate);
    _server = new QLocalServer(this);
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!_server->listen(_path)) {
        // Nobody answered on it (activateRunning came first), so the file is a leftover.
        QLocalServer::removeServer(_path);
        if (!_server->listen(_path)) {
            qCWarning(logDesktop, "single-instance socket %s: %s", qPrintable(_path), qPrintable(_server->errorString()));
            return false;
        }
    }
    connect(_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *peer = _server->nextPendingConnection()) {
            // The peer deletes itself once disconnected, and the readyRead handler, bound to it,
            // goes too.
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            connect(peer, &QLocalSocket::readyRead, peer, [this, peer] {
                // A partial line stays buffered until the next readyRead.
                if (!peer->canReadLine())
                    return;
                if (peer->readLine() == kActivate) {
                    if (_activate)
                        _activate();
                    // Sent after the callback, so the answer means the activation has run.
                    peer->write(kActivated);
                }
                // Qt writes out pending data before closing, so the answer still arrives. Any
                // other request is closed without one.
                peer->disconnectFromServer();
            });
        }
    });
    return true;
}

}  // namespace nookbox
