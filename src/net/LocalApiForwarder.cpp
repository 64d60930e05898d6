#include "net/LocalApiForwarder.h"

#include "models/Models.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include <QCoroSignal>

#include <memory>

namespace nookbox {

QCoro::Task<RelayResponse> LocalApiForwarder::forward(const RelayInvoke &invoke) const
{
    // A client of its own per invoke: no cookies, connections or cache shared between devices.
    auto nam = std::make_unique<QNetworkAccessManager>();
    const QUrl url = QUrl::fromEncoded(
        QByteArray("http://127.0.0.1:") + QByteArray::number(_localPort) + QByteArray::fromStdString(invoke.path),
        QUrl::TolerantMode);
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    for (const auto &[name, value] : invoke.headers)
        request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    const QByteArray verb = QByteArray::fromStdString(invoke.method);
    QPointer<QNetworkReply> reply = invoke.body.isEmpty() ? nam->sendCustomRequest(request, verb)
                                                          : nam->sendCustomRequest(request, verb, invoke.body);

    RelayResponse response;
    bool tooLarge = false;
    auto collect = [&] {
        while (reply && reply->bytesAvailable() > 0) {
            const QByteArray chunk = reply->read(1 << 20);
            if (response.body.size() + chunk.size() > kRelayMaxBodyBytes) {
                tooLarge = true;
                reply->abort();
                return;
            }
            response.body += chunk;
        }
    };
    QObject::connect(reply, &QNetworkReply::readyRead, reply, collect);
    if (!reply->isFinished())
        co_await qCoro(reply.data(), &QNetworkReply::finished);
    if (!tooLarge)
        collect();
    if (tooLarge) {
        reply->deleteLater();
        throw HvnError("local HVN response is too large");
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        const std::string error = reply->errorString().toStdString();
        reply->deleteLater();
        throw HvnError(error.empty() ? "no response from the local HVN server" : error);
    }
    response.status = status.toInt();
    for (const auto &[name, value] : reply->rawHeaderPairs())
        response.headers.emplace_back(name.toLower().toStdString(), value.toStdString());
    reply->deleteLater();
    co_return response;
}

}  // namespace nookbox
