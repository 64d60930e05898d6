#pragma once
// One HTTP request as the server hands it to a handler: the head exactly as received and the
// body, which is either held in memory or spooled to a temporary file, with its SHA-256.

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nookbox::http {

// The path and query of a request target as they appear in it (nothing decoded). An
// absolute-form target ("http://host/p?q") gives its path part; the query excludes the "?".
struct TargetParts {
    std::string_view path;
    std::string_view query;
};
TargetParts splitTarget(std::string_view target);

// Percent-decodes text; an escape that is not "%" followed by two hex digits stays as it is.
// formEncoding: "+" also stands for a space (query strings).
std::string percentDecode(std::string_view text, bool formEncoding = false);

// ASCII case-insensitive comparison (header names, tokens).
bool iequals(std::string_view a, std::string_view b);

// A temporary file that holds an uploaded body. It lives in the server's spool folder, is created
// exclusively with mode 0600 under a unique name, and is removed when this object is destroyed
// unless a handler moved it into place (moveTo) or took it over (release).
class SpoolFile {
public:
    // Throws HvnError when the file cannot be created.
    static std::unique_ptr<SpoolFile> create(const QString &folder);
    ~SpoolFile();
    SpoolFile(const SpoolFile &) = delete;
    SpoolFile &operator=(const SpoolFile &) = delete;

    const QString &path() const { return _path; }
    std::int64_t size() const { return _size; }
    // Open for reading and writing until the file is moved or released; -1 afterwards.
    int fd() const { return _fd; }

    // Throws HvnError on a write error (for instance a full disk). Every few MiB a flush of what
    // arrived so far starts in the background, so the flush that acknowledges a large upload
    // finds little left to write (on many disks, flushing costs time in proportion to the data
    // written since the last flush, however early the write-back started).
    void append(const char *data, std::size_t len);
    // Flushes the content to disk, and reports a failure of any background flush too. Slow for
    // large files: may be called on a worker thread.
    void sync();
    // From now on the content is hashed (SHA-256, from the first byte) on a worker thread while
    // it is written, reading it back from the page cache just behind the writer: the thread that
    // receives the body only copies it. Call at most once.
    void startHashing();
    // Waits for the hashing to reach the end of what was written and returns the digest in
    // lower-case hex. Throws HvnError when the file could not be read back.
    std::string finishHash();
    // Starts a flush of what was written so far on a worker thread, unless one is running
    // already; append() calls it every few MiB. sync() reports its failure.
    void flushInBackground();
    // sync() on a worker thread, so the event loop serves other requests meanwhile; throws its
    // HvnError here. The file must stay alive until the task is over.
    QCoro::Task<void> syncOffLoop();
    // Flushes the content to disk (cheap when sync() already ran), then renames the file onto
    // target, which must be on the same file system. From then on the file is no longer ours.
    // Throws HvnError on failure; the file stays ours then and is removed as usual.
    void moveTo(const QString &target);
    // Gives up ownership without touching the file: the caller removes it. Returns its path.
    QString release();

private:
    SpoolFile(QString path, QByteArray nativePath, int fd);
    void _closeFd();

    struct BackgroundFlush;
    struct Hasher;

    QString _path;
    QByteArray _nativePath;
    int _fd = -1;
    std::int64_t _size = 0;
    std::int64_t _writeBackFrom = 0;  // start of the bytes whose write-back was not yet started
    std::int64_t _flushedFrom = 0;    // end of the bytes the latest background flush covers
    std::shared_ptr<BackgroundFlush> _flush;
    std::unique_ptr<Hasher> _hasher;
    bool _owned = true;
};

class HttpRequest {
public:
    HttpRequest() = default;
    HttpRequest(const HttpRequest &) = delete;
    HttpRequest &operator=(const HttpRequest &) = delete;

    // ---- head (complete when the head policy runs) ----
    std::string_view method() const { return _method; }
    std::string_view target() const { return _target; }
    std::string_view path() const { return std::string_view(_target).substr(_pathOffset, _pathLength); }
    std::string_view query() const { return std::string_view(_target).substr(_queryOffset, _queryLength); }
    int httpMajor() const { return _major; }
    int httpMinor() const { return _minor; }
    bool isHead() const { return _isHead; }
    // First header of that name (ASCII case-insensitive), surrounding blanks removed.
    std::optional<std::string_view> header(std::string_view name) const;
    std::size_t headerCount() const { return _headers.size(); }
    std::string_view headerName(std::size_t i) const;
    std::string_view headerValue(std::size_t i) const;
    // The declared Content-Length, absent without one (for instance a chunked body).
    std::optional<std::uint64_t> contentLength() const
    {
        return _hasContentLength ? std::optional<std::uint64_t>(_contentLength) : std::nullopt;
    }
    bool chunked() const { return _chunked; }

    // Free for the head policy to note what it decided, so the handler need not decide again.
    int tag = 0;

    // ---- body (complete when the request reaches a handler) ----
    // False when the head policy had the body discarded: then length is 0 and the hash empty.
    bool bodyRead() const { return _bodyRead; }
    std::int64_t bodyLength() const { return _bodyLength; }
    // SHA-256 of the body in lower-case hex, computed while the bytes arrived.
    const std::string &bodySha256() const { return _bodySha256; }
    // The bytes of a body that stayed in memory (at most the server's memory limit).
    const QByteArray &body() const { return _body; }
    // The spooled body, or null when the body is in memory (or was taken).
    SpoolFile *bodyFile() const { return _bodyFile.get(); }
    // Takes the spooled body over, for instance to move it into place by rename.
    std::unique_ptr<SpoolFile> takeBodyFile() { return std::move(_bodyFile); }

private:
    friend class HttpConnection;
    friend class Exchange;
    struct HeaderRef {
        std::uint32_t nameOffset = 0;
        std::uint32_t nameLength = 0;
        std::uint32_t valueOffset = 0;
        std::uint32_t valueLength = 0;
    };
    // Clears everything but keeps the buffers' capacity, so a reused request allocates nothing.
    void _reset();

    const char *_method = "";
    std::string _target;
    std::size_t _pathOffset = 0;
    std::size_t _pathLength = 0;
    std::size_t _queryOffset = 0;
    std::size_t _queryLength = 0;
    int _major = 1;
    int _minor = 1;
    bool _isHead = false;
    bool _chunked = false;
    bool _hasContentLength = false;
    std::uint64_t _contentLength = 0;
    std::string _headerText;  // names and values back to back
    std::vector<HeaderRef> _headers;

    bool _bodyRead = false;
    std::int64_t _bodyLength = 0;
    std::string _bodySha256;
    QByteArray _body;
    std::unique_ptr<SpoolFile> _bodyFile;
};

}  // namespace nookbox::http
