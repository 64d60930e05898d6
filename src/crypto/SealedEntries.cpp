/*
 * Turns a map of strings into one line of JSON and back, either readable or sealed with a
 * passphrase. For sealing, scrypt derives a key from the passphrase and AES-256-GCM encrypts the
 * entries; salt, nonce, tag and scrypt costs are stored beside the ciphertext, so decode needs
 * only the passphrase. isSealed tells callers beforehand whether one is needed. Working copies of
 * keys and entries are overwritten along the way, which fixes the order of several steps.
 */
#include "crypto/SealedEntries.h"

#include "crypto/Crypto.h"
#include "platform/SecureValueStore.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <cstdint>

namespace nookbox::sealed {

using nlohmann::ordered_json;

namespace {

constexpr int kFormatVersion = 1;
// These costs apply to new texts only, as decode reads them from the document. They can change
// without locking out older texts while they stay within the limits decode enforces.
constexpr std::uint64_t kScryptN = std::uint64_t(1) << 15;  // 32 MiB of work memory
constexpr std::uint64_t kScryptR = 8;
constexpr std::uint64_t kScryptP = 1;
constexpr int kSaltBytes = 16;

[[noreturn]] void fail(const std::string &what)
{
    throw KeyStoreError(what);
}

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

// Parses without exceptions: malformed text gives a discarded value, for which is_object() is
// false, so callers must test that first.
ordered_json parse(QByteArrayView text)
{
    return ordered_json::parse(text.begin(), text.end(), nullptr, false);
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
        // Fresh salt and nonce on each call mean that the same entries and passphrase give a
        // different key and ciphertext every time.
        const QByteArray salt = crypto::randomBytes(kSaltBytes);
        const QByteArray nonce = crypto::randomBytes(crypto::aesgcm::kNonceSize);
        QByteArray key = crypto::scrypt(*passphrase, salt, kScryptN, kScryptR, kScryptP, crypto::aesgcm::kKeySize);
        const auto box = crypto::aesgcm::encrypt(key, nonce, QByteArrayView(entriesText.data(), qsizetype(entriesText.size())));
        crypto::wipe(key);
        doc["sealed"] = true;
        doc["kdf"] = "scrypt";
        doc["n"] = kScryptN;
        doc["r"] = kScryptR;
        doc["p"] = kScryptP;
        doc["salt"] = crypto::base64Encode(salt);
        doc["nonce"] = crypto::base64Encode(nonce);
        doc["ciphertext"] = crypto::base64Encode(box.ciphertext);
        doc["tag"] = crypto::base64Encode(box.tag);
    } else {
        doc["sealed"] = false;
        doc["entries"] = object;
    }
    cleanse(entriesText);
    // doc already has its own copy of the entries, or their ciphertext, so these values can go.
    for (auto &item : object.items())
        cleanse(item.value().get_ref<std::string &>());
    // The text must be built before the entries inside doc are overwritten below, or it would
    // contain the scrubbed values.
    std::string text = doc.dump() + "\n";
    if (!passphrase)
        for (auto &item : doc["entries"].items())
            cleanse(item.value().get_ref<std::string &>());
    return text;
}

bool isSealed(QByteArrayView text)
{
    const ordered_json doc = parse(text);
    // The object test comes first because value() throws on anything else. Malformed text
    // therefore counts as not sealed.
    return doc.is_object() && doc.value("v", 0) == kFormatVersion && doc.value("sealed", false) == true;
}

QMap<QString, QString> decode(QByteArrayView text, const std::optional<QByteArray> &passphrase,
                              const DecodeLabels &labels)
{
    const std::string &what = labels.what;
    const ordered_json doc = parse(text);
    if (!doc.is_object() || doc.value("v", 0) != kFormatVersion)
        fail(what + " is not a nookbox key file");

    ordered_json entries;
    if (doc.value("sealed", false)) {
        if (!passphrase)
            fail(what + " is sealed with a passphrase" + labels.passphraseHint);
        const QByteArray salt = unb64(doc, "salt", what);
        const QByteArray nonce = unb64(doc, "nonce", what);
        const QByteArray ciphertext = unb64(doc, "ciphertext", what);
        const QByteArray tag = unb64(doc, "tag", what);
        // A missing, negative or non-integer number becomes 0, which the range check below
        // refuses.
        const auto number = [&](const char *key) {
            const auto it = doc.find(key);
            return it != doc.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : std::uint64_t(0);
        };
        const std::uint64_t n = number("n");
        const std::uint64_t r = number("r");
        const std::uint64_t p = number("p");
        // Runs before scrypt because the document sets its cost. n & (n - 1) is zero only for
        // powers of two: 32768 passes, 40000 does not. At the upper limits 128 * n * r * p is
        // 2^36, so the memory limit cannot overflow.
        if (doc.value("kdf", std::string()) != "scrypt" || n < 2 || n > (std::uint64_t(1) << 20) || (n & (n - 1)) != 0
            || r < 1 || r > 32 || p < 1 || p > 16 || nonce.size() != crypto::aesgcm::kNonceSize
            || tag.size() != crypto::aesgcm::kTagSize)
            fail(what + " is damaged (sealing parameters)");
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
        // Content that is not JSON ends at the is_object() check below, as does a readable
        // document without entries, which gives null.
        entries = ordered_json::parse(plain.constBegin(), plain.constEnd(), nullptr, false);
        crypto::wipe(plain);
    } else {
        entries = doc.value("entries", ordered_json());
    }
    if (!entries.is_object())
        fail(what + " is damaged (no entries)");
    QMap<QString, QString> out;
    for (auto &item : entries.items()) {
        if (!item.value().is_string()) {
            // Entries already copied out are scrubbed before the throw.
            wipe(out);
            fail(what + " is damaged (entry " + item.key() + ")");
        }
        out.insert(QString::fromStdString(item.key()), QString::fromStdString(item.value().get<std::string>()));
        // Done after the insert, which has made its own copy.
        cleanse(item.value().get_ref<std::string &>());
    }
    return out;
}

void wipe(QMap<QString, QString> &entries)
{
    // Strings that share their buffer are skipped, since it is still in use elsewhere. A QChar
    // takes two bytes, so 10 characters mean 20 bytes to overwrite.
    for (auto it = entries.begin(); it != entries.end(); ++it)
        if (!it->isEmpty() && it->isDetached())
            OPENSSL_cleanse(it->data(), std::size_t(it->size()) * sizeof(QChar));
    entries.clear();
}

}  // namespace nookbox::sealed
