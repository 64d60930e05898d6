/*
 * Turns the closed SQLite database file into an AES-GCM encrypted copy and back, and sorts out
 * what an interrupted run left behind. The public coroutines hand their work to a disk thread,
 * where plain synchronous functions do it. Each conversion follows one order: read the source,
 * write the result under a staging name, rename it into place, and only then delete the source, so
 * a cut leaves at least one whole file. When both files are present, recovery decides between them
 * by the SQLite header. Failures travel as exceptions to the awaiting coroutine, and a
 * process-wide hook is told of the steps passed.
 */
#include "storage/MetaDbCrypto.h"

#include "crypto/Crypto.h"
#include "models/Errors.h"
#include "platform/Executor.h"
#include "platform/FileIo.h"
#include "storage/MetaDbCryptoInternal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nookbox {

namespace metadbcrypto {

namespace {

constexpr char kSqliteHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
// Header, nonce and tag plus at least one byte of ciphertext: 5 + 12 + 1 + 16 = 34. An image
// without ciphertext is therefore refused as truncated, as it is in the legacy layout, which lacks
// only the 5 header bytes.
constexpr qsizetype kV1MinSize = kV1HeaderSize + crypto::aesgcm::kNonceSize + 1 + crypto::aesgcm::kTagSize;  // 34
constexpr qsizetype kLegacyMinSize = crypto::aesgcm::kNonceSize + 1 + crypto::aesgcm::kTagSize;            // 29

std::mutex g_hookMutex;
std::function<void(const char *)> g_stepHook;

void step(const char *name)
{
    // The hook is copied under the lock and called outside it, so a hook that calls setStepHook
    // does not deadlock. It runs on the thread doing the file work, and an exception it throws
    // ends that work at this step.
    std::function<void(const char *)> hook;
    {
        std::lock_guard lock(g_hookMutex);
        hook = g_stepHook;
    }
    if (hook)
        hook(name);
}

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

[[noreturn]] void failErrno(const char *what, const QString &path)
{
    // Saved before anything else, because building the message may change errno. Callers must
    // reach this function with errno still holding their failure.
    const int err = errno;
    throwFileError(err, std::string(what) + " " + path.toStdString() + ": " + fileio::errnoText(err));
}

bool writeAll(int fd, const char *data, std::int64_t len)
{
    return fileio::writeAll(fd, data, std::size_t(len));
}

// Reads at most maxBytes (all of the file when negative).
QByteArray readFile(const QString &path, qsizetype maxBytes = -1)
{
    const int fd = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        failErrno("cannot open", path);
    QByteArray out;
    struct stat st {};
    if (maxBytes < 0 && ::fstat(fd, &st) == 0 && st.st_size > 0)
        out.reserve(static_cast<qsizetype>(st.st_size));
    char buf[65536];
    for (;;) {
        qsizetype want = sizeof buf;
        // With maxBytes 16 the first pass asks for 16 bytes and, once they have arrived, the next
        // asks for 0 and stops. A shorter file ends at end-of-file instead, so the caller may get
        // fewer bytes than it asked for.
        if (maxBytes >= 0)
            want = std::min(want, maxBytes - out.size());
        if (want == 0)
            break;
        const ssize_t n = ::read(fd, buf, static_cast<std::size_t>(want));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // close() may overwrite errno, which failErrno reads, so the read's error is put back
            // afterwards.
            const int err = errno;
            ::close(fd);
            errno = err;
            failErrno("cannot read", path);
        }
        if (n == 0)
            break;
        out.append(buf, n);
    }
    ::close(fd);
    return out;
}

QString folderOf(const QString &path)
{
    return QFileInfo(path).absolutePath();
}

// Makes renames and deletions in the folder durable.
void syncFolder(const QString &folder)
{
    const UniqueFd fd(fileio::openDirectory(native(folder).constData()));
    if (!fd.valid())
        failErrno("cannot open folder", folder);
    if (const int err = fileio::syncFd(fd.get())) {
        // The file helpers return the error number, while failErrno takes it from errno.
        errno = err;
        failErrno("cannot flush folder", folder);
    }
}

// The fresh 0600 file and the rename of the file helpers, failing with the step that failed.
void writeFileDurably(const QString &path, QByteArrayView data)
{
    const char *what = "write";
    if (const int err = fileio::writePrivately(native(path).toStdString(), data.data(), std::size_t(data.size()), &what)) {
        errno = err;
        failErrno(("cannot " + std::string(what)).c_str(), path);
    }
}

void renameDurably(const QString &from, const QString &to)
{
    const char *what = "rename";
    if (const int err = fileio::renameDurably(native(from).toStdString(), native(to).toStdString(), &what)) {
        errno = err;
        // The helper covers both the rename and the flush of the folder; what tells which one
        // failed. In the second case the new name may already be visible.
        failErrno(what == std::string_view("rename") ? "cannot rename to" : "cannot flush the folder of", to);
    }
}

// True when something was removed; a missing file is not an error.
bool removeIfPresent(const QString &path)
{
    if (::unlink(native(path).constData()) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    failErrno("cannot delete", path);
}

void removeFile(const QString &path)
{
    if (::unlink(native(path).constData()) != 0)
        failErrno("cannot delete", path);
}

// The plain file is staged under NodeFolder::databaseStaging and renamed over the database path,
// so a crash never leaves a half-written database file behind; the encrypted copy likewise.
void encryptSync(const NodeFolder &folder, const QByteArray &key)
{
    const QString dbPath = folder.database();
    const QString encPath = folder.encryptedDatabase();
    const QString tmpPath = folder.encryptedDatabaseStaging();

    // Only the main file is read, so the log must have been checkpointed into it before: changes
    // still in the log would be missing from the copy and then be deleted with the log below.
    QByteArray plain = readFile(dbPath);
    const QByteArray image = _encryptBytes(plain, key);
    crypto::wipe(plain);

    writeFileDurably(tmpPath, image);
    step("encrypt:tmp-written");
    renameDurably(tmpPath, encPath);
    step("encrypt:renamed");
    // The log goes before the plain file. The other way round, a cut could leave a log without its
    // database, and a later decryption would put a database beside it.
    _deleteSqliteSidecars(folder);
    step("encrypt:sidecars-deleted");
    // A cut in here leaves an emptied or zeroed plain file beside the complete encrypted one. Its
    // header no longer matches, so recoverSync restores from the encrypted copy.
    _secureDelete(dbPath);
    syncFolder(folderOf(dbPath));
    step("encrypt:plain-destroyed");
}

void decryptSync(const NodeFolder &folder, const QByteArray &key)
{
    const QString dbPath = folder.database();
    const QString encPath = folder.encryptedDatabase();
    const QString tmpPath = folder.databaseStaging();
    removeIfPresent(tmpPath);  // left by an interrupted run

    // When the copy cannot be read or decrypted, the exception leaves here, before the encrypted
    // file or the database path has been touched.
    QByteArray plain = _decryptBytes(readFile(encPath), key);
    writeFileDurably(tmpPath, plain);
    crypto::wipe(plain);
    step("decrypt:tmp-written");
    renameDurably(tmpPath, dbPath);
    step("decrypt:renamed");
    // Deleted only after the rename is on disk: a cut before this point leaves both files, which
    // recoverSync handles. The file was read a moment ago, so its absence counts as an error here.
    removeFile(encPath);
    syncFolder(folderOf(encPath));
    step("decrypt:enc-deleted");
}

// Both files exist (invariants 4b to 4d of NodeFolder.h). True when the plain file is kept for the
// caller to open (the encrypted copy stays until it has); false when it was replaced by the
// copy's content. unusablePlain: SQLite could not open the plain file, whatever its header says.
bool recoverSync(const NodeFolder &folder, const QByteArray &key, bool unusablePlain)
{
    const QString dbPath = folder.database();
    const QString encPath = folder.encryptedDatabase();
    const QString tmpPath = folder.databaseStaging();
    removeIfPresent(tmpPath);  // left by an interrupted run

    // Sixteen bytes are enough for the header check, and an empty or shorter file fails it. With
    // unusablePlain set the file is not read at all.
    const bool plainValid = !unusablePlain && _looksLikeSqlite(readFile(dbPath, sizeof kSqliteHeader));
    if (plainValid)
        return true;

    QByteArray decrypted;
    bool encValid = false;
    // Any failure to read, parse or decrypt the copy counts as an invalid copy, so the caller gets
    // the one recovery error below, with both files still in place.
    try {
        decrypted = _decryptBytes(readFile(encPath), key);
        encValid = _looksLikeSqlite(decrypted);
    } catch (const std::exception &) {
        encValid = false;
    }
    if (!encValid) {
        crypto::wipe(decrypted);
        throw HvnError("meta.db crash recovery failed: both plaintext and meta.db.enc are invalid");
    }
    writeFileDurably(tmpPath, decrypted);
    crypto::wipe(decrypted);
    step("recover:tmp-written");
    // A log beside the discarded file belongs to it and must not be replayed onto the restored one.
    _deleteSqliteSidecars(folder);
    renameDurably(tmpPath, dbPath);
    step("recover:renamed");
    removeFile(encPath);
    syncFolder(folderOf(encPath));
    step("recover:enc-deleted");
    return false;
}

void discardSync(const NodeFolder &folder)
{
    const QString encPath = folder.encryptedDatabase();
    // A copy that is already gone is accepted, and the folder is then not flushed; the step is
    // reported either way.
    if (removeIfPresent(encPath))
        syncFolder(folderOf(encPath));
    step("recover:enc-deleted");
}

}  // namespace

QByteArray _encryptBytes(QByteArrayView plain, QByteArrayView key)
{
    // A fresh nonce for every image: AES-GCM loses its protection when a nonce is used twice with
    // one key. It is stored in the image because decryption needs it. 100 plain bytes give 5 + 12
    // + 100 + 16 = 133.
    const QByteArray nonce = crypto::randomBytes(crypto::aesgcm::kNonceSize);
    const crypto::aesgcm::Sealed sealed = crypto::aesgcm::encrypt(key, nonce, plain);
    QByteArray out;
    out.reserve(kV1HeaderSize + nonce.size() + sealed.ciphertext.size() + sealed.tag.size());
    out.append(kMagic, 4);
    out.append(kFormatVersion);
    out.append(nonce);
    out.append(sealed.ciphertext);
    out.append(sealed.tag);
    return out;
}

Packed _parsePacked(QByteArrayView image)
{
    constexpr qsizetype kNonce = crypto::aesgcm::kNonceSize;
    constexpr qsizetype kTag = crypto::aesgcm::kTagSize;
    const qsizetype len = image.size();
    // An image that does not start with the magic is taken as the legacy layout, which begins
    // directly with the nonce. One shorter than the header also goes that way and fails the legacy
    // length check.
    if (len >= kV1HeaderSize && image.first(4) == QByteArrayView(kMagic, 4)) {
        if (len < kV1MinSize)
            throw HvnError("meta.db.enc: truncated v1 ciphertext");
        // Read as unsigned so that a version byte above 127 appears in the message as itself and
        // not as a negative number.
        const auto version = static_cast<unsigned char>(image[4]);
        if (version != static_cast<unsigned char>(kFormatVersion))
            throw HvnError("meta.db.enc: unsupported format version " + std::to_string(version));
        // In a 34-byte image the nonce starts at 5, the ciphertext at 17 with 34 - 5 - 12 - 16 = 1
        // byte, and the tag takes the last 16. The length check above keeps these sizes from going
        // negative.
        return {image.sliced(kV1HeaderSize, kNonce), image.sliced(kV1HeaderSize + kNonce, len - kV1HeaderSize - kNonce - kTag),
                image.last(kTag)};
    }
    if (len < kLegacyMinSize)
        throw HvnError("meta.db.enc: truncated legacy ciphertext");
    return {image.first(kNonce), image.sliced(kNonce, len - kNonce - kTag), image.last(kTag)};
}

QByteArray _decryptBytes(QByteArrayView image, QByteArrayView key)
{
    const Packed p = _parsePacked(image);
    return crypto::aesgcm::decrypt(key, p.nonce, p.ciphertext, p.tag);
}

bool _looksLikeSqlite(QByteArrayView bytes)
{
    // The size is tested first so that memcmp never reads past a short buffer. A match speaks for
    // the first 16 bytes only, not for the rest of the file.
    return bytes.size() >= qsizetype(sizeof kSqliteHeader)
        && std::memcmp(bytes.data(), kSqliteHeader, sizeof kSqliteHeader) == 0;
}

void _secureDelete(const QString &path, const std::function<void(std::int64_t)> &onPiece)
{
    const QByteArray p = native(path);
    struct stat st {};
    // A missing file counts as done. After any other stat failure the size stays 0, which skips
    // the zero pass and goes straight to the delete.
    if (::stat(p.constData(), &st) != 0 && errno == ENOENT)
        return;
    // The zero pass is best effort: any failure in it still ends with the delete below.
    if (st.st_size >= 1) {
        const int fd = ::open(p.constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd >= 0) {
            const std::vector<char> zeros(kZeroPieceSize, '\0');
            std::int64_t left = st.st_size;
            bool ok = true;
            while (left > 0 && ok) {
                const std::int64_t piece = std::min<std::int64_t>(left, kZeroPieceSize);
                ok = writeAll(fd, zeros.data(), piece);
                if (ok) {
                    left -= piece;
                    if (onPiece)
                        onPiece(piece);
                }
            }
            if (ok)
                fileio::syncFd(fd);
            ::close(fd);
        }
    }
    removeFile(path);
}

void _deleteSqliteSidecars(const NodeFolder &folder)
{
    // Either file may be missing. The folder is not flushed here: callers flush it later, with
    // their own rename or deletion.
    removeIfPresent(folder.databaseLog());
    removeIfPresent(folder.databaseLogIndex());
}

}  // namespace metadbcrypto

using namespace metadbcrypto;

// Runs fn on a disk thread; its exception, if any, reaches the awaiting coroutine unchanged. The
// awaiters here and the tasks of the callers are named locals on purpose: g++ 12 destroys a
// lambda temporary that lives inside a co_await expression twice.
static QCoro::Task<void> runOffLoop(Executor &executor, std::function<void()> fn)
{
    auto done = executor.run(Executor::Pool::disk, std::move(fn));
    co_await done;
}

QCoro::Task<void> MetaDbCrypto::encryptDatabaseFile(Executor &executor, NodeFolder folder, QByteArray key)
{
    // The lambda holds its own copies of folder and key, since it runs on another thread.
    QCoro::Task<void> work = runOffLoop(executor, [folder, key] { encryptSync(folder, key); });
    co_await std::move(work);
}

QCoro::Task<void> MetaDbCrypto::decryptDatabaseFile(Executor &executor, NodeFolder folder, QByteArray key)
{
    QCoro::Task<void> work = runOffLoop(executor, [folder, key] { decryptSync(folder, key); });
    co_await std::move(work);
}

QCoro::Task<MetaDbCrypto::CrashState> MetaDbCrypto::recoverCrashState(Executor &executor, NodeFolder folder,
                                                                      QByteArray key, bool plainUnusable)
{
    // Shared between this coroutine and the job, so the flag stays valid for whichever of them
    // lives longer. It is read only after the await, when the job has finished.
    auto kept = std::make_shared<bool>(false);
    QCoro::Task<void> work = runOffLoop(executor, [folder, key, plainUnusable, kept] {
        *kept = recoverSync(folder, key, plainUnusable);
    });
    co_await std::move(work);
    co_return *kept ? CrashState::plainKept : CrashState::restored;
}

QCoro::Task<void> MetaDbCrypto::discardEncryptedCopy(Executor &executor, NodeFolder folder)
{
    QCoro::Task<void> work = runOffLoop(executor, [folder] { discardSync(folder); });
    co_await std::move(work);
}

void MetaDbCrypto::setStepHook(std::function<void(const char *step)> hook)
{
    // Pairs with the lock in step(), which may be running on a disk thread. An empty function
    // turns the reports off.
    std::lock_guard lock(g_hookMutex);
    g_stepHook = std::move(hook);
}

}  // namespace nookbox
