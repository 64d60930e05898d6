/*
 * Turns a map of named texts into one line of JSON and back, either in the clear or encrypted
 * under a key that scrypt derives from a passphrase. Writing dumps the entries to JSON first and
 * encrypts that text as a whole, so a sealed document shows neither names nor values. Reading goes
 * from cheap checks to costly ones: version, flag and parameters are settled before scrypt runs.
 * The plain and the sealed path then meet in one loop that fills the map. Text buffers are
 * overwritten once their contents have been copied onward.
 */
#include "crypto/SealedEntries.h"

#include "crypto/Crypto.h"
#include "platform/FileIo.h"
#include "platform/SecureValueStore.h"

#include <QFile>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <cstdint>

namespace nookbox::sealed {

using nlohmann::ordered_json;

namespace {

// Compared for equality when reading, so a document with another number is reported as no key file
// at all.
constexpr int kFormatVersion = 1;
// scrypt needs about 128 * r * n bytes: 128 * 8 * 32768 = 33554432. A value above kMaxScryptN
// would produce documents that decode refuses.
constexpr std::uint64_t kScryptN = kMinScryptN;  // 32 MiB of work memory
constexpr int kSaltBytes = 16;

[[noreturn]] void fail(const std::string &what)
{
    throw KeyStoreError(what);
}

// OPENSSL_cleanse is used because a plain memset before release may be optimized away. The string
// keeps its length.
void cleanse(std::string &s)
{
    if (!s.empty())
        OPENSSL_cleanse(s.data(), s.size());
}

QByteArray unb64(const ordered_json &doc, const char *key, const std::string &what)
{
    const auto it = doc.find(key);
    if (it == doc.end() || !it->is_string())
        fail(what + " is damaged (no \"" + key + "\")");
    const auto bytes = crypto::base64DecodeStrict(it->get<std::string>());
    if (!bytes)
        fail(what + " is damaged (\"" + key + "\" is not Base64)");
    return *bytes;
}

// The last argument turns exceptions off: malformed text gives a discarded value, which is not an
// object, so the callers' is_object() tests catch it.
ordered_json parse(QByteArrayView text)
{
    return ordered_json::parse(text.begin(), text.end(), nullptr, false);
}

// Fields are looked at by type (value() with a default throws the JSON library's own text for a
// field of another type).
bool isDocument(const ordered_json &doc)
{
    if (!doc.is_object())
        return false;
    // The integer 1 passes; 1.0 and "1" do not.
    const auto v = doc.find("v");
    return v != doc.end() && v->is_number_integer() && v->get<std::int64_t>() == kFormatVersion;
}

// Whether the document says it is sealed; nullopt when "sealed" is there and not true or false.
std::optional<bool> sealedFlag(const ordered_json &doc)
{
    // A missing flag counts as plain, while one of the wrong type is told apart so that decode can
    // report damage.
    const auto it = doc.find("sealed");
    if (it == doc.end())
        return false;
    if (!it->is_boolean())
        return std::nullopt;
    return it->get<bool>();
}

}  // namespace

std::string encode(const QMap<QString, QString> &entries, const std::optional<QByteArray> &passphrase)
{
    ordered_json object = ordered_json::object();
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it)
        object[it.key().toStdString()] = it->toStdString();
    ordered_json doc{{"v", kFormatVersion}};
    std::string entriesText = object.dump();
    if (passphrase) {
        // Salt and nonce are drawn anew on each call. GCM must not see the same nonce twice under
        // one key, and a new salt also gives a new key for an unchanged passphrase.
        const QByteArray salt = crypto::randomBytes(kSaltBytes);
        const QByteArray nonce = crypto::randomBytes(crypto::aesgcm::kNonceSize);
        QByteArray key = crypto::scrypt(*passphrase, salt, kScryptN, kScryptR, kScryptP, crypto::aesgcm::kKeySize);
        const auto box = crypto::aesgcm::encrypt(key, nonce, QByteArrayView(entriesText.data(), qsizetype(entriesText.size())));
        crypto::wipe(key);
        doc["sealed"] = true;
        doc["kdf"] = "scrypt";
        // The cost parameters travel with the document, so decode derives the key from what is
        // written there, within its limits, and not from this build's defaults.
        doc["n"] = kScryptN;
        doc["r"] = kScryptR;
        doc["p"] = kScryptP;
        doc["salt"] = crypto::base64Encode(salt);
        doc["nonce"] = crypto::base64Encode(nonce);
        doc["ciphertext"] = crypto::base64Encode(box.ciphertext);
        doc["tag"] = crypto::base64Encode(box.tag);
    } else {
        doc["sealed"] = false;
        // This copies the values, which is why object and doc are overwritten separately below.
        doc["entries"] = object;
    }
    cleanse(entriesText);
    for (auto &item : object.items())
        cleanse(item.value().get_ref<std::string &>());
    // The dump has to come before the values inside doc are overwritten, or the text would carry
    // blanked entries.
    std::string text = doc.dump() + "\n";
    if (!passphrase)
        for (auto &item : doc["entries"].items())
            cleanse(item.value().get_ref<std::string &>());
    return text;
}

QByteArray readPassphraseFile(const QString &path)
{
    const std::string what = "the passphrase file " + path.toStdString();
    const std::string tooLong =
        what + " holds more than " + std::to_string(kMaxPassphraseBytes) + " bytes, the longest passphrase taken";
    // Room for a line end after a passphrase of the longest length.
    fileio::SmallFile file = fileio::readSmallRegularFile(QFile::encodeName(path).toStdString(), kMaxPassphraseBytes + 2);
    if (file.failure == fileio::SmallFile::Failure::tooLarge)
        fail(tooLong);
    if (file.failure != fileio::SmallFile::Failure::none)
        fail(file.failureText(what));
    QByteArray text(file.data.data(), qsizetype(file.data.size()));
    cleanse(file.data);
    // Strips every trailing CR and LF, not just one line end. A passphrase of 4096 bytes plus CR
    // LF is 4098 bytes and just fits the read limit; 4097 bytes without a line end are read too,
    // and refused by the length check below.
    while (text.endsWith('\n') || text.endsWith('\r'))
        text.chop(1);
    if (text.isEmpty())
        fail(what + " is empty");
    if (std::size_t(text.size()) > kMaxPassphraseBytes) {
        crypto::wipe(text);
        fail(tooLong);
    }
    return text;
}

// Looks at version and flag alone, so true does not promise that decode will accept the rest.
bool isSealed(QByteArrayView text)
{
    const ordered_json doc = parse(text);
    return isDocument(doc) && sealedFlag(doc) == std::optional<bool>(true);
}

QMap<QString, QString> decode(QByteArrayView text, const std::optional<QByteArray> &passphrase,
                              const DecodeLabels &labels, Accept accept)
{
    const std::string &what = labels.what;
    const ordered_json doc = parse(text);
    if (!isDocument(doc))
        fail(what + " is not a nookbox key file");
    const std::optional<bool> isSealedDoc = sealedFlag(doc);
    if (!isSealedDoc)
        fail(what + " is damaged (\"sealed\")");

    ordered_json entries;
    if (*isSealedDoc) {
        if (!passphrase)
            fail(what + " is sealed with a passphrase" + labels.passphraseHint);
        const QByteArray salt = unb64(doc, "salt", what);
        const QByteArray nonce = unb64(doc, "nonce", what);
        const QByteArray ciphertext = unb64(doc, "ciphertext", what);
        const QByteArray tag = unb64(doc, "tag", what);
        // A missing, negative or fractional number becomes 0, which the next check reports as
        // damage.
        const auto number = [&](const char *key) {
            const auto it = doc.find(key);
            return it != doc.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : std::uint64_t(0);
        };
        const std::uint64_t n = number("n");
        const std::uint64_t r = number("r");
        const std::uint64_t p = number("p");
        const auto kdf = doc.find("kdf");
        if (kdf == doc.end() || !kdf->is_string() || kdf->get_ref<const std::string &>() != "scrypt" || n == 0 || r == 0 || p == 0
            || nonce.size() != crypto::aesgcm::kNonceSize || tag.size() != crypto::aesgcm::kTagSize)
            fail(what + " is damaged (sealing parameters)");
        // n & (n - 1) is 0 only for powers of two: 65536 & 65535 is 0, but 40000 & 39999 is not.
        // Within the limits that leaves 32768, 65536 and 131072. This must stay ahead of the
        // scrypt call, whose memory and time grow with n.
        if (n < kMinScryptN || n > kMaxScryptN || (n & (n - 1)) != 0 || r != kScryptR || p != kScryptP)
            fail(what + " is sealed with scrypt parameters that nookbox does not write (n=" + std::to_string(n)
                 + ", r=" + std::to_string(r) + ", p=" + std::to_string(p) + "; accepted: n a power of two from "
                 + std::to_string(kMinScryptN) + " to " + std::to_string(kMaxScryptN) + ", r=" + std::to_string(kScryptR)
                 + ", p=" + std::to_string(kScryptP) + ")");
        QByteArray key = crypto::scrypt(*passphrase, salt, n, r, p, crypto::aesgcm::kKeySize);
        QByteArray plain;
        try {
            plain = crypto::aesgcm::decrypt(key, nonce, ciphertext, tag);
        } catch (const crypto::CryptoError &) {
            crypto::wipe(key);
            // A damaged ciphertext and a wrong passphrase look the same to GCM: nothing tells them
            // apart, and the passphrase is the likelier cause.
            fail("the passphrase does not open " + what);
        }
        crypto::wipe(key);
        // Text that is not JSON gives a discarded value here and ends in the "no entries" failure
        // below.
        entries = ordered_json::parse(plain.constBegin(), plain.constEnd(), nullptr, false);
        crypto::wipe(plain);
    } else {
        if (accept == Accept::sealedOnly)
            fail(what + " is not sealed with a passphrase; only a sealed one is accepted");
        // When the field is absent, entries stays null and fails the object check below.
        const auto it = doc.find("entries");
        if (it != doc.end())
            entries = *it;
    }
    if (!entries.is_object())
        fail(what + " is damaged (no entries)");
    QMap<QString, QString> out;
    for (auto &item : entries.items()) {
        if (!item.value().is_string()) {
            // The entries converted so far are overwritten before the exception discards the map.
            wipe(out);
            fail(what + " is damaged (entry " + item.key() + ")");
        }
        out.insert(QString::fromStdString(item.key()), QString::fromStdString(item.value().get<std::string>()));
        cleanse(item.value().get_ref<std::string &>());
    }
    return out;
}

// A text is overwritten only while this map is its sole holder: on a shared QString, data() would
// first make a private copy, and only that copy would be blanked. Callers should therefore hold no
// second copy of the map or its texts. Sizes are in UTF-16 units, so 10 characters are 20 bytes.
void wipe(QMap<QString, QString> &entries)
{
    for (auto it = entries.begin(); it != entries.end(); ++it)
        if (!it->isEmpty() && it->isDetached())
            OPENSSL_cleanse(it->data(), std::size_t(it->size()) * sizeof(QChar));
    entries.clear();
}

}  // namespace nookbox::sealed
