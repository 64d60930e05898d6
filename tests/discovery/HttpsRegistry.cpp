/*
 * Runs a scripted HTTPS server inside the test process, plus two waits that keep its event loop
 * turning. The constructor makes sure the test CA and server certificate exist, then listens on a
 * loopback port. An accepted descriptor becomes a TLS socket with a Connection, which buffers
 * bytes until one request is complete, records it in the server's requests and writes what the
 * handler returns. All of this is driven by signals, so nothing is answered unless the server's
 * thread runs an event loop, as waitUntil and spin do.
 */
#include "HttpsRegistry.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTemporaryDir>

#include <stdexcept>

namespace nookbox::test {

namespace {
void runOpenssl(const QString &dir, const QStringList &args)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start("openssl", args);
    // A program that cannot be started also ends up here, because waitForFinished then returns
    // false. The merged channels put openssl's stderr into the exception text.
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        throw std::runtime_error("openssl failed: " + p.readAll().toStdString());
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    return f.readAll();
}

TestPki makePki()
{
    // The folder is deleted when this function returns, so the certificate and key are handed out
    // as bytes, not as paths.
    QTemporaryDir dir;
    if (!dir.isValid())
        throw std::runtime_error("no temporary folder");
    const QString d = dir.path();
    // With -nodes the keys are written without a passphrase, so openssl does not prompt and
    // QSslKey can read the server key directly.
    const QStringList ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    runOpenssl(d, QStringList{"req", "-x509"} + ec
                      + QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=nookbox test CA",
                                    "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                    "keyUsage=critical,keyCertSign,cRLSign"});
    runOpenssl(d, QStringList{"req", "-new"} + ec
                      + QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"});
    {
        // The inner scope closes the file, which flushes it to disk before the next openssl
        // process reads it.
        QFile ext(d + "/ext.cnf");
        if (!ext.open(QIODevice::WriteOnly))
            throw std::runtime_error("cannot write ext.cnf");
        ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                  "extendedKeyUsage=serverAuth\n");
    }
    runOpenssl(d, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                   "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf"});
    auto config = QSslConfiguration::defaultConfiguration();
    if (!config.addCaCertificates(d + "/ca.pem"))
        throw std::runtime_error("test CA not loaded");
    // Configurations copied from the default before this call do not contain the test CA, so
    // clients should be set up after the first registry or TestPki::instance().
    QSslConfiguration::setDefaultConfiguration(config);
    return TestPki{readFile(d + "/server.pem"), readFile(d + "/server.key")};
}

// Reads one HTTP/1.1 request per connection and answers it as the registry's handler says.
class Connection : public QObject {
public:
    // The socket is the parent, so its deleteLater on disconnect destroys this object too.
    Connection(QSslSocket *socket, HttpsRegistry *server) : QObject(socket), _socket(socket), _server(server)
    {
        connect(socket, &QSslSocket::readyRead, this, [this] { _read(); });
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    }

private:
    void _read()
    {
        _buffer += _socket->readAll();
        if (_done)
            return;
        // An incomplete request just returns; the next readyRead parses the grown buffer again
        // from its start.
        const qsizetype end = _buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        RecordedRequest request;
        const QList<QByteArray> lines = _buffer.left(end).split('\n');
        const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
        request.method = start.value(0);
        request.path = start.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            // Splits at the first colon, so "Host: a:1" is stored as "host" with the value "a:1".
            // A repeated header keeps its last value.
            if (colon > 0)
                request.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
        }
        const qsizetype length = request.headers.value("content-length", "0").toLongLong();
        // The 4 is the length of the blank-line separator: with end at 50 and a length of 10, the
        // request is complete at 64 bytes.
        if (_buffer.size() < end + 4 + length)
            return;
        request.body = _buffer.mid(end + 4, length);
        // Set before the handler runs, so a handler that spins the event loop cannot get the same
        // request recorded twice.
        _done = true;
        // Recorded before the handler is called, so a handler that looks at requests.size() counts
        // the current one as well.
        _server->requests.push_back(request);
        const ScriptedAnswer answer = _server->handler ? _server->handler(request) : ScriptedAnswer{500, "{}", {}};
        if (answer.silent)
            return;
        QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + " Scripted\r\n";
        // Announces the full body size even for a stalled answer: with a 100-byte body stalled
        // after 10, the client keeps waiting for 90 more.
        head += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(answer.body.size())
            + "\r\nConnection: close\r\n";
        for (const auto &[name, value] : answer.headers)
            head += name + ": " + value + "\r\n";
        head += "\r\n";
        _socket->write(head);
        // Zero sends the headers alone. The connection stays open after a stall, until the other
        // side closes it or the server is destroyed.
        if (answer.stallAfterBodyBytes >= 0) {
            _socket->write(answer.body.left(answer.stallAfterBodyBytes));
            return;
        }
        _socket->write(answer.body);
        // Closes once the pending writes have gone out, so the body is not cut off.
        _socket->disconnectFromHost();
    }

    QSslSocket *_socket;
    HttpsRegistry *_server;
    QByteArray _buffer;
    bool _done = false;
};
}  // namespace

const TestPki &TestPki::instance()
{
    // Initialised on first use; if makePki throws, the next call tries again.
    static const TestPki pki = makePki();
    return pki;
}

HttpsRegistry::HttpsRegistry()
{
    TestPki::instance();
    // Port 0 lets the system pick a free port, which origin() reads back.
    if (!listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("registry cannot listen");
}

QString HttpsRegistry::origin() const
{
    return QString("https://127.0.0.1:%1").arg(serverPort());
}

void HttpsRegistry::incomingConnection(qintptr descriptor)
{
    const TestPki &pki = TestPki::instance();
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setLocalCertificate(QSslCertificate(pki.serverCertPem));
    socket->setPrivateKey(QSslKey(pki.serverKeyPem, QSsl::Ec));
    // Connected before the handshake starts, so no readyRead is missed. The certificate and key
    // must also be in place by then.
    new Connection(socket, this);
    socket->startServerEncryption();
}

// A condition that already holds returns without running the loop. Otherwise it is checked about
// every 10 ms and once more at the end, so pred must tolerate repeated calls, and the wait can
// overrun the limit slightly.
bool waitUntil(const std::function<bool()> &pred, std::chrono::milliseconds limit)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred() && timer.elapsed() < limit.count()) {
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return pred();
}

void spin(std::chrono::milliseconds time)
{
    // A predicate that is never true makes waitUntil use up the whole time.
    waitUntil([] { return false; }, time);
}

}  // namespace nookbox::test
