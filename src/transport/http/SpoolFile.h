#pragma once
// The temporary file that holds an uploaded body too large for memory: created in the server's
// spool folder, filled through the shared spool pipeline (written and hashed off the event
// loop), and either moved into place, taken over, or removed.

#include "platform/FileIo.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace nookbox {
class Executor;
}

namespace nookbox::http {

namespace spool {
class PiecePool;
class SpoolStream;
struct Resources;
}

// A temporary file that holds an uploaded body. It lives in the server's spool folder, is created
// exclusively with mode 0600 under a unique name, and is removed when this object is destroyed
// unless a handler moved it into place (moveTo) or took it over (release). Used on one thread,
// which runs a Qt event loop; a few calls may run elsewhere, as they say.
class SpoolFile {
public:
    // Throws HvnError when the file cannot be created. The work runs on the resources' executor,
    // whose loop thread is the one this file is used on.
    static std::unique_ptr<SpoolFile> create(const QString &folder, const spool::Resources &resources);
    // A body that is hashed the same way (off the event loop, with the same back-pressure) but
    // kept nowhere: no file, nothing written. For bodies the server must answer about but will
    // not store.
    static std::unique_ptr<SpoolFile> createHashOnly(const spool::Resources &resources);
    bool isHashOnly() const { return _hashOnly; }
    ~SpoolFile();
    SpoolFile(const SpoolFile &) = delete;
    SpoolFile &operator=(const SpoolFile &) = delete;

    const QString &path() const { return _path; }
    // Bytes appended so far.
    std::int64_t size() const { return _size; }
    // Open for reading and writing until the file is moved or released; -1 afterwards. Its
    // content is complete once finishHash() finished or sync() returned.
    int fd() const { return _fd.get(); }

    // Takes a copy of the bytes and returns at once: they are written to the file (and hashed,
    // see startHashing) on the pipeline's worker threads, in pieces of a fixed size at aligned
    // offsets, and the written bytes are flushed in the background every few MiB, so the flush
    // that acknowledges a large upload finds little left to write (on many disks, flushing costs
    // time in proportion to the data written since the last flush, however early the write-back
    // started). Throws HvnError once a write has failed (for instance on a full disk), or after
    // the content was completed (finishHash, sync, moveTo, release).
    void append(const char *data, std::size_t len);
    // Free space at the end of the buffer append() fills: bytes read into it and then passed to
    // append() (from its start, in order) are taken without a copy. Never empty.
    std::pair<char *, std::size_t> appendSpace();
    // True when more bytes are waiting for the worker threads than this file keeps in memory:
    // the caller should stop reading its source until they catch up. Then, and only then,
    // resume is kept and called once, from the event loop of this file's thread, when there is
    // room again (not after this file is gone). Returns false, keeping nothing, when there is
    // room.
    bool waitForRoom(std::function<void()> resume);
    // From now on the content is hashed (SHA-256) on a worker thread while it is written, from
    // the bytes in memory: the thread that appends only copies them. Call once, before the
    // first append.
    void startHashing();

    // What finishHash found: the digest in lower-case hex, or, when a write failed, why.
    struct Hashed {
        std::string hex;
        std::string error;
        bool noSpace = false;  // the write failed because the file system is full
    };
    // Ends the content and returns at once. Once all of it is hashed and written (the file then
    // holds it; sync() makes it durable), done is called from the event loop of this file's
    // thread: never from inside this call, never once this file is gone. Throws HvnError when
    // the content is not being hashed.
    void finishHash(std::function<void(Hashed)> done);
    // The same for a coroutine: yields the digest, throws HvnError when a write failed. The file
    // must stay alive until the task is over.
    QCoro::Task<std::string> finishHash();

    // Ends the content, waits until all of it is written, and flushes it to disk. Reports a
    // failed write or flush, including one of a background flush. Slow for large files: may be
    // called on a worker thread, but not while another thread appends.
    void sync();
    // What sync() does, without blocking the event loop: the flush runs on a disk thread while
    // the loop serves other requests; throws sync()'s HvnError. The file must stay alive until
    // the task is over, and no finishHash may be waiting meanwhile.
    QCoro::Task<void> syncOffLoop();
    // Flushes the content to disk (cheap when sync() already ran), then renames the file onto
    // target, which must be on the same file system. From then on the file is no longer ours.
    // Throws HvnError on failure; the file stays ours then and is removed as usual.
    void moveTo(const QString &target);
    // Ends the content, waits until it is written, and gives up ownership: the caller removes
    // the file. Call sync() first to learn of a failed write. Returns its path.
    QString release();

private:
    SpoolFile(QString path, QByteArray nativePath, UniqueFd fd, const spool::Resources &resources);
    void _submitFill();
    void _endInput();
    std::string _writeErrorText(int err) const;
    // HvnError with the text, StorageFullError when err means the file system is full.
    [[noreturn]] static void _fail(const std::string &text, int err);

    QString _path;
    QByteArray _nativePath;
    UniqueFd _fd;
    std::int64_t _size = 0;
    bool _ended = false;  // no more bytes will come
    std::unique_ptr<char[]> _fill;  // the piece being filled by append, not yet handed over
    std::size_t _fillSize = 0;
    std::shared_ptr<spool::PiecePool> _pieces;
    Executor &_executor;
    std::shared_ptr<spool::SpoolStream> _stream;
    bool _owned = true;
    bool _hashOnly = false;
};

}  // namespace nookbox::http
