/*
 * Assembles a node in a temporary folder and can take it down and build it again there.
 * _assemble() opens the database, builds the server and its endpoints on it, and starts listening
 * last. The folder, options and identity key are made once, so a restarted node keeps them.
 */
#include "TestNode.h"

#include "support/TestExecutor.h"

#include "crypto/TlsIdentity.h"
#include "crypto/TlsStream.h"

#include <QCoroTask>
#include <QDir>

#include <stdexcept>

namespace nookbox::test {

TestNode::TestNode()
    : TestNode(Options{})
{
}

TestNode::TestNode(Options options)
    : _options(std::move(options))
{
    if (!_dir.isValid())
        throw std::runtime_error("cannot create a temporary folder");
    _assemble();
}

void TestNode::_assemble()
{
    _db = await(MetaDb::open(_dir.path(), std::nullopt, nookbox::test::executor()));
    StorageConfig config;
    config.storagePath = _dir.path().toStdString();
    // Port 0 lets the system choose a free port, so port() can differ after a restart.
    config.port = 0;
    config.bindHost = "127.0.0.1";
    _server = std::make_unique<HvnServer>(config, *_db, nookbox::test::executor(),
                                          std::make_unique<SignatureVerifier>(300, _options.clock));
    _blobStore = std::make_unique<BlobStore>(_dir.path(), nookbox::test::executor());
    _blobEndpoints = std::make_unique<BlobEndpoints>(*_server, *_db, *_blobStore);
    _pairing = std::make_unique<PairingManager>(*_db, kStoragePubkey);
    if (_options.pairingEndpoints)
        _pairingEndpoints = std::make_unique<PairingEndpoints>(*_server, *_db, *_pairing);
    _sharedFolder = std::make_unique<SharedFolder>(_dir.path(), nookbox::test::executor());
    _fileEndpoints = std::make_unique<FileEndpoints>(*_server, *_sharedFolder);
    if (_options.tls) {
        auto context = crypto::TlsServerContext::make(crypto::TlsIdentity::derive(_identity));
        // Read before context is moved into the server's options.
        _tlsPin = context->spkiSha256Base64();
        _server->httpOptions().tls = std::move(context);
    }
    // Runs after the TLS setup, so a test's function has the last word on the options.
    if (_options.http)
        _options.http(_server->httpOptions());
    _server->start();
}

void TestNode::_disassemble()
{
    // The endpoints were built on the server and the server on the database, so they go in that
    // order.
    _server->stop();
    _blobEndpoints.reset();
    _pairingEndpoints.reset();
    _fileEndpoints.reset();
    _server.reset();
    await(_db->close());
    _db.reset();
}

void TestNode::restart()
{
    _disassemble();
    _assemble();
}

TestNode::~TestNode()
{
    // _dir is destroyed after this body, so the database is closed before its folder is deleted.
    _disassemble();
}

QStringList TestNode::spoolFiles() const
{
    return QDir(_server->spoolFolder()).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

SigningClient TestNode::pair(const std::string &nodeId, bool revoked)
{
    auto key = crypto::Ed25519KeyPair::generate();
    Peer peer;
    peer.userUuid = nodeId;
    peer.pubkey = publicKeyText(key);
    peer.name = "test device";
    peer.addedAt = nowSeconds();
    peer.revoked = revoked;
    // Written straight to the database, so it works without the pairing endpoints too.
    _db->upsertPeer(peer);
    return SigningClient(port(), key, nodeId);
}

}  // namespace nookbox::test
