// The encrypted metadata database file ("meta.db.enc"): any file body, as it may be found on
// disk, is split into its parts and decrypted with a fixed key. The corpus holds real images
// made with that key (empty, short and SQLite-like contents) beside broken ones.
//
// Properties: the parts lie inside the image and add up to it; a failure is one of the node's
// own errors (HvnError), never another exception, a crash or a read outside the image; what
// decrypts under the key encrypts and decrypts back to itself.

#include "FuzzCheck.h"

#include "crypto/Crypto.h"
#include "models/Errors.h"
#include "storage/MetaDbCryptoInternal.h"

#include <QByteArray>

#include <cstdint>

using namespace nookbox;
namespace mdc = nookbox::metadbcrypto;

namespace {

// The key the corpus images are made with: bytes 0, 1, 2, ... 31.
QByteArray fuzzKey()
{
    QByteArray key(crypto::aesgcm::kKeySize, '\0');
    for (int i = 0; i < key.size(); ++i)
        key[i] = char(i);
    return key;
}

bool inside(QByteArrayView part, QByteArrayView image)
{
    return part.data() >= image.data() && part.data() + part.size() <= image.data() + image.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const QByteArray key = fuzzKey();
    const QByteArrayView image(reinterpret_cast<const char *>(data), qsizetype(size));

    try {
        const mdc::Packed packed = mdc::_parsePacked(image);
        FUZZ_CHECK(packed.nonce.size() == crypto::aesgcm::kNonceSize);
        FUZZ_CHECK(packed.tag.size() == crypto::aesgcm::kTagSize);
        FUZZ_CHECK(packed.ciphertext.size() >= 1);
        FUZZ_CHECK(inside(packed.nonce, image) && inside(packed.ciphertext, image) && inside(packed.tag, image));
        FUZZ_CHECK(packed.tag.data() + packed.tag.size() == image.data() + image.size());
        const qsizetype header = image.size() - packed.nonce.size() - packed.ciphertext.size() - packed.tag.size();
        FUZZ_CHECK(header == 0 || header == mdc::kV1HeaderSize);
    } catch (const HvnError &) {
    }

    QByteArray plain;
    try {
        plain = mdc::_decryptBytes(image, key);
    } catch (const HvnError &) {
        return 0;
    }
    (void)mdc::_looksLikeSqlite(plain);
    FUZZ_CHECK(mdc::_decryptBytes(mdc::_encryptBytes(plain, key), key) == plain);
    return 0;
}
