/*
 * Keeps named string entries in memory and mirrors them to one file, optionally sealed with a
 * passphrase. Reading, writing and ensureReady load the file on first use. Later reads are
 * answered from the map, while each write changes the map and then rewrites the whole file. A
 * failed load leaves the store unloaded, so the next call tries again. A failed save puts the map
 * back as it was, so memory does not run ahead of the disk.
 */
#include "platform/backends/FileKeyStore.h"

#include "crypto/Crypto.h"
#include "crypto/SealedEntries.h"
#include "platform/FileIo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nookbox {

namespace {

constexpr qint64 kMaxFileBytes = 1 << 20;

// An err of 0 means there is no system error to name, so the message goes out as it is; otherwise
// the errno text is appended.
[[noreturn]] void fail(const std::string &what, int err = 0)
{
    throw KeyStoreError(err ? what + ": " + fileio::errnoText(err) : what);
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
    // Only a string that nobody else shares is wiped in place: data() on a shared QString would
    // first make a private copy, and the cleanse would then clear that copy and leave the real
    // characters in memory.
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
        // A missing credential just means no passphrase. A file named by the variable skips this
        // existence check, so a mistyped path is not quietly taken for an unsealed store.
        if (credentials.isEmpty() || !QFileInfo::exists(credentials + u'/' + QLatin1String(kCredentialName)))
            return std::nullopt;
        file = credentials + u'/' + QLatin1String(kCredentialName);
    }
    return sealed::readPassphraseFile(file);
}

QString FileKeyStore::describe() const
{
    return QStringLiteral("the key file ") + _path;
}

QCoro::Task<void> FileKeyStore::ensureReady()
{
    if (!_loaded)
        _load();
    // Makes this a coroutine, so a KeyStoreError thrown by _load is carried in the task and
    // surfaces where the caller awaits it.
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
    // Remembers whether the key was there as well as its value, so that undoing a failed save can
    // tell an overwritten entry from a new one.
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
    // No file yet is a valid, empty store; the first write creates it.
    if (!f.exists()) {
        _loaded = true;
        return;
    }
    if (!f.open(QIODevice::ReadOnly))
        fail("cannot read the key file " + file + ": " + f.errorString().toStdString());
    // Asks for one byte past the limit: getting 1048577 bytes proves the file is too large without
    // reading the rest of it.
    QByteArray text = f.read(kMaxFileBytes + 1);
    if (text.size() > kMaxFileBytes) {
        crypto::wipe(text);
        fail("the key file " + file + " is too large to be a key file");
    }
    try {
        _entries = sealed::decode(text, _passphrase,
                                  {"the key file " + file,
                                   std::string("; name the file that holds it with ") + kPassphraseFileVar});
    } catch (...) {
        crypto::wipe(text);
        throw;
    }
    crypto::wipe(text);
    // Set only after decoding succeeded. Were it set earlier, a wrong passphrase would leave an
    // empty map that the next write would save over the real keys.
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
    if (!QFileInfo::exists(dir) && !QDir().mkpath(QFileInfo(dir).absolutePath()))
        fail("cannot create the folder " + QFileInfo(dir).absolutePath().toStdString(), errno);
    // Made (0700) and its entry put on disk: a folder made at the first start and lost at a power
    // cut would take the keys, and with them the encrypted database, along.
    if (const int err = fileio::makeFoldersDurably(nativeDir.toStdString(), 0700))
        fail("cannot create the folder " + dir.toStdString(), err);
    struct stat st {};
    if (::stat(nativeDir.constData(), &st) != 0)
        fail("cannot inspect the folder " + dir.toStdString(), errno);
    // Ownership is checked before the mode is changed, so a folder belonging to someone else stops
    // the save before any key is written.
    if (st.st_uid != ::getuid())
        fail("the folder " + dir.toStdString() + " of the key file is not owned by this user");
    // Any group or other bit triggers the chmod: 0750 & 077 is 050, so the folder is closed, while
    // 0700 gives 0 and is left alone.
    if ((st.st_mode & 077) != 0 && ::chmod(nativeDir.constData(), 0700) != 0)
        fail("cannot make the folder " + dir.toStdString() + " private", errno);

    std::string text = sealed::encode(_entries, _passphrase);
    const char *step = "";
    const int err = fileio::replacePrivately(QFile::encodeName(_path).toStdString(), text.data(), text.size(), &step);
    // Wiped before the result is looked at, because fail throws and would skip it.
    OPENSSL_cleanse(text.data(), text.size());
    if (err != 0)
        fail(std::string("cannot ") + step + " the key file " + file, err);
}

}  // namespace nookbox
