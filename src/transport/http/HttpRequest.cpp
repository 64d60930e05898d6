#include "transport/http/HttpRequest.h"

#include "crypto/Crypto.h"
#include "models/Models.h"

#include <QDir>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nookbox::http {

namespace {

char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string errnoText(int err)
{
    return std::strerror(err);
}

}  // namespace

TargetParts splitTarget(std::string_view target)
{
    std::string_view rest = target;
    if (!rest.empty() && rest.front() != '/') {
        // Absolute form: skip "scheme://authority".
        const auto scheme = rest.find("://");
        if (scheme != std::string_view::npos) {
            const auto slash = rest.find_first_of("/?#", scheme + 3);
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        }
    }
    const auto fragment = rest.find('#');
    if (fragment != std::string_view::npos)
        rest = rest.substr(0, fragment);
    const auto q = rest.find('?');
    if (q == std::string_view::npos)
        return {rest, {}};
    return {rest.substr(0, q), rest.substr(q + 1)};
}

std::string percentDecode(std::string_view text, bool formEncoding)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += char(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += (formEncoding && c == '+') ? ' ' : c;
    }
    return out;
}

bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// ---- SpoolFile ----

std::unique_ptr<SpoolFile> SpoolFile::create(const QString &folder)
{
    if (folder.isEmpty())
        throw HvnError("no folder is set for spooling request bodies");
    // A random name cannot be guessed or collide with a leftover; O_EXCL makes sure of the latter.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const QString path = QDir(folder).filePath(
            QStringLiteral("upload-") + QString::fromStdString(crypto::toHex(crypto::randomBytes(12))) + ".part");
        QByteArray native = QFile::encodeName(path);
        const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0)
            return std::unique_ptr<SpoolFile>(new SpoolFile(path, std::move(native), fd));
        if (errno != EEXIST)
            throw HvnError("cannot create upload spool file in " + folder.toStdString() + ": " + errnoText(errno));
    }
    throw HvnError("cannot create upload spool file in " + folder.toStdString() + ": no free name");
}

SpoolFile::SpoolFile(QString path, QByteArray nativePath, int fd)
    : _path(std::move(path))
    , _nativePath(std::move(nativePath))
    , _fd(fd)
{
}

SpoolFile::~SpoolFile()
{
    _closeFd();
    if (_owned)
        ::unlink(_nativePath.constData());
}

void SpoolFile::_closeFd()
{
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
}

void SpoolFile::append(const char *data, std::size_t len)
{
    if (_fd < 0)
        throw HvnError("upload spool file is no longer open");
    while (len > 0) {
        const ssize_t n = ::write(_fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw HvnError("cannot write upload spool file " + _path.toStdString() + ": " + errnoText(errno));
        }
        data += n;
        len -= std::size_t(n);
        _size += n;
    }
    // Start write-back of every few MiB as they arrive (without waiting for it), so that the
    // flush that acknowledges a large upload finds little left to write.
    constexpr std::int64_t kWriteBackStep = 4 << 20;
    if (_size - _writeBackFrom >= kWriteBackStep) {
        ::sync_file_range(_fd, _writeBackFrom, _size - _writeBackFrom, SYNC_FILE_RANGE_WRITE);
        _writeBackFrom = _size;
    }
}

void SpoolFile::sync()
{
    if (_fd >= 0 && ::fsync(_fd) != 0)
        throw HvnError("cannot flush upload spool file " + _path.toStdString() + ": " + errnoText(errno));
}

void SpoolFile::moveTo(const QString &target)
{
    if (!_owned)
        throw HvnError("upload spool file was already moved or released");
    sync();
    const QByteArray nativeTarget = QFile::encodeName(target);
    if (::rename(_nativePath.constData(), nativeTarget.constData()) != 0)
        throw HvnError("cannot move upload to " + target.toStdString() + ": " + errnoText(errno));
    _owned = false;
    _closeFd();
}

QString SpoolFile::release()
{
    _owned = false;
    _closeFd();
    return _path;
}

// ---- HttpRequest ----

std::optional<std::string_view> HttpRequest::header(std::string_view name) const
{
    for (const HeaderRef &h : _headers) {
        if (h.nameLength == name.size()
            && iequals(std::string_view(_headerText).substr(h.nameOffset, h.nameLength), name))
            return std::string_view(_headerText).substr(h.valueOffset, h.valueLength);
    }
    return std::nullopt;
}

std::string_view HttpRequest::headerName(std::size_t i) const
{
    const HeaderRef &h = _headers.at(i);
    return std::string_view(_headerText).substr(h.nameOffset, h.nameLength);
}

std::string_view HttpRequest::headerValue(std::size_t i) const
{
    const HeaderRef &h = _headers.at(i);
    return std::string_view(_headerText).substr(h.valueOffset, h.valueLength);
}

void HttpRequest::_reset()
{
    _method = "";
    _target.clear();
    _pathOffset = _pathLength = _queryOffset = _queryLength = 0;
    _major = _minor = 1;
    _isHead = _chunked = _hasContentLength = false;
    _contentLength = 0;
    _headerText.clear();
    _headers.clear();
    tag = 0;
    _bodyRead = false;
    _bodyLength = 0;
    _bodySha256.clear();
    _body.resize(0);
    _bodyFile.reset();
}

}  // namespace nookbox::http
