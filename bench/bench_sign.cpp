// Helper of the loopback benchmarks: pairs a benchmark device with a node's storage folder and
// prints signed request headers that a load tool can replay while their time window lasts.
//
//   bench_sign setup DIR NODE_ID            -> prints the device's seed (hex); DIR's database
//                                              must be plain (a node started with plain keys)
//   bench_sign headers SEED NODE_ID METHOD TARGET [BODY_FILE]
//                                           -> prints the four X-HVN-* header lines
#include "crypto/Crypto.h"
#include "models/Models.h"
#include "storage/MetaDb.h"

#include <QCoreApplication>
#include <QFile>

#include <QCoroTask>

#include <cstdio>
#include <string>

using namespace nookbox;

namespace {
int usage()
{
    std::fputs("usage: bench_sign setup DIR NODE_ID | headers SEED NODE_ID METHOD TARGET [BODY_FILE]\n", stderr);
    return 2;
}

std::string pubkeyText(const crypto::Ed25519KeyPair &kp)
{
    return "ed25519:" + crypto::base64Encode(kp.publicKey());
}
}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return usage();
    const std::string cmd = argv[1];
    try {
        if (cmd == "setup" && argc == 4) {
            const auto kp = crypto::Ed25519KeyPair::generate();
            auto db = QCoro::waitFor(MetaDb::open(QString::fromLocal8Bit(argv[2]), std::nullopt));
            db->upsertPeer(Peer{argv[3], pubkeyText(kp), "bench", nowSeconds(), 0, false});
            QCoro::waitFor(db->close());
            std::printf("%s\n", crypto::toHex(kp.seed()).c_str());
            return 0;
        }
        if (cmd == "headers" && (argc == 6 || argc == 7)) {
            const auto kp = crypto::Ed25519KeyPair::fromSeed(QByteArray::fromHex(argv[2]));
            crypto::Sha256 h;
            if (argc == 7) {
                QFile f(QString::fromLocal8Bit(argv[6]));
                if (!f.open(QIODevice::ReadOnly))
                    throw HvnError(std::string("cannot read ") + argv[6]);
                QByteArray buf(1 << 20, Qt::Uninitialized);
                for (qint64 n; (n = f.read(buf.data(), buf.size())) > 0;)
                    h.update(buf.constData(), static_cast<std::size_t>(n));
            }
            const std::string ts = std::to_string(nowSeconds());
            const std::string message = std::string(argv[4]) + "\n" + argv[5] + "\n" + ts + "\n" + h.finishHex();
            std::printf("X-HVN-Node-Id: %s\nX-HVN-Pubkey: %s\nX-HVN-Timestamp: %s\nX-HVN-Signature: %s\n", argv[3],
                        pubkeyText(kp).c_str(), ts.c_str(), crypto::base64Encode(kp.sign(QByteArray::fromStdString(message))).c_str());
            return 0;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_sign: %s\n", e.what());
        return 1;
    }
    return usage();
}
