#pragma once
// A running HvnServer for tests: a fresh storage folder, a real (unencrypted) metadata database,
// the server bound to 127.0.0.1 on a free port, and paired devices with their signing clients.

#include "HttpTestClient.h"

#include "crypto/Crypto.h"
#include "storage/BlobStore.h"
#include "storage/MetaDb.h"
#include "transport/BlobEndpoints.h"
#include "transport/FileEndpoints.h"
#include "transport/HvnServer.h"
#include "transport/PairingEndpoints.h"
#include "pairing/PairingManager.h"

#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace nookbox::test {

class TestNode {
public:
    struct Options {
        // The verifier's clock; the real one when empty.
        SignatureVerifier::Clock clock{};
        // Adjusts the HTTP layer's options (time-outs, connection cap) before the start.
        std::function<void(http::ServerOptions &)> http{};
        // Registers the pairing and revocation endpoints (otherwise those routes answer like
        // any route without a handler).
        bool pairingEndpoints = false;
        // Serves TLS beside plain HTTP, with the certificate bound to identityKey().
        bool tls = false;
    };

    // The node key text the pairing manager hands out (the server itself signs nothing).
    static constexpr const char *kStoragePubkey = "ed25519:AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

    TestNode();
    explicit TestNode(Options options);
    ~TestNode();

    HvnServer &server() { return *_server; }
    MetaDb &db() { return *_db; }
    BlobStore &blobStore() { return *_blobStore; }
    PairingManager &pairing() { return *_pairing; }
    SharedFolder &sharedFolder() { return *_sharedFolder; }
    int port() const { return _server->port(); }
    QString storagePath() const { return _dir.path(); }
    // Names of the files in the server's spool folder.
    QStringList spoolFiles() const;
    // The identity the TLS certificate is bound to ("ed25519:" + Base64), and the certificate's
    // key pin (Base64 SHA-256 of its SubjectPublicKeyInfo); set with Options::tls.
    std::string identityKey() const { return publicKeyText(_identity); }
    const std::string &tlsPin() const { return _tlsPin; }

    // Stores a fresh key pair as the device's peer row and returns its client.
    SigningClient pair(const std::string &nodeId, bool revoked = false);
    // Stops and closes everything, then opens the same folder again and listens on a new port
    // (clients: SigningClient::atPort(port())).
    void restart();

private:
    void _assemble();
    void _disassemble();
    Options _options;
    crypto::Ed25519KeyPair _identity = crypto::Ed25519KeyPair::generate();
    std::string _tlsPin;
    QTemporaryDir _dir;
    std::unique_ptr<MetaDb> _db;
    std::unique_ptr<HvnServer> _server;
    std::unique_ptr<BlobStore> _blobStore;
    std::unique_ptr<BlobEndpoints> _blobEndpoints;
    std::unique_ptr<PairingManager> _pairing;
    std::unique_ptr<PairingEndpoints> _pairingEndpoints;
    std::unique_ptr<SharedFolder> _sharedFolder;
    std::unique_ptr<FileEndpoints> _fileEndpoints;
};

}  // namespace nookbox::test
