/*
 * Reads the PEM file named by an environment variable and puts its certificates into the
 * process-wide default TLS configuration, where connections that later start from that default
 * find them. Each early exit returns 0 before the default is touched, so a bad file costs a logged
 * warning and startup can go on.
 */
#include "net/TlsTrust.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>

#include "models/Log.h"

#include <string>

namespace nookbox {

namespace {
void logLine(const std::string &line)
{
    qCWarning(logTls).noquote() << QString::fromStdString(line);
}
}  // namespace

int installExtraCaCertificates()
{
    const QString path = qEnvironmentVariable("HVN_EXTRA_CA_CERTS").trimmed();
    if (path.isEmpty())
        return 0;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        logLine("HVN_EXTRA_CA_CERTS: cannot read " + path.toStdString() + ": " + file.errorString().toStdString());
        return 0;
    }
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (certificates.isEmpty()) {
        logLine("HVN_EXTRA_CA_CERTS: no PEM certificates in " + path.toStdString());
        return 0;
    }
    // Added to the system roots, never in place of them.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    // config is a copy, so the additions take effect only through setDefaultConfiguration().
    config.addCaCertificates(certificates);
    QSslConfiguration::setDefaultConfiguration(config);
    return int(certificates.size());
}

}  // namespace nookbox
