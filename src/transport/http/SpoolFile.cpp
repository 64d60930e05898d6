/*
 * Collects a body into fixed-size pieces and passes each full one to a stream that writes and, if
 * asked, hashes it elsewhere. Bytes go from append() into the current piece, then to the stream;
 * every way of completing the content goes through _endInput(), which submits the partly filled
 * last piece and refuses further appends. Write errors therefore surface late: at a later append,
 * or when the content is finished or synced. Ownership of the name on disk is a separate flag,
 * which decides whether destruction removes the file.
 */
#include "transport/http/SpoolFile.h"

#include "crypto/Crypto.h"
#include "models/Errors.h"
#include "transport/http/SpoolPipeline.h"

#include <QDir>
#include <QFile>

#include "platform/ErrnoResult.h"
#include "platform/Executor.h"

#include <cerrno>
#include <coroutine>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace nookbox::http {

using spool::kPiece;

namespace {

// co_await on a call that reports through a callback: start(done) runs at the suspension, and the
// coroutine continues with the value done is given. Used as a named local: g++ 12 trips over
// some temporaries inside co_await.
template <class T>
struct CallbackAwaiter {
    std::function<void(std::function<void(T)>)> start;
    T result{};
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        // The callback writes into this awaiter and resumes the coroutine, so the awaiter must
        // live until then and the callback may run only once. If it is dropped instead, the
        // coroutine stays suspended.
        start([this, handle](T value) {
            result = std::move(value);
            handle.resume();
        });
    }
    T await_resume() { return std::move(result); }
};

}  // namespace

std::unique_ptr<SpoolFile> SpoolFile::create(const QString &folder, const spool::Resources &resources)
{
    if (folder.isEmpty())
        throw HvnError("no folder is set for spooling request bodies");
    // A random name cannot be guessed or collide with a leftover; O_EXCL makes sure of the latter.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Twelve random bytes give 24 hex digits between the prefix and the suffix.
        const QString path = QDir(folder).filePath(
            QStringLiteral("upload-") + QString::fromStdString(crypto::toHex(crypto::randomBytes(12))) + ".part");
        QByteArray native = QFile::encodeName(path);
        UniqueFd fd(::open(native.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (fd.valid())
            return std::unique_ptr<SpoolFile>(new SpoolFile(path, std::move(native), std::move(fd), resources));
        // Only a name already taken is worth another try; any other error would come back with
        // every name.
        if (errno != EEXIST)
            _fail("cannot create upload spool file in " + folder.toStdString() + ": " + fileio::errnoText(errno), errno);
    }
    throw HvnError("cannot create upload spool file in " + folder.toStdString() + ": no free name");
}

std::unique_ptr<SpoolFile> SpoolFile::createHashOnly(const spool::Resources &resources)
{
    std::unique_ptr<SpoolFile> spool(new SpoolFile(QString(), QByteArray(), UniqueFd(), resources));
    spool->_hashOnly = true;
    // There is no file behind this object, so the destructor must not unlink and moveTo() must
    // refuse.
    spool->_owned = false;
    return spool;
}

// The stream is given the bare descriptor while _fd keeps ownership, so _fd has to be declared,
// and thus initialized, before _stream.
SpoolFile::SpoolFile(QString path, QByteArray nativePath, UniqueFd fd, const spool::Resources &resources)
    : _path(std::move(path))
    , _nativePath(std::move(nativePath))
    , _fd(std::move(fd))
    , _pieces(resources.pieces)
    , _executor(*resources.executor)
    , _stream(spool::SpoolStream::create(_fd.get(), resources))
{
}

SpoolFile::~SpoolFile()
{
    // Pending callbacks go, and no worker uses the descriptor once this returns.
    _stream->stop();
    // The stream is stopped before the descriptor closes, since its workers use it. The piece is
    // returned to the shared pool rather than freed; it is null when the last one was already
    // submitted.
    _pieces->give(std::move(_fill));
    _fd.reset();
    if (_owned)
        ::unlink(_nativePath.constData());
}

void SpoolFile::_fail(const std::string &text, int err)
{
    throwFileError(err, text);
}

std::string SpoolFile::_writeErrorText(int err) const
{
    return "cannot write upload spool file " + _path.toStdString() + ": " + fileio::errnoText(err);
}

void SpoolFile::append(const char *data, std::size_t len)
{
    if (!_fd.valid() && !_hashOnly)
        throw HvnError("upload spool file is no longer open");
    if (_ended)
        throw HvnError("upload spool file is already complete");
    // The error belongs to a piece submitted earlier, not to the bytes passed now.
    if (const int err = _stream->writeError())
        _fail(_writeErrorText(err), err);
    _size += std::int64_t(len);
    // Matching the exact fill position tells bytes read into appendSpace() from foreign ones;
    // anything else is copied below.
    if (_fill && data == _fill.get() + _fillSize && len <= kPiece - _fillSize) {
        // Read into appendSpace(): already in place.
        _fillSize += len;
        // A full piece leaves at once, so appendSpace() always finds room in the current piece or
        // takes a new one.
        if (_fillSize == kPiece)
            _submitFill();
        return;
    }
    // Input may span pieces: with 10 bytes free and 25 to add, 10 complete the current piece,
    // which is submitted, and 15 start the next.
    while (len > 0) {
        if (!_fill)
            _fill = _pieces->take();
        const std::size_t n = std::min(len, kPiece - _fillSize);
        std::memcpy(_fill.get() + _fillSize, data, n);
        _fillSize += n;
        data += n;
        len -= n;
        if (_fillSize == kPiece)
            _submitFill();
    }
}

std::pair<char *, std::size_t> SpoolFile::appendSpace()
{
    if (!_fill)
        _fill = _pieces->take();
    return {_fill.get() + _fillSize, kPiece - _fillSize};
}

void SpoolFile::_submitFill()
{
    if (_fillSize == 0)
        return;
    // The move leaves _fill null, which tells append() and appendSpace() to take a new piece.
    _stream->submit(std::move(_fill), _fillSize);
    _fillSize = 0;
}

// Safe to repeat, so finishHash() can be followed by sync() or moveTo(). The last partial piece
// must be submitted before end() tells the stream that nothing more comes.
void SpoolFile::_endInput()
{
    if (_ended)
        return;
    _submitFill();
    _pieces->give(std::move(_fill));
    _ended = true;
    _stream->end();
}

bool SpoolFile::waitForRoom(std::function<void()> resume)
{
    return _stream->waitForRoom(std::move(resume));
}

void SpoolFile::startHashing()
{
    if (_stream->hashing())
        throw HvnError("upload spool file is already being hashed");
    if (_size > 0 || _ended)
        throw HvnError("upload spool file must be hashed from its first byte");
    _stream->startHashing();
}

void SpoolFile::finishHash(std::function<void(Hashed)> done)
{
    if (!_stream->hashing())
        throw HvnError("upload spool file is not being hashed");
    _endInput();
    // Never called once this file is gone (stop() drops it): `this` is safe to use.
    _stream->whenFinished([this, done = std::move(done)](std::string hex, int writeError) {
        if (writeError)
            done(Hashed{{}, _writeErrorText(writeError), fileio::isNoSpace(writeError)});
        else
            done(Hashed{std::move(hex), {}});
    });
}

QCoro::Task<std::string> SpoolFile::finishHash()
{
    if (!_stream->hashing())
        throw HvnError("upload spool file is not being hashed");
    CallbackAwaiter<Hashed> finished{
        [this](std::function<void(Hashed)> done) { finishHash(std::move(done)); }};
    Hashed hashed = co_await finished;
    // A full file system is tested first: its error text is set as well, and the general check
    // would hide the distinct exception type.
    if (hashed.noSpace)
        throw StorageFullError(hashed.error);
    if (!hashed.error.empty())
        throw HvnError(hashed.error);
    co_return std::move(hashed.hex);
}

void SpoolFile::sync()
{
    // Without a descriptor there is nothing to flush: the body is hash-only, or the file was moved
    // or released.
    if (!_fd.valid())
        return;
    _endInput();
    _stream->waitWritten();
    // The first error wins, but the flush and the wait for background flushes run regardless, so
    // none is still under way when this throws.
    int err = _stream->writeError();
    if (const int flushErr = fileio::syncFd(_fd.get()); flushErr && !err)
        err = flushErr;
    if (const int flushErr = _stream->waitFlushes(); !err)
        err = flushErr;
    if (err)
        _fail("cannot flush upload spool file " + _path.toStdString() + ": " + fileio::errnoText(err), err);
}

QCoro::Task<void> SpoolFile::syncOffLoop()
{
    // Each wait hands its result back through the executor's loop; no thread blocks on another's
    // work. Waits that end once this file is gone never resume (see the header).
    if (!_fd.valid())
        co_return;
    _endInput();
    CallbackAwaiter<int> written{[this](std::function<void(int)> done) {
        _stream->whenFinished([done = std::move(done)](std::string, int writeError) { done(writeError); });
    }};
    int err = co_await written;
    // The descriptor is copied so that the job on the disk thread does not touch this object.
    const int fd = _fd.get();
    auto flush = _executor.run(Executor::Pool::disk, [fd] { return ErrnoResult<>::fromErrno(fileio::syncFd(fd)); });
    if (const ErrnoResult<> flushed = co_await flush; !flushed && !err)
        err = flushed.error();
    CallbackAwaiter<int> flushed{[this](std::function<void(int)> done) { _stream->whenFlushed(std::move(done)); }};
    if (const int flushErr = co_await flushed; !err)
        err = flushErr;
    if (err)
        _fail("cannot flush upload spool file " + _path.toStdString() + ": " + fileio::errnoText(err), err);
}

void SpoolFile::moveTo(const QString &target)
{
    if (!_owned)
        throw HvnError("upload spool file was already moved or released");
    // Flushing before the rename means the target name never appears with content that is not yet
    // on disk. If this or the rename throws, _owned is still set and the destructor removes the
    // file.
    sync();
    const QByteArray nativeTarget = QFile::encodeName(target);
    if (::rename(_nativePath.constData(), nativeTarget.constData()) != 0)
        _fail("cannot move upload to " + target.toStdString() + ": " + fileio::errnoText(errno), errno);
    _owned = false;
    _fd.reset();
}

QString SpoolFile::release()
{
    _endInput();
    _stream->waitWritten();
    // From here the destructor leaves the file in place, append() and moveTo() throw, and sync()
    // returns at once.
    _owned = false;
    _fd.reset();
    return _path;
}

}  // namespace nookbox::http
