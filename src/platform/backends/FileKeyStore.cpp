#include "platform/backends/FileKeyStore.h"

#include "crypto/Crypto.h"
#include "platform/FileIo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nookbox {

using nlohmann::ordered_json;

namespace {

constexpr int kFormatVersion = 1;
constexpr std::uint64_t kScryptN = std::uint64_t(1) << 15;  // 32 MiB of work memory
constexpr std::uint64_t kScryptR = 8;
constexpr std::uint64_t kScryptP = 1;
constexpr int kSaltBytes = 16;
constexpr qint64 kMaxFileBytes = 1 << 20;

[[noreturn]] void fail(const std::string &what, int err = 0)
{
    throw KeyStoreError(err ? what + ": " + fileio::errnoText(err) : what);
}

std::string b64(const QByteArray &bytes)
{
    return crypto::base64Encode(bytes);
}

QByteArray unb64(const ordered_json &doc, const char *key, const std::string &file)
{
    const auto it = doc.find(key);
    if (it == doc.end() || !it->is_string())
        fail("the key file " + file + " is damaged (no \"" + key + "\")");
    const auto bytes = crypto::base64DecodeStrict(it->get<std::string>());
    if (!bytes)
        fail("the key file " + file + " is damaged (\"" + key + "\" is not Base64)");
    return *bytes;
}

void writeAll(int fd, const std::string &data, const std::string &file)
{
    if (!fileio::writeAll(fd, data.data(), data.size()))
        fail("cannot write the key file " + file, errno);
}

}  // namespace

FileKeyStore::FileKeyStore(QString path, std::optional<QByteArray> passphrase)
    : _path(std::move(path))
    , _passphrase(std::move(passphrase))
{
}

FileKeyStore::~FileKeyStore()
{
    if (_passphrase)
        crypto::wipe(*_passphrase);
    for (auto it = _entries.begin(); it != _entries.end(); ++it)
        if (!it->isEmpty() && it->isDetached())
            OPENSSL_cleanse(it->data(), std::size_t(it->size()) * sizeof(QChar));
}

QString FileKeyStore::defaultPath()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return QDir(base).filePath(QStringLiteral("nookbox/keys"));
}

std::optional<QByteArray> FileKeyStore::passphraseFromEnvironment()
{
    QString file = qEnvironmentVariable(kPassphraseFileVar);
    if (file.isEmpty()) {
        const QString credentials = qEnvironmentVariable("CREDENTIALS_DIRECTORY");
        if (credentials.isEmpty() || !QFileInfo::exists(credentials + u'/' + QLatin1String(kCredentialName)))
            return std::nullopt;
        file = credentials + u'/' + QLatin1String(kCredentialName);
    }
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        fail("cannot read the passphrase file " + file.toStdString() + ": " + f.errorString().toStdString());
    QByteArray text = f.read(4096);
    while (text.endsWith('\n') || text.endsWith('\r'))
        text.chop(1);
    if (text.isEmpty())
        fail("the passphrase file " + file.toStdString() + " is empty");
    return text;
}

QString FileKeyStore::describe() const
{
    return QStringLiteral("the key file ") + _path;
}

QCoro::Task<void> FileKeyStore::ensureReady()
{
    if (!_loaded)
        _load();
    co_return;
}

QCoro::Task<std::optional<QString>> FileKeyStore::read(QString key)
{
    if (!_loaded)
        _load();
    const auto it = _entries.constFind(key);
    co_return it == _entries.constEnd() ? std::nullopt : std::optional<QString>(*it);
}

QCoro::Task<void> FileKeyStore::write(QString key, QString value)
{
    if (!_loaded)
        _load();
    const std::optional<QString> before =
        _entries.contains(key) ? std::optional<QString>(_entries.value(key)) : std::nullopt;
    _entries.insert(key, value);
    try {
        _save();
    } catch (...) {
        if (before)
            _entries.insert(key, *before);
        else
            _entries.remove(key);
        throw;
    }
    co_return;
}

void FileKeyStore::_load()
{
    const std::string file = _path.toStdString();
    QFile f(_path);
    if (!f.exists()) {
        _loaded = true;
        return;
    }
    if (!f.open(QIODevice::ReadOnly))
        fail("cannot read the key file " + file + ": " + f.errorString().toStdString());
    QByteArray text = f.read(kMaxFileBytes + 1);
    if (text.size() > kMaxFileBytes)
        fail("the key file " + file + " is too large to be a key file");
    const ordered_json doc = ordered_json::parse(text.constBegin(), text.constEnd(), nullptr, false);
    crypto::wipe(text);
    if (!doc.is_object() || doc.value("v", 0) != kFormatVersion)
        fail("the key file " + file + " is not a nookbox key file");

    ordered_json entries;
    if (doc.value("sealed", false)) {
        if (!_passphrase)
            fail("the key file " + file + " is sealed with a passphrase; name the file that holds it with "
                 + kPassphraseFileVar);
        const QByteArray salt = unb64(doc, "salt", file);
        const QByteArray nonce = unb64(doc, "nonce", file);
        const QByteArray ciphertext = unb64(doc, "ciphertext", file);
        const QByteArray tag = unb64(doc, "tag", file);
        const auto n = doc.value("n", std::uint64_t(0));
        const auto r = doc.value("r", std::uint64_t(0));
        const auto p = doc.value("p", std::uint64_t(0));
        // Bounded, so that a crafted file cannot ask for unbounded memory or time.
        if (n < 2 || n > (std::uint64_t(1) << 20) || (n & (n - 1)) != 0 || r < 1 || r > 32 || p < 1 || p > 16
            || nonce.size() != crypto::aesgcm::kNonceSize || tag.size() != crypto::aesgcm::kTagSize)
            fail("the key file " + file + " is damaged (sealing parameters)");
        QByteArray key = crypto::scrypt(*_passphrase, salt, n, r, p, crypto::aesgcm::kKeySize);
        QByteArray plain;
        try {
            plain = crypto::aesgcm::decrypt(key, nonce, ciphertext, tag);
        } catch (const crypto::CryptoError &) {
            crypto::wipe(key);
            fail("the passphrase does not open the key file " + file);
        }
        crypto::wipe(key);
        entries = ordered_json::parse(plain.constBegin(), plain.constEnd(), nullptr, false);
        crypto::wipe(plain);
    } else {
        entries = doc.value("entries", ordered_json());
    }
    if (!entries.is_object())
        fail("the key file " + file + " is damaged (no entries)");
    for (const auto &item : entries.items()) {
        if (!item.value().is_string())
            fail("the key file " + file + " is damaged (entry " + item.key() + ")");
        _entries.insert(QString::fromStdString(item.key()), QString::fromStdString(item.value().get<std::string>()));
    }
    _loaded = true;
}

void FileKeyStore::_save() const
{
    const std::string file = _path.toStdString();
    const QFileInfo info(_path);
    const QString dir = info.absolutePath();
    const QByteArray nativeDir = QFile::encodeName(dir);
    // The key file's own folder is private to the user: made so, or closed to others when it
    // already exists (it is this program's folder in the user's configuration folder).
    if (!QFileInfo::exists(dir)) {
        if (!QDir().mkpath(QFileInfo(dir).absolutePath()) || (::mkdir(nativeDir.constData(), 0700) != 0 && errno != EEXIST))
            fail("cannot create the folder " + dir.toStdString(), errno);
    }
    struct stat st {};
    if (::stat(nativeDir.constData(), &st) != 0)
        fail("cannot inspect the folder " + dir.toStdString(), errno);
    if (st.st_uid != ::getuid())
        fail("the folder " + dir.toStdString() + " of the key file is not owned by this user");
    if ((st.st_mode & 077) != 0 && ::chmod(nativeDir.constData(), 0700) != 0)
        fail("cannot make the folder " + dir.toStdString() + " private", errno);

    ordered_json entries = ordered_json::object();
    for (auto it = _entries.constBegin(); it != _entries.constEnd(); ++it)
        entries[it.key().toStdString()] = it->toStdString();
    ordered_json doc{{"v", kFormatVersion}};
    std::string entriesText = entries.dump();
    if (_passphrase) {
        const QByteArray salt = crypto::randomBytes(kSaltBytes);
        const QByteArray nonce = crypto::randomBytes(crypto::aesgcm::kNonceSize);
        QByteArray key = crypto::scrypt(*_passphrase, salt, kScryptN, kScryptR, kScryptP, crypto::aesgcm::kKeySize);
        const auto sealed = crypto::aesgcm::encrypt(key, nonce, QByteArrayView(entriesText.data(), qsizetype(entriesText.size())));
        crypto::wipe(key);
        doc["sealed"] = true;
        doc["kdf"] = "scrypt";
        doc["n"] = kScryptN;
        doc["r"] = kScryptR;
        doc["p"] = kScryptP;
        doc["salt"] = b64(salt);
        doc["nonce"] = b64(nonce);
        doc["ciphertext"] = b64(sealed.ciphertext);
        doc["tag"] = b64(sealed.tag);
    } else {
        doc["sealed"] = false;
        doc["entries"] = entries;
    }
    OPENSSL_cleanse(entriesText.data(), entriesText.size());
    std::string text = doc.dump() + "\n";
    for (auto &item : entries.items())
        OPENSSL_cleanse(item.value().get_ref<std::string &>().data(), item.value().get_ref<std::string &>().size());

    QByteArray tmpl = QFile::encodeName(_path + QStringLiteral(".XXXXXX"));
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        OPENSSL_cleanse(text.data(), text.size());
        fail("cannot create the key file " + file, errno);
    }
    bool ok = false;
    try {
        if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0)
            fail("cannot protect the key file " + file, errno);
        writeAll(fd, text, file);
        if (const int err = fileio::syncFd(fd))
            fail("cannot flush the key file " + file, err);
        if (::rename(tmpl.constData(), QFile::encodeName(_path).constData()) != 0)
            fail("cannot write the key file " + file, errno);
        ok = true;
        fileio::syncDirectory(nativeDir.constData());
    } catch (...) {
        ::close(fd);
        if (!ok)
            ::unlink(tmpl.constData());
        OPENSSL_cleanse(text.data(), text.size());
        throw;
    }
    ::close(fd);
    OPENSSL_cleanse(text.data(), text.size());
}

}  // namespace nookbox
