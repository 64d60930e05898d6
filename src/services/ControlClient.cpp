/*
 * Performs one blocking exchange with a running node: connect, write one JSON line, read up to the
 * first line end, then unpack the reply. It uses the waitFor calls throughout, so no event loop is
 * needed.
 */
#include "services/ControlClient.h"

#include "services/ControlServer.h"

#include <QDeadlineTimer>
#include <QLocalSocket>

namespace nookbox {

using nlohmann::ordered_json;

ordered_json sendControlRequest(const QString &storageFolder, const ordered_json &request, int timeoutMs)
{
    const QString path = ControlServer::socketPathFor(storageFolder, false);
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(5000))
        throw NodeNotRunningError("no node is running for " + storageFolder.toStdString());

    const std::string line = request.dump() + "\n";
    socket.write(line.data(), qint64(line.size()));
    // Writing and reading share this one deadline; the connection wait of up to 5 seconds above
    // comes on top of it.
    QDeadlineTimer deadline(timeoutMs);
    while (socket.bytesToWrite() > 0 && !deadline.hasExpired())
        socket.waitForBytesWritten(int(std::max<qint64>(1, deadline.remainingTime())));

    QByteArray reply;
    while (!reply.contains('\n') && !deadline.hasExpired()) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime()))))
            break;
        reply += socket.readAll();
    }
    const qsizetype end = reply.indexOf('\n');
    if (end < 0)
        throw HvnError("the node sent no reply");
    // With exceptions off, broken JSON yields a discarded value, which is not an object and so
    // fails the next check.
    const ordered_json doc = ordered_json::parse(reply.constBegin(), reply.constBegin() + end, nullptr, false);
    if (!doc.is_object() || !doc.contains("ok") || !doc["ok"].is_boolean())
        throw HvnError("the node sent a malformed reply");
    if (!doc["ok"].get<bool>()) {
        const auto error = doc.value("error", ordered_json("request failed"));
        throw HvnError(error.is_string() ? error.get<std::string>() : std::string("request failed"));
    }
    // A reply without a result gives null.
    return doc.value("result", ordered_json());
}

}  // namespace nookbox
