#pragma once
// A non-blocking TCP connect to one address, for a caller that walks a host's addresses itself
// and waits for the socket to become writable on its own event loop.

#include <QHostAddress>
#include <QString>

namespace nookbox {

// Starts connecting to address:port (Nagle off: frames are written whole, and small ones must
// not wait): the socket, connected or connecting; -1 when it could not be started, with the
// reason in error (left alone for an address of neither IP family).
int startTcpConnect(const QHostAddress &address, quint16 port, QString &error);

// The outcome of a connect under way, once its socket is writable: 0 when it connected, else
// the errno it failed with.
int tcpConnectResult(int fd);

}  // namespace nookbox
