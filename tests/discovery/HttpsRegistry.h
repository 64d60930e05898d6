#pragma once
// A scripted HTTPS registry on 127.0.0.1 with a certificate from a test CA made at run time.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QTcpServer>

#include <chrono>
#include <functional>
#include <vector>

namespace nookbox::test {

// Creates (once per process) a CA and a server certificate for localhost and 127.0.0.1,
// and adds the CA to the default TLS configuration.
struct TestPki {
    QByteArray serverCertPem;
    QByteArray serverKeyPem;
    static const TestPki &instance();
};

struct RecordedRequest {
    QByteArray method;
    QByteArray path;
    QMap<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray body;
};

struct ScriptedAnswer {
    int status = 200;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    bool silent = false;          // never answer
    qint64 stallAfterBodyBytes = -1;  // send headers and this much of the body, then nothing
};

class HttpsRegistry : public QTcpServer {
public:
    HttpsRegistry();
    QString origin() const;

    std::function<ScriptedAnswer(const RecordedRequest &)> handler;
    std::vector<RecordedRequest> requests;

protected:
    void incomingConnection(qintptr descriptor) override;
};

// Runs the event loop until pred holds or the limit passes; returns pred's final value.
bool waitUntil(const std::function<bool()> &pred, std::chrono::milliseconds limit);
// Runs the event loop for the given time.
void spin(std::chrono::milliseconds time);

}  // namespace nookbox::test
