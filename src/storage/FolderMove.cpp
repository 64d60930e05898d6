/*
 * Carries a node's entries from one folder to another and cleans up either side afterwards.
 * copyNodeFolder marks the target, then a Mover counts the entries and walks them again to link or
 * copy them, so progress has its totals from the start. The mark steers the rest: canReceive
 * accepts a filled folder only with it, and discardIncomplete does nothing without it.
 * removeMovedEntries must wait until the caller has switched to the new folder, because it deletes
 * the source. Failures while copying throw through fail, while entries that cannot be deleted in a
 * clean-up are logged and passed over.
 */
#include "storage/FolderMove.h"

#include "models/Errors.h"
#include "models/Log.h"
#include "platform/FileIo.h"
#include "storage/NodeFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nookbox::folder_move {

namespace fs = std::filesystem;

namespace {

// What a node makes anew, so a move leaves it behind: the lock, the spool, the space reserve.
bool staysBehind(const NodeFolder &folder, const QString &path)
{
    return path == folder.lockFile() || path == folder.spool() || path == folder.spaceReserve()
           || path == folder.moveIncompleteMark();
}

// The top-level entries of from that move, as paths.
std::vector<fs::path> movedEntries(const QString &from)
{
    const NodeFolder folder(from);
    std::vector<fs::path> out;
    NodeFolder::forEachEntry([&](const QString &name, NodeFolder::Kind) {
        const QString path = QDir(from).filePath(name);
        std::error_code ec;
        // Looks at the entry itself, not through a symbolic link, so a dangling link still gets
        // listed and put can report it.
        if (!staysBehind(folder, path) && fs::symlink_status(path.toStdString(), ec).type() != fs::file_type::not_found)
            out.emplace_back(path.toStdString());
    });
    return out;
}

[[noreturn]] void fail(int err, const std::string &what, const fs::path &path)
{
    throwFileError(err, "cannot move the data: " + what + " " + path.string() + ": " + fileio::errnoText(err));
}

// State of one move. setLinked comes before the first put, which picks linking or copying by it,
// and count runs over every entry before any put so that the totals are final.
class Mover {
public:
    Mover(const fs::path &from, const fs::path &to, const std::function<void(const MoveFigures &)> &progress)
        : _from(from)
        , _to(to)
        , _progress(progress)
    {
    }

    // Counts the same two kinds that put moves, without following symbolic links, so a source that
    // stays unchanged ends with filesDone equal to filesTotal.
    void count(const fs::path &entry)
    {
        std::error_code ec;
        const auto status = fs::symlink_status(entry, ec);
        if (status.type() == fs::file_type::regular) {
            _figures.filesTotal++;
            _figures.bytesTotal += std::int64_t(fs::file_size(entry, ec));
        } else if (status.type() == fs::file_type::directory) {
            for (fs::directory_iterator it(entry, ec), end; !ec && it != end; it.increment(ec))
                count(it->path());
            if (ec)
                fail(ec.value(), "cannot read the folder", entry);
        }
    }

    void setLinked(bool linked) { _figures.linked = linked; }

    // Copies or links entry (below _from) to the same place below _to; folders are flushed once
    // everything in them is.
    void put(const fs::path &entry)
    {
        // With _from /a and _to /b, the entry /a/x/y goes to /b/x/y.
        const fs::path target = _to / entry.lexically_relative(_from);
        struct stat st {};
        if (::lstat(entry.c_str(), &st) != 0)
            fail(errno, "cannot read", entry);
        if (S_ISDIR(st.st_mode)) {
            // A folder left by an interrupted move is filled again rather than refused.
            if (::mkdir(target.c_str(), 0700) != 0 && errno != EEXIST)
                fail(errno, "cannot make the folder", target);
            std::error_code ec;
            // Listing the children first closes the folder before the recursion, so deep trees do
            // not hold one open descriptor per level.
            std::vector<fs::path> children;
            for (fs::directory_iterator it(entry, ec), end; !ec && it != end; it.increment(ec))
                children.push_back(it->path());
            if (ec)
                fail(ec.value(), "cannot read the folder", entry);
            for (const fs::path &child : children)
                put(child);
            // Needed after the children: flushing a file's data does not by itself make its name
            // in the folder durable.
            if (const int err = fileio::syncDirectory(target.c_str()))
                fail(err, "cannot flush the folder", target);
        } else if (S_ISREG(st.st_mode)) {
            if (_figures.linked)
                _link(entry, target);
            else
                _copy(entry, target, st);
            _figures.filesDone++;
            _figures.bytesDone += std::int64_t(st.st_size);
            _tell(false);
        } else {
            // The node makes files and folders only.
            qCWarning(logStorage, "not moved (neither a file nor a folder): %s", entry.c_str());
        }
    }

    void finish() { _tell(true); }

private:
    void _link(const fs::path &entry, const fs::path &target)
    {
        if (::link(entry.c_str(), target.c_str()) == 0)
            return;
        if (errno != EEXIST)
            fail(errno, "cannot link", target);
        // Left by a move that was cut short.
        if (::unlink(target.c_str()) != 0 || ::link(entry.c_str(), target.c_str()) != 0)
            fail(errno, "cannot link", target);
    }

    void _copy(const fs::path &entry, const fs::path &target, const struct stat &st)
    {
        UniqueFd in(::open(entry.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in.valid())
            fail(errno, "cannot open", entry);
        // O_TRUNC makes a half-written file of an earlier attempt start from nothing.
        UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777));
        if (!out.valid())
            fail(errno, "cannot create", target);
        std::vector<char> buffer(std::size_t(1) << 20);
        std::int64_t copied = 0;
        for (;;) {
            const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                fail(errno, "cannot read", entry);
            if (n == 0)
                break;
            if (!fileio::writeAll(out.get(), buffer.data(), std::size_t(n)))
                fail(errno, "cannot write", target);
            copied += n;
            _figures.bytesDone += n;
            _tell(false);
        }
        // Example: a 3 MiB file adds 1 MiB per full read while it is copied; those 3 MiB are taken
        // off here and put adds the size from lstat once, as it does for a link.
        _figures.bytesDone -= copied;  // counted again, whole, by put()
        if (const int err = fileio::syncFd(out.get(), fileio::Sync::data))
            fail(err, "cannot flush", target);
    }

    // Reports at most every 100 ms, except that last forces a report, so the final figures are not
    // swallowed.
    void _tell(bool last)
    {
        const auto now = std::chrono::steady_clock::now();
        if (!last && now - _told < std::chrono::milliseconds(100))
            return;
        _told = now;
        if (_progress)
            _progress(_figures);
    }

    fs::path _from;
    fs::path _to;
    const std::function<void(const MoveFigures &)> &_progress;
    MoveFigures _figures;
    std::chrono::steady_clock::time_point _told{};
};

void removeAll(const fs::path &path)
{
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec)
        qCWarning(logStorage, "cannot remove %s: %s", path.c_str(), ec.message().c_str());
}

bool isEmptyFolder(const QString &path)
{
    // Hidden and System are needed to see dot files and special entries; without them a folder
    // holding only such entries would count as empty.
    return QDir(path).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

}  // namespace

bool canReceive(const QString &to)
{
    const QFileInfo info(to);
    if (!info.exists())
        return true;
    if (!info.isDir())
        return false;
    const QStringList names = QDir(to).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    if (names.isEmpty())
        return true;
    // Without the mark, the content may be a finished node's own data, which a move would
    // overwrite.
    if (!QFileInfo::exists(NodeFolder(to).moveIncompleteMark()))
        return false;
    for (const QString &name : names)
        if (!NodeFolder::isNodeEntry(name))
            return false;
    return true;
}

void copyNodeFolder(const QString &from, const QString &to, const std::function<void(const MoveFigures &)> &progress)
{
    if (const int err = fileio::makeFoldersDurably(to.toStdString(), 0700))
        fail(err, "cannot make the folder", to.toStdString());
    // The mark before anything else, durable: whatever is in the folder from now on is a move
    // under way until it goes.
    const std::string mark = NodeFolder(to).moveIncompleteMark().toStdString();
    {
        UniqueFd fd(::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        if (!fd.valid())
            fail(errno, "cannot make the mark", mark);
        if (const int err = fileio::syncFd(fd.get()))
            fail(err, "cannot flush", mark);
    }
    // syncFd covers the file, this covers its name; without both, a power cut could leave moved
    // entries with no mark.
    if (const int err = fileio::syncDirectory(to.toUtf8().constData()))
        fail(err, "cannot flush the folder", to.toStdString());

    struct stat source {}, target {};
    if (::stat(from.toUtf8().constData(), &source) != 0)
        fail(errno, "cannot read", from.toStdString());
    if (::stat(to.toUtf8().constData(), &target) != 0)
        fail(errno, "cannot read", to.toStdString());

    Mover mover(from.toStdString(), to.toStdString(), progress);
    // Hard links cannot cross file systems, so the device numbers decide.
    mover.setLinked(source.st_dev == target.st_dev);
    const std::vector<fs::path> entries = movedEntries(from);
    for (const fs::path &entry : entries)
        mover.count(entry);
    for (const fs::path &entry : entries)
        mover.put(entry);
    // The top-level names must be on disk before the mark goes, or a power cut could leave a
    // folder that lacks entries yet looks complete.
    if (const int err = fileio::syncDirectory(to.toUtf8().constData()))
        fail(err, "cannot flush the folder", to.toStdString());

    if (::unlink(mark.c_str()) != 0)
        fail(errno, "cannot remove the mark", mark);
    // The removal is made durable before returning, since the caller may switch to this folder
    // next.
    if (const int err = fileio::syncDirectory(to.toUtf8().constData()))
        fail(err, "cannot flush the folder", to.toStdString());
    mover.finish();
}

void removeMovedEntries(const QString &from)
{
    // No staysBehind test here: entries that were not copied are removed too. Where hard links
    // were made, the data lives on under the new name.
    NodeFolder::forEachEntry([&](const QString &name, NodeFolder::Kind) {
        removeAll(fs::path(from.toStdString()) / name.toStdString());
    });
    if (isEmptyFolder(from))
        QDir().rmdir(from);
    else
        qCWarning(logStorage, "the old folder %s keeps what the node did not make in it", qUtf8Printable(from));
    fileio::syncDirectory(QFileInfo(from).absolutePath().toUtf8().constData());
}

void discardIncomplete(const QString &to)
{
    const QString mark = NodeFolder(to).moveIncompleteMark();
    if (!QFileInfo::exists(mark))
        return;
    NodeFolder::forEachEntry([&](const QString &name, NodeFolder::Kind) {
        const fs::path path = fs::path(to.toStdString()) / name.toStdString();
        if (path.string() != mark.toStdString())
            removeAll(path);
    });
    // Flushed while the mark still exists: after a cut in between, the mark is there for another
    // call to finish the job.
    fileio::syncDirectory(to.toUtf8().constData());
    QFile::remove(mark);
    if (isEmptyFolder(to))
        QDir().rmdir(to);
}

}  // namespace nookbox::folder_move
