/*
 * Builds the relay tests' certificates by running the openssl command line in a temporary
 * directory, then loads the server pair and installs the CA for the process. The constructor does
 * all of this in one pass, and get() runs it on first use and hands out the same object
 * afterwards. serverTls() uses the certificate and key kept in memory, while the self-signed and
 * other-name settings read their PEM files from that directory at each call. Any openssl step that
 * fails ends in an exception, so callers of get() never see a half-made set.
 */
#include "RelayTestPki.h"

#include "net/TlsTrust.h"
#include "support/EnvGuard.h"

#include <QFile>
#include <QProcess>
#include <QStringList>

#include <stdexcept>

namespace nookbox::test {

namespace {

bool runOpenssl(const QStringList &args, const QString &dir)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("openssl"), args);
    // waitForFinished is false both when openssl cannot be started and when it runs past 30
    // seconds, so either one counts as a failed step.
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool writeFile(const QString &path, const QByteArray &text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
}

QSslConfiguration tlsWith(const QString &dir, const QString &name)
{
    QFile c(dir + "/" + name + ".pem"), k(dir + "/" + name + ".key");
    c.open(QIODevice::ReadOnly);
    k.open(QIODevice::ReadOnly);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(QSslCertificate(c.readAll(), QSsl::Pem));
    // The algorithm has to match the EC keys that the constructor generates; with another one
    // QSslKey would come out null.
    tls.setPrivateKey(QSslKey(k.readAll(), QSsl::Ec, QSsl::Pem));
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    return tls;
}

}  // namespace

RelayTestPki::RelayTestPki()
{
    const QString d = dir.path();
    const QString ec = QStringLiteral("ec_paramgen_curve:prime256v1");
    QFile ext(d + "/ext.cnf");
    ext.open(QIODevice::WriteOnly);
    ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    // Closing flushes the line to disk, because openssl reads ext.cnf from another process.
    ext.close();
    // Order matters: the CA comes first since srv and other are both signed with ca.key, and &&
    // stops at the first failure. The x509 signing steps take the alternative names from an
    // extension file, whereas the self-signed certificate gets them directly through -addext. As
    // other is signed by the same CA as srv, only its name sets it apart.
    const bool ok = runOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", "ca.key", "-out",
                                "ca.pem", "-days", "2", "-subj", "/CN=nookbox test CA"},
                               d)
        && runOpenssl({"req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", "srv.key", "-out", "srv.csr",
                       "-subj", "/CN=localhost"},
                      d)
        && runOpenssl({"x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                       "-out", "srv.pem", "-days", "2", "-extfile", "ext.cnf"},
                      d)
        && runOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", "self.key", "-out",
                       "self.pem", "-days", "2", "-subj", "/CN=localhost", "-addext",
                       "subjectAltName=DNS:localhost,IP:127.0.0.1"},
                      d)
        && runOpenssl({"req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", "other.key", "-out", "other.csr",
                       "-subj", "/CN=other.example"},
                      d)
        && writeFile(d + "/other.cnf", "subjectAltName=DNS:other.example\n")
        && runOpenssl({"x509", "-req", "-in", "other.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                       "-out", "other.pem", "-days", "2", "-extfile", "other.cnf"},
                      d);
    if (!ok)
        throw std::runtime_error("openssl could not make the test certificates");
    QFile c(d + "/srv.pem"), k(d + "/srv.key");
    c.open(QIODevice::ReadOnly);
    k.open(QIODevice::ReadOnly);
    cert = QSslCertificate(c.readAll(), QSsl::Pem);
    key = QSslKey(k.readAll(), QSsl::Ec, QSsl::Pem);
    EnvGuard env;
    // Set before the install call below, and only after ca.pem has been written.
    env.set("HVN_EXTRA_CA_CERTS", (d + "/ca.pem").toUtf8().constData());
    installed = installExtraCaCertificates();
}

RelayTestPki &RelayTestPki::get()
{
    // Initialised once even with several threads; if the constructor throws, the next call tries
    // again.
    static RelayTestPki pki;
    return pki;
}

QSslConfiguration RelayTestPki::serverTls() const
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(cert);
    tls.setPrivateKey(key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    return tls;
}

QSslConfiguration RelayTestPki::selfSignedTls() const
{
    return tlsWith(dir.path(), QStringLiteral("self"));
}

QSslConfiguration RelayTestPki::otherNameTls() const
{
    return tlsWith(dir.path(), QStringLiteral("other"));
}

}  // namespace nookbox::test
