#pragma once
// The relay tests' TLS: a test CA and a server certificate for localhost/127.0.0.1 signed by it,
// made once for the whole run; the CA is trusted through HVN_EXTRA_CA_CERTS.

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTemporaryDir>

namespace nookbox::test {

struct RelayTestPki {
    QTemporaryDir dir;
    QSslCertificate cert;
    QSslKey key;
    // What installing the CA returned: 1 when it is trusted.
    int installed = 0;

    static RelayTestPki &get();
    // A relay server's TLS settings with this certificate (no client certificate asked for).
    QSslConfiguration serverTls() const;
    // The same with certificates the node must refuse: a self-signed one for localhost, and one
    // from the trusted CA issued for another name.
    QSslConfiguration selfSignedTls() const;
    QSslConfiguration otherNameTls() const;

private:
    RelayTestPki();
};

}  // namespace nookbox::test
