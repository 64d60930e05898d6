// powercut_fs: a FUSE file system for the tests that loses, on request, what a power cut loses.
//
//   powercut_fs [--keep SEED PERCENT] [--no-size] [-d] [-o OPTIONS] BACKING MOUNTPOINT
//
// It mounts a view of the folder BACKING at MOUNTPOINT (in the foreground, one thread) and prints
// "ready" on stdout once the mount is there. Everything a program does through MOUNTPOINT reaches
// BACKING, except what has not been synced yet:
//
// - File data. What is written to a file since its last fsync or fdatasync (through any of its
//   descriptors, a read-only one too: the state is kept per inode) and size changes (truncate,
//   O_TRUNC, writes past the end, fallocate) stay in this process's memory, in 4 KiB pages of the
//   inode plus the pending size; reads and stat see them. fsync/fdatasync writes them to the
//   backing file and syncs it. O_SYNC/O_DSYNC descriptors sync after each write. Writes that
//   would need more room than BACKING has free fail with ENOSPC. chmod, chown and utimens go to
//   the backing file at once (with the pending data, a set mtime is kept until the sync).
// - Directory changes. create, mknod, mkdir, symlink, link, unlink, rmdir and rename change
//   BACKING at once but are journaled with what undoes them: an unlinked or replaced object is
//   moved into BACKING/.powercut-graveyard (never shown, its name refused) instead of being
//   destroyed. A change is durable once the folder it changes is fsynced (fsync on a descriptor
//   of the folder); a rename once its destination folder is (the source folder's fsync alone does
//   not make it durable), a RENAME_EXCHANGE once either folder is. A removed object leaves the
//   graveyard for good when its removal becomes durable.
//   Making a change durable also makes durable every earlier change it depends on, so that what
//   stays undoable can still be undone in reverse order: an earlier change that touched one of
//   the same objects (inodes), or the same name in the same folder, or (for the removal of a
//   folder) a name in that folder. Nothing else is pulled in: a folder made by mkdir and never
//   made durable in its parent disappears at the cut with everything in it, durable or not, as
//   its entry in the parent never reached the disk. (The journal names folders by inode, so a
//   rename of a folder does not disturb the undoing of changes inside it.)
//
// SIGUSR1 is the power cut: every unsynced byte and every directory change not yet durable is
// dropped (the journal undone newest first, the pages discarded), the mount goes (lazily: the
// kernel's page cache of it goes with it) and the process exits with status 0. Mounting BACKING
// again then shows what a disk would after the cut. With --keep SEED PERCENT, a random subset of
// the unsynced pages (each kept with PERCENT % chance, drawn from SEED, files in the order they
// were first looked up, pages by offset) is written to the backing files at their offsets before
// the rest is dropped: torn writes (pending truncations are dropped all the same).
// SIGTERM, SIGINT, SIGHUP or an unmount (umount, fusermount3 -u) stop cleanly instead: all data is
// written and synced, all changes are kept, the graveyard is emptied; status 0 (1 when writing
// failed). Dirty pages of a shared writable mmap reach this process on an unmount, not on a signal.
//
// --no-size makes statfs answer zero blocks, zero free and zero available (a size nobody knows);
// otherwise it answers from BACKING. -d is FUSE's debug output, -o passes FUSE mount options.
// Attribute, entry and negative lookups are never cached by the kernel (timeouts 0), the kernel
// cache of a file's data is dropped at each open, data is not direct I/O (mmap and sendfile work),
// POSIX and BSD locks are the kernel's own (local). xattrs, O_TMPFILE and fallocate modes other
// than plain allocation and FALLOC_FL_KEEP_SIZE are not supported. MOUNTPOINT must not lie inside
// BACKING. A graveyard left by a previous run that did not end (a crash) is emptied at the start.
// The space of unlinked files comes back only when their removal is durable. It holds an O_PATH
// descriptor for each inode the kernel knows or the journal names (many changes left without a
// folder sync take as many descriptors: the soft limit is raised to the hard one).
#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr off_t kPage = 4096;
constexpr const char *kGraveyard = ".powercut-graveyard";

void warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void warn(const char *fmt, ...)
{
    std::fprintf(stderr, "powercut_fs: ");
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

std::string procPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

off_t roundUp(off_t n)
{
    return (n + kPage - 1) / kPage * kPage;
}

timespec now()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

struct Page {
    bool grows = false;  // lies past the backing file's end when made: takes new room there
    char data[kPage];
};

// A backing object the kernel knows or the journal names, by its inode.
struct Node {
    fuse_ino_t id = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t type = 0;        // S_IFMT bits
    int fd = -1;            // O_PATH descriptor of the backing object
    uint64_t nlookup = 0;   // the kernel's references
    int opens = 0;          // open file and folder handles
    int refs = 0;           // journal entries naming it
    nlink_t graveLinks = 0; // its names in the graveyard
    // A regular file's unsynced state, there while `held`.
    bool held = false;
    off_t size = 0;         // the size the mount shows
    off_t floor = 0;        // backing bytes below this offset are still the file's content
    off_t backingSize = 0;  // the backing file's size
    std::map<off_t, std::unique_ptr<Page>> pages;  // by page index
    std::size_t growPages = 0;
    bool mtimeSet = false;
    timespec mtime{};
};

struct FileHandle {
    Node *node;
    int fd;
    bool sync;   // O_SYNC: fsync after each write
    bool dsync;  // O_DSYNC (or O_SYNC): fdatasync after each write
};

struct DirHandle {
    Node *node;
    DIR *dir;
    off_t offset;
    dirent *pending;  // read but not yet returned (did not fit)
};

// A directory change that is not durable yet.
enum class Kind { Create, Remove, Rename, Exchange };
struct Entry {
    Kind kind;
    Node *dir = nullptr;  // created at, removed from, moved from
    std::string name;
    Node *dir2 = nullptr;  // moved to
    std::string name2;
    Node *obj = nullptr;   // created, removed or moved
    Node *obj2 = nullptr;  // replaced by the move, or exchanged with obj
    std::string grave;     // the graveyard name of obj (Remove) or of obj2 (Rename)
};

struct Fs {
    int rootFd = -1;   // O_PATH
    int graveFd = -1;  // O_RDONLY
    bool noSize = false;
    bool keep = false;
    uint64_t seed = 0;
    int percent = 0;
    std::map<fuse_ino_t, std::unique_ptr<Node>> nodes;
    std::map<std::pair<dev_t, ino_t>, Node *> byInode;
    fuse_ino_t nextId = FUSE_ROOT_ID + 1;
    std::map<uint64_t, FileHandle> files;
    std::map<uint64_t, DirHandle> dirs;
    uint64_t nextHandle = 1;
    std::vector<Entry> journal;
    uint64_t nextGrave = 0;
    std::size_t growPages = 0;  // of all files
};

Fs fs;

// ---- nodes

Node *nodeOf(fuse_ino_t id)
{
    const auto it = fs.nodes.find(id);
    return it == fs.nodes.end() ? nullptr : it->second.get();
}

// The node of the backing object open as `fd` (O_PATH), which it takes over: the existing node of
// that inode when there is one (and `fd` is closed).
Node *adopt(int fd, const struct stat &st)
{
    const auto it = fs.byInode.find({st.st_dev, st.st_ino});
    if (it != fs.byInode.end()) {
        close(fd);
        return it->second;
    }
    std::unique_ptr<Node> n;
    try {
        n = std::make_unique<Node>();
        n->id = fs.nextId++;
        n->dev = st.st_dev;
        n->ino = st.st_ino;
        n->type = st.st_mode & S_IFMT;
        n->fd = fd;
        Node *raw = n.get();
        fs.byInode[{st.st_dev, st.st_ino}] = raw;
        fs.nodes[raw->id] = std::move(n);
        return raw;
    } catch (...) {
        fs.byInode.erase({st.st_dev, st.st_ino});
        close(fd);
        throw;
    }
}

// The node of NAME in the folder DIR: 0, or -errno.
int nodeAt(Node *dir, const char *name, Node **out)
{
    const int fd = openat(dir->fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int e = errno;
        close(fd);
        return -e;
    }
    *out = adopt(fd, st);
    return 0;
}

void dropPages(Node *n)
{
    n->pages.clear();
    fs.growPages -= n->growPages;
    n->growPages = 0;
}

// Forgets a node nothing needs any more.
void release(Node *n)
{
    if (n->id == FUSE_ROOT_ID || n->nlookup || n->opens || n->refs || n->held)
        return;
    close(n->fd);
    fs.byInode.erase({n->dev, n->ino});
    fs.nodes.erase(n->id);
}

// The unsynced data of a file that no name and no descriptor reaches any more is dropped: no one
// can see it again.
void dropIfGone(Node *n)
{
    struct stat st {};
    if (n->held && n->opens == 0 && fstat(n->fd, &st) == 0 && st.st_nlink == 0) {
        dropPages(n);
        n->held = false;
    }
}

int reopen(Node *n, int flags)
{
    return open(procPath(n->fd).c_str(), flags | O_CLOEXEC);
}

bool hidden(Node *dir, const char *name)
{
    return dir->id == FUSE_ROOT_ID && std::strcmp(name, kGraveyard) == 0;
}

int statNode(Node *n, struct stat *st)
{
    if (fstatat(n->fd, "", st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
        return -errno;
    st->st_nlink -= std::min(st->st_nlink, n->graveLinks + (n->id == FUSE_ROOT_ID));  // the graveyard's ".."
    if (n->held) {
        st->st_size = n->size;
        st->st_blocks += blkcnt_t(n->growPages) * (kPage / 512);
        if (n->mtimeSet)
            st->st_mtim = st->st_ctim = n->mtime;
    }
    return 0;
}

// ---- file data

// Backing bytes [off, off + len) of n, through `fd` when it can read (else a descriptor of its
// own); zeros past the backing end. 0, or -errno.
int readBacking(Node *n, int fd, char *buf, off_t off, std::size_t len)
{
    int own = -1;
    int result = 0;
    while (len > 0) {
        const ssize_t r = pread(fd, buf, len, off);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EBADF && own < 0) {
                own = reopen(n, O_RDONLY);
                if (own < 0) {
                    result = -errno;
                    break;
                }
                fd = own;
                continue;
            }
            result = -errno;
            break;
        }
        if (r == 0) {
            std::memset(buf, 0, len);
            break;
        }
        buf += r;
        off += r;
        len -= std::size_t(r);
    }
    if (own >= 0)
        close(own);
    return result;
}

int pwriteAll(int fd, const char *buf, std::size_t len, off_t off)
{
    while (len > 0) {
        const ssize_t r = pwrite(fd, buf, len, off);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        buf += r;
        off += r;
        len -= std::size_t(r);
    }
    return 0;
}

// Starts keeping n's unsynced state, from the backing file as it is. 0, or -errno.
int hold(Node *n)
{
    if (n->held)
        return 0;
    struct stat st {};
    if (fstat(n->fd, &st) != 0)
        return -errno;
    n->held = true;
    n->size = n->floor = n->backingSize = st.st_size;
    n->mtimeSet = false;
    return 0;
}

void touch(Node *n)
{
    n->mtimeSet = true;
    n->mtime = now();
}

// The unsynced page `idx` of a held node, made from the file's content when it has none yet (not
// read when the caller overwrites all of it). 0, or -errno.
int pageOf(Node *n, int fd, off_t idx, bool whole, Page **out)
{
    if (const auto it = n->pages.find(idx); it != n->pages.end()) {
        *out = it->second.get();
        return 0;
    }
    auto p = std::make_unique<Page>();
    const off_t start = idx * kPage;
    if (!whole && start < n->floor) {
        if (const int r = readBacking(n, fd, p->data, start, std::size_t(std::min(kPage, n->floor - start))))
            return r;
    }
    p->grows = start >= roundUp(n->backingSize);
    *out = p.get();
    n->pages[idx] = std::move(p);
    if ((*out)->grows) {
        ++n->growPages;
        ++fs.growPages;
    }
    return 0;
}

// Bytes [off, off + len) of a held node, all below its size.
int readHeld(Node *n, int fd, char *buf, off_t off, std::size_t len)
{
    const off_t end = off + off_t(len);
    while (off < end) {
        const off_t idx = off / kPage;
        const auto it = n->pages.lower_bound(idx);
        if (it != n->pages.end() && it->first == idx) {
            const off_t k = std::min(end, (idx + 1) * kPage) - off;
            std::memcpy(buf, it->second->data + (off - idx * kPage), std::size_t(k));
            buf += k;
            off += k;
            continue;
        }
        const off_t runEnd = it == n->pages.end() ? end : std::min(end, it->first * kPage);
        if (off < n->floor) {
            const off_t upto = std::min(runEnd, n->floor);
            if (const int r = readBacking(n, fd, buf, off, std::size_t(upto - off)))
                return r;
            buf += upto - off;
            off = upto;
        }
        if (off < runEnd) {
            std::memset(buf, 0, std::size_t(runEnd - off));
            buf += runEnd - off;
            off = runEnd;
        }
    }
    return 0;
}

int truncateNode(Node *n, off_t size)
{
    if (const int r = hold(n))
        return r;
    if (size < n->size) {
        for (auto it = n->pages.lower_bound((size + kPage - 1) / kPage); it != n->pages.end();) {
            if (it->second->grows) {
                --n->growPages;
                --fs.growPages;
            }
            it = n->pages.erase(it);
        }
        if (size % kPage) {
            if (const auto it = n->pages.find(size / kPage); it != n->pages.end())
                std::memset(it->second->data + size % kPage, 0, std::size_t(kPage - size % kPage));
        }
        n->floor = std::min(n->floor, size);
    }
    n->size = size;
    touch(n);
    return 0;
}

// Writes a held node's state to its backing file and syncs it; the node is clean then. On a
// failure it stays held, still showing the same content. 0, or -errno.
int flushNode(Node *n, bool datasync)
{
    if (!n->held)
        return 0;
    const int w = reopen(n, O_WRONLY);
    if (w < 0)
        return -errno;
    int r = 0;
    if (n->floor < n->backingSize) {
        if (ftruncate(w, n->floor) != 0)
            r = -errno;
        else
            n->backingSize = n->floor;
    }
    for (auto it = n->pages.begin(); r == 0 && it != n->pages.end(); ++it) {
        const off_t start = it->first * kPage;
        const off_t len = std::min(kPage, n->size - start);
        if (len <= 0)
            continue;
        r = pwriteAll(w, it->second->data, std::size_t(len), start);
        if (r == 0)
            n->backingSize = std::max(n->backingSize, start + len);
    }
    if (r == 0 && n->backingSize != n->size) {
        if (ftruncate(w, n->size) != 0)
            r = -errno;
        else
            n->backingSize = n->size;
    }
    if (r == 0 && n->mtimeSet) {
        const timespec ts[2] = {{0, UTIME_OMIT}, n->mtime};
        if (futimens(w, ts) != 0)
            r = -errno;
    }
    if (r == 0 && (datasync ? fdatasync(w) : fsync(w)) != 0)
        r = -errno;
    close(w);
    if (r == 0) {
        dropPages(n);
        n->held = false;
        n->mtimeSet = false;
    }
    return r;
}

// ---- the journal

int removeTree(int dirFd, const char *name)
{
    if (unlinkat(dirFd, name, 0) == 0)
        return 0;
    if (errno != EISDIR && errno != EPERM)
        return -errno;
    const int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    DIR *d = fdopendir(fd);
    if (!d) {
        const int e = errno;
        close(fd);
        return -e;
    }
    std::vector<std::string> names;
    try {
        errno = 0;
        while (const dirent *de = readdir(d)) {
            if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, ".."))
                names.emplace_back(de->d_name);
        }
    } catch (...) {
        closedir(d);
        throw;
    }
    int r = errno ? -errno : 0;
    for (const std::string &child : names) {
        if (const int rc = removeTree(dirfd(d), child.c_str()); rc && !r)
            r = rc;
    }
    closedir(d);
    if (r == 0 && unlinkat(dirFd, name, AT_REMOVEDIR) != 0)
        r = -errno;
    return r;
}

// Whether NAME in DIR is the object n.
bool isAt(Node *dir, const std::string &name, const Node *n)
{
    struct stat st {};
    return fstatat(dir->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == n->dev &&
           st.st_ino == n->ino;
}

std::string newGraveName()
{
    return std::to_string(fs.nextGrave++);
}

// Moves NAME in DIR into the graveyard as GRAVE.
int bury(Node *dir, const char *name, const std::string &grave)
{
    if (renameat2(dir->fd, name, fs.graveFd, grave.c_str(), RENAME_NOREPLACE) != 0)
        return -errno;
    return 0;
}

void record(Kind kind, Node *dir, const char *name, Node *obj, const std::string &grave = {}, Node *dir2 = nullptr,
            const char *name2 = "", Node *obj2 = nullptr)
{
    Entry e;
    e.kind = kind;
    e.dir = dir;
    e.name = name;
    e.dir2 = dir2;
    e.name2 = name2;
    e.obj = obj;
    e.obj2 = obj2;
    e.grave = grave;
    fs.journal.push_back(std::move(e));
    for (Node *n : {dir, dir2, obj, obj2})
        if (n)
            ++n->refs;
}

void forgetEntry(Entry &e)
{
    for (Node *n : {e.dir, e.dir2, e.obj, e.obj2}) {
        if (n) {
            --n->refs;
            release(n);
        }
    }
}

void destroyGrave(Node *n, const std::string &grave)
{
    if (const int r = removeTree(fs.graveFd, grave.c_str()))
        warn("cannot remove %s/%s: %s", kGraveyard, grave.c_str(), std::strerror(-r));
    --n->graveLinks;
    dropIfGone(n);
}

// The change becomes durable.
void commit(Entry &e)
{
    if (e.kind == Kind::Remove)
        destroyGrave(e.obj, e.grave);
    else if (e.kind == Kind::Rename && e.obj2)
        destroyGrave(e.obj2, e.grave);
    forgetEntry(e);
}

// The change is undone, all later ones being undone already (or durable and independent of it).
void undo(Entry &e)
{
    switch (e.kind) {
    case Kind::Create:
        if (!isAt(e.dir, e.name, e.obj))
            warn("cannot undo the creation of %s: it is no longer there", e.name.c_str());
        else if (const int r = removeTree(e.dir->fd, e.name.c_str()))
            warn("cannot undo the creation of %s: %s", e.name.c_str(), std::strerror(-r));
        break;
    case Kind::Remove:
        if (renameat2(fs.graveFd, e.grave.c_str(), e.dir->fd, e.name.c_str(), RENAME_NOREPLACE) != 0)
            warn("cannot bring back %s: %s", e.name.c_str(), std::strerror(errno));
        else
            --e.obj->graveLinks;
        break;
    case Kind::Rename:
        if (!isAt(e.dir2, e.name2, e.obj)) {
            warn("cannot undo the rename of %s to %s: it is no longer there", e.name.c_str(), e.name2.c_str());
            break;
        }
        if (renameat2(e.dir2->fd, e.name2.c_str(), e.dir->fd, e.name.c_str(), RENAME_NOREPLACE) != 0) {
            warn("cannot undo the rename of %s to %s: %s", e.name.c_str(), e.name2.c_str(), std::strerror(errno));
            break;
        }
        if (e.obj2) {
            if (renameat2(fs.graveFd, e.grave.c_str(), e.dir2->fd, e.name2.c_str(), RENAME_NOREPLACE) != 0)
                warn("cannot bring back %s: %s", e.name2.c_str(), std::strerror(errno));
            else
                --e.obj2->graveLinks;
        }
        break;
    case Kind::Exchange:
        if (!isAt(e.dir, e.name, e.obj2) || !isAt(e.dir2, e.name2, e.obj))
            warn("cannot undo the exchange of %s and %s: they moved", e.name.c_str(), e.name2.c_str());
        else if (renameat2(e.dir->fd, e.name.c_str(), e.dir2->fd, e.name2.c_str(), RENAME_EXCHANGE) != 0)
            warn("cannot undo the exchange of %s and %s: %s", e.name.c_str(), e.name2.c_str(), std::strerror(errno));
        break;
    }
    forgetEntry(e);
}

bool durableAt(const Entry &e, const Node *dir)
{
    switch (e.kind) {
    case Kind::Create:
    case Kind::Remove:
        return e.dir == dir;
    case Kind::Rename:
        return e.dir2 == dir;
    case Kind::Exchange:
        return e.dir == dir || e.dir2 == dir;
    }
    return false;
}

// What a group of changes touches: an earlier change touching any of it must go with them.
struct Touched {
    std::set<const Node *> objects;
    std::set<std::pair<const Node *, std::string>> names;
    std::set<const Node *> removedDirs;

    bool hits(const Entry &e) const
    {
        for (const Node *o : {e.obj, e.obj2})
            if (o && objects.count(o))
                return true;
        if (names.count({e.dir, e.name}) || (e.dir2 && names.count({e.dir2, e.name2})))
            return true;
        return removedDirs.count(e.dir) || (e.dir2 && removedDirs.count(e.dir2));
    }
    void add(const Entry &e)
    {
        for (const Node *o : {e.obj, e.obj2})
            if (o)
                objects.insert(o);
        names.insert({e.dir, e.name});
        if (e.dir2)
            names.insert({e.dir2, e.name2});
        if (e.kind == Kind::Remove && e.obj->type == S_IFDIR)
            removedDirs.insert(e.obj);
        if (e.kind == Kind::Rename && e.obj2 && e.obj2->type == S_IFDIR)
            removedDirs.insert(e.obj2);
    }
};

// The folder was fsynced: its changes become durable, with those they depend on.
void commitFolder(const Node *dir)
{
    std::vector<bool> chosen(fs.journal.size());
    Touched touched;
    for (std::size_t i = fs.journal.size(); i-- > 0;) {
        if (durableAt(fs.journal[i], dir) || touched.hits(fs.journal[i])) {
            chosen[i] = true;
            touched.add(fs.journal[i]);
        }
    }
    std::vector<Entry> rest;
    rest.reserve(fs.journal.size());
    for (std::size_t i = 0; i < fs.journal.size(); ++i) {
        if (chosen[i])
            commit(fs.journal[i]);
        else
            rest.push_back(std::move(fs.journal[i]));
    }
    fs.journal = std::move(rest);
}

// ---- requests

template <typename F>
void guarded(fuse_req_t req, F &&f)
{
    try {
        f();
    } catch (const std::bad_alloc &) {
        fuse_reply_err(req, ENOMEM);
    } catch (...) {
        fuse_reply_err(req, EIO);
    }
}

void replyEntry(fuse_req_t req, Node *n)
{
    fuse_entry_param e{};
    if (const int r = statNode(n, &e.attr)) {
        release(n);
        fuse_reply_err(req, -r);
        return;
    }
    e.ino = n->id;
    e.generation = 1;
    e.attr_timeout = 0;
    e.entry_timeout = 0;
    ++n->nlookup;
    if (fuse_reply_entry(req, &e) != 0) {
        --n->nlookup;
        release(n);
    }
}

FileHandle *fileOf(fuse_file_info *fi)
{
    const auto it = fs.files.find(fi->fh);
    return it == fs.files.end() ? nullptr : &it->second;
}

DirHandle *dirOf(fuse_file_info *fi)
{
    const auto it = fs.dirs.find(fi->fh);
    return it == fs.dirs.end() ? nullptr : &it->second;
}

void opInit(void *, fuse_conn_info *conn)
{
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    guarded(req, [&] {
        Node *dir = nodeOf(parent);
        if (!dir)
            return void(fuse_reply_err(req, ESTALE));
        if (hidden(dir, name))
            return void(fuse_reply_err(req, ENOENT));
        Node *n = nullptr;
        if (const int r = nodeAt(dir, name, &n))
            return void(fuse_reply_err(req, -r));
        replyEntry(req, n);
    });
}

void forgetOne(fuse_ino_t id, uint64_t count)
{
    if (Node *n = nodeOf(id)) {
        n->nlookup -= std::min(n->nlookup, count);
        release(n);
    }
}

void opForget(fuse_req_t req, fuse_ino_t id, uint64_t count)
{
    forgetOne(id, count);
    fuse_reply_none(req);
}

void opForgetMulti(fuse_req_t req, size_t count, fuse_forget_data *forgets)
{
    for (size_t i = 0; i < count; ++i)
        forgetOne(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

void opGetattr(fuse_req_t req, fuse_ino_t id, fuse_file_info *)
{
    Node *n = nodeOf(id);
    if (!n)
        return void(fuse_reply_err(req, ESTALE));
    struct stat st {};
    if (const int r = statNode(n, &st))
        return void(fuse_reply_err(req, -r));
    fuse_reply_attr(req, &st, 0);
}

void opSetattr(fuse_req_t req, fuse_ino_t id, struct stat *attr, int valid, fuse_file_info *fi)
{
    guarded(req, [&] {
        Node *n = nodeOf(id);
        if (!n)
            return void(fuse_reply_err(req, ESTALE));
        const std::string path = procPath(n->fd);
        if ((valid & FUSE_SET_ATTR_MODE) && fchmodat(AT_FDCWD, path.c_str(), attr->st_mode & 07777, 0) != 0)
            return void(fuse_reply_err(req, errno));
        if (valid & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
            const uid_t uid = (valid & FUSE_SET_ATTR_UID) ? attr->st_uid : uid_t(-1);
            const gid_t gid = (valid & FUSE_SET_ATTR_GID) ? attr->st_gid : gid_t(-1);
            if (fchownat(n->fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
                return void(fuse_reply_err(req, errno));
        }
        if (valid & FUSE_SET_ATTR_SIZE) {
            if (n->type != S_IFREG)
                return void(fuse_reply_err(req, n->type == S_IFDIR ? EISDIR : EINVAL));
            if (const int r = truncateNode(n, attr->st_size))
                return void(fuse_reply_err(req, -r));
            const FileHandle *h = fi ? fileOf(fi) : nullptr;
            if (h && h->dsync) {
                if (const int r = flushNode(n, !h->sync))
                    return void(fuse_reply_err(req, -r));
            }
        }
        if (valid & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) {
            timespec ts[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
            if (valid & FUSE_SET_ATTR_ATIME)
                ts[0] = (valid & FUSE_SET_ATTR_ATIME_NOW) ? timespec{0, UTIME_NOW} : attr->st_atim;
            if (valid & FUSE_SET_ATTR_MTIME)
                ts[1] = (valid & FUSE_SET_ATTR_MTIME_NOW) ? now() : attr->st_mtim;
            if (utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0)
                return void(fuse_reply_err(req, errno));
            if ((valid & FUSE_SET_ATTR_MTIME) && n->held) {
                n->mtimeSet = true;
                n->mtime = ts[1];
            }
        }
        struct stat st {};
        if (const int r = statNode(n, &st))
            return void(fuse_reply_err(req, -r));
        fuse_reply_attr(req, &st, 0);
    });
}

void opReadlink(fuse_req_t req, fuse_ino_t id)
{
    Node *n = nodeOf(id);
    if (!n)
        return void(fuse_reply_err(req, ESTALE));
    char buf[PATH_MAX + 1];
    const ssize_t r = readlinkat(n->fd, "", buf, sizeof buf);
    if (r < 0)
        return void(fuse_reply_err(req, errno));
    if (r >= ssize_t(sizeof buf))
        return void(fuse_reply_err(req, ENAMETOOLONG));
    buf[r] = '\0';
    fuse_reply_readlink(req, buf);
}

// After NAME was made in DIR: its journal entry and the reply.
void created(fuse_req_t req, Node *dir, const char *name)
{
    Node *n = nullptr;
    if (const int r = nodeAt(dir, name, &n)) {
        removeTree(dir->fd, name);
        return void(fuse_reply_err(req, -r));
    }
    record(Kind::Create, dir, name, n);
    replyEntry(req, n);
}

// The checks of the calls that make NAME in PARENT.
Node *makingIn(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    Node *dir = nodeOf(parent);
    if (!dir)
        fuse_reply_err(req, ESTALE);
    else if (hidden(dir, name))
        fuse_reply_err(req, EPERM);
    else
        return dir;
    return nullptr;
}

void opMknod(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, dev_t rdev)
{
    guarded(req, [&] {
        Node *dir = makingIn(req, parent, name);
        if (!dir)
            return;
        if (mknodat(dir->fd, name, mode, rdev) != 0)
            return void(fuse_reply_err(req, errno));
        created(req, dir, name);
    });
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode)
{
    guarded(req, [&] {
        Node *dir = makingIn(req, parent, name);
        if (!dir)
            return;
        if (mkdirat(dir->fd, name, mode) != 0)
            return void(fuse_reply_err(req, errno));
        created(req, dir, name);
    });
}

void opSymlink(fuse_req_t req, const char *target, fuse_ino_t parent, const char *name)
{
    guarded(req, [&] {
        Node *dir = makingIn(req, parent, name);
        if (!dir)
            return;
        if (symlinkat(target, dir->fd, name) != 0)
            return void(fuse_reply_err(req, errno));
        created(req, dir, name);
    });
}

void opLink(fuse_req_t req, fuse_ino_t id, fuse_ino_t parent, const char *name)
{
    guarded(req, [&] {
        Node *n = nodeOf(id);
        Node *dir = makingIn(req, parent, name);
        if (!dir)
            return;
        if (!n)
            return void(fuse_reply_err(req, ESTALE));
        if (linkat(AT_FDCWD, procPath(n->fd).c_str(), dir->fd, name, AT_SYMLINK_FOLLOW) != 0)
            return void(fuse_reply_err(req, errno));
        created(req, dir, name);
    });
}

// Whether the folder NAME in DIR has nothing in it: 1, 0, or -errno.
int emptyDir(Node *dir, const char *name)
{
    const int fd = openat(dir->fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    DIR *d = fdopendir(fd);
    if (!d) {
        const int e = errno;
        close(fd);
        return -e;
    }
    int result = 1;
    errno = 0;
    while (const dirent *de = readdir(d)) {
        if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0) {
            result = 0;
            break;
        }
    }
    if (result == 1 && errno)
        result = -errno;
    closedir(d);
    return result;
}

void removeEntry(fuse_req_t req, fuse_ino_t parent, const char *name, bool folder)
{
    guarded(req, [&] {
        Node *dir = nodeOf(parent);
        if (!dir)
            return void(fuse_reply_err(req, ESTALE));
        if (hidden(dir, name))
            return void(fuse_reply_err(req, ENOENT));
        Node *n = nullptr;
        if (const int r = nodeAt(dir, name, &n))
            return void(fuse_reply_err(req, -r));
        int err = 0;
        if (folder && n->type != S_IFDIR)
            err = ENOTDIR;
        else if (!folder && n->type == S_IFDIR)
            err = EISDIR;
        else if (folder) {
            const int empty = emptyDir(dir, name);
            err = empty < 0 ? -empty : empty == 0 ? ENOTEMPTY : 0;
        }
        const std::string grave = newGraveName();
        if (!err)
            err = -bury(dir, name, grave);
        if (err) {
            release(n);
            return void(fuse_reply_err(req, err));
        }
        ++n->graveLinks;
        record(Kind::Remove, dir, name, n, grave);
        fuse_reply_err(req, 0);
    });
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    removeEntry(req, parent, name, false);
}

void opRmdir(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    removeEntry(req, parent, name, true);
}

void opRename(fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t newparent, const char *newname,
              unsigned int flags)
{
    guarded(req, [&] {
        Node *dir = nodeOf(parent);
        Node *dir2 = nodeOf(newparent);
        if (!dir || !dir2)
            return void(fuse_reply_err(req, ESTALE));
        if ((flags & ~unsigned(RENAME_NOREPLACE | RENAME_EXCHANGE)) ||
            ((flags & RENAME_NOREPLACE) && (flags & RENAME_EXCHANGE)))
            return void(fuse_reply_err(req, EINVAL));
        if (hidden(dir, name))
            return void(fuse_reply_err(req, ENOENT));
        if (hidden(dir2, newname))
            return void(fuse_reply_err(req, EPERM));
        Node *obj = nullptr;
        if (const int r = nodeAt(dir, name, &obj))
            return void(fuse_reply_err(req, -r));
        Node *obj2 = nullptr;
        const int there = nodeAt(dir2, newname, &obj2);
        const auto fail = [&](int err) {
            release(obj);
            if (obj2 && obj2 != obj)
                release(obj2);
            fuse_reply_err(req, err);
        };
        if (there != 0 && there != -ENOENT)
            return fail(-there);
        if (flags & RENAME_EXCHANGE) {
            if (!obj2)
                return fail(ENOENT);
            if (renameat2(dir->fd, name, dir2->fd, newname, RENAME_EXCHANGE) != 0)
                return fail(errno);
            record(Kind::Exchange, dir, name, obj, {}, dir2, newname, obj2);
            return void(fuse_reply_err(req, 0));
        }
        std::string grave;
        if (obj2) {
            if (flags & RENAME_NOREPLACE)
                return fail(EEXIST);
            if (obj2 == obj)  // two names of one file: nothing to do
                return fail(0);
            if (obj->type == S_IFDIR && obj2->type != S_IFDIR)
                return fail(ENOTDIR);
            if (obj->type != S_IFDIR && obj2->type == S_IFDIR)
                return fail(EISDIR);
            if (obj2->type == S_IFDIR) {
                const int empty = emptyDir(dir2, newname);
                if (empty <= 0)
                    return fail(empty < 0 ? -empty : ENOTEMPTY);
            }
            grave = newGraveName();
            if (const int r = bury(dir2, newname, grave))
                return fail(-r);
        }
        if (renameat2(dir->fd, name, dir2->fd, newname, RENAME_NOREPLACE) != 0) {
            const int err = errno;
            if (obj2 && renameat2(fs.graveFd, grave.c_str(), dir2->fd, newname, RENAME_NOREPLACE) != 0)
                warn("cannot put %s back after a failed rename: %s", newname, std::strerror(errno));
            return fail(err);
        }
        if (obj2)
            ++obj2->graveLinks;
        record(Kind::Rename, dir, name, obj, grave, dir2, newname, obj2);
        fuse_reply_err(req, 0);
    });
}

// A descriptor of the backing file for an open with these flags: read-write whenever writing is
// asked for (the pages of a write-only descriptor are filled by reading).
int openBacking(Node *n, int flags)
{
    const int acc = flags & O_ACCMODE;
    int fd = reopen(n, acc == O_RDONLY ? O_RDONLY : O_RDWR);
    if (fd < 0 && errno == EACCES && acc == O_WRONLY)
        fd = reopen(n, O_WRONLY);
    return fd;
}

// The handle of an open, its reply sent; closes fd when the reply fails.
void replyOpen(fuse_req_t req, Node *n, int fd, fuse_file_info *fi, const fuse_entry_param *entry)
{
    uint64_t key = 0;
    try {
        key = fs.nextHandle++;
        fs.files[key] = FileHandle{n, fd, (fi->flags & O_SYNC) == O_SYNC, (fi->flags & O_DSYNC) != 0};
    } catch (...) {
        close(fd);
        throw;
    }
    ++n->opens;
    fi->fh = key;
    fi->keep_cache = 0;
    fi->direct_io = 0;
    const int r = entry ? fuse_reply_create(req, entry, fi) : fuse_reply_open(req, fi);
    if (r != 0) {
        fs.files.erase(key);
        close(fd);
        --n->opens;
        if (entry)
            --n->nlookup;
        release(n);
    }
}

void opOpen(fuse_req_t req, fuse_ino_t id, fuse_file_info *fi)
{
    guarded(req, [&] {
        Node *n = nodeOf(id);
        if (!n)
            return void(fuse_reply_err(req, ESTALE));
        if (n->type != S_IFREG)
            return void(fuse_reply_err(req, n->type == S_IFDIR ? EISDIR : ENXIO));
        const int fd = openBacking(n, fi->flags);
        if (fd < 0)
            return void(fuse_reply_err(req, errno));
        if (fi->flags & O_TRUNC) {
            if (const int r = truncateNode(n, 0)) {
                close(fd);
                return void(fuse_reply_err(req, -r));
            }
        }
        replyOpen(req, n, fd, fi, nullptr);
    });
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, fuse_file_info *fi)
{
    guarded(req, [&] {
        Node *dir = makingIn(req, parent, name);
        if (!dir)
            return;
        const int acc = (fi->flags & O_ACCMODE) == O_RDONLY ? O_RDONLY : O_RDWR;
        int fd = openat(dir->fd, name, acc | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        const bool made = fd >= 0;
        if (!made && errno == EEXIST && !(fi->flags & O_EXCL))
            fd = openat(dir->fd, name, acc | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return void(fuse_reply_err(req, errno));
        Node *n = nullptr;
        int r = nodeAt(dir, name, &n);
        if (r == 0 && !made && (fi->flags & O_TRUNC))
            r = truncateNode(n, 0);
        fuse_entry_param e{};
        if (r == 0)
            r = statNode(n, &e.attr);
        if (r != 0) {
            close(fd);
            if (n)
                release(n);
            if (made)
                unlinkat(dir->fd, name, 0);
            return void(fuse_reply_err(req, -r));
        }
        if (made)
            record(Kind::Create, dir, name, n);
        e.ino = n->id;
        e.generation = 1;
        ++n->nlookup;
        replyOpen(req, n, fd, fi, &e);
    });
}

void opRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info *fi)
{
    guarded(req, [&] {
        FileHandle *h = fileOf(fi);
        if (!h)
            return void(fuse_reply_err(req, EBADF));
        Node *n = h->node;
        std::unique_ptr<char[]> buf(new char[std::max<size_t>(size, 1)]);
        if (!n->held) {
            size_t got = 0;
            while (got < size) {
                const ssize_t r = pread(h->fd, buf.get() + got, size - got, off + off_t(got));
                if (r < 0 && errno == EINTR)
                    continue;
                if (r < 0)
                    return void(fuse_reply_err(req, errno));
                if (r == 0)
                    break;
                got += size_t(r);
            }
            return void(fuse_reply_buf(req, buf.get(), got));
        }
        if (off >= n->size)
            return void(fuse_reply_buf(req, nullptr, 0));
        const size_t len = size_t(std::min<off_t>(off_t(size), n->size - off));
        if (const int r = readHeld(n, h->fd, buf.get(), off, len))
            return void(fuse_reply_err(req, -r));
        fuse_reply_buf(req, buf.get(), len);
    });
}

void opWrite(fuse_req_t req, fuse_ino_t, const char *data, size_t size, off_t off, fuse_file_info *fi)
{
    guarded(req, [&] {
        FileHandle *h = fileOf(fi);
        if (!h)
            return void(fuse_reply_err(req, EBADF));
        Node *n = h->node;
        if (size == 0)
            return void(fuse_reply_write(req, 0));
        if (const int r = hold(n))
            return void(fuse_reply_err(req, -r));
        const off_t end = off + off_t(size);
        const off_t first = off / kPage, last = (end - 1) / kPage;
        std::size_t fresh = 0;
        for (off_t idx = first; idx <= last; ++idx)
            fresh += !n->pages.count(idx) && idx * kPage >= roundUp(n->backingSize);
        if (fresh) {
            struct statvfs sv {};
            if (fstatvfs(fs.rootFd, &sv) == 0 &&
                uint64_t(sv.f_bavail) * sv.f_frsize < (fs.growPages + fresh) * uint64_t(kPage))
                return void(fuse_reply_err(req, ENOSPC));
        }
        // All pages first, so that a failed read leaves the content as it was.
        std::vector<Page *> pages;
        pages.reserve(std::size_t(last - first + 1));
        for (off_t idx = first; idx <= last; ++idx) {
            const bool whole = idx * kPage >= off && (idx + 1) * kPage <= end;
            Page *p = nullptr;
            if (const int r = pageOf(n, h->fd, idx, whole, &p))
                return void(fuse_reply_err(req, -r));
            pages.push_back(p);
        }
        for (off_t idx = first; idx <= last; ++idx) {
            const off_t from = std::max(off, idx * kPage), to = std::min(end, (idx + 1) * kPage);
            std::memcpy(pages[std::size_t(idx - first)]->data + (from - idx * kPage), data + (from - off),
                        std::size_t(to - from));
        }
        n->size = std::max(n->size, end);
        touch(n);
        if (h->dsync) {
            if (const int r = flushNode(n, !h->sync))
                return void(fuse_reply_err(req, -r));
        }
        fuse_reply_write(req, size);
    });
}

void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info *fi)
{
    if (FileHandle *h = fileOf(fi)) {
        Node *n = h->node;
        close(h->fd);
        fs.files.erase(fi->fh);
        --n->opens;
        dropIfGone(n);
        release(n);
    }
    fuse_reply_err(req, 0);
}

void opFsync(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info *fi)
{
    FileHandle *h = fileOf(fi);
    if (!h)
        return void(fuse_reply_err(req, EBADF));
    if (h->node->held)
        return void(fuse_reply_err(req, -flushNode(h->node, datasync != 0)));
    fuse_reply_err(req, (datasync ? fdatasync(h->fd) : fsync(h->fd)) == 0 ? 0 : errno);
}

void opFallocate(fuse_req_t req, fuse_ino_t, int mode, off_t off, off_t len, fuse_file_info *fi)
{
    FileHandle *h = fileOf(fi);
    if (!h)
        return void(fuse_reply_err(req, EBADF));
    if (mode & ~FALLOC_FL_KEEP_SIZE)
        return void(fuse_reply_err(req, EOPNOTSUPP));
    // Takes the room in the backing file (past its end, without changing its size).
    if (fallocate(h->fd, FALLOC_FL_KEEP_SIZE, off, len) != 0 && errno != EOPNOTSUPP)
        return void(fuse_reply_err(req, errno));
    Node *n = h->node;
    if (!(mode & FALLOC_FL_KEEP_SIZE)) {
        struct stat st {};
        if (!n->held && fstat(n->fd, &st) != 0)
            return void(fuse_reply_err(req, errno));
        if (off + len > (n->held ? n->size : st.st_size)) {
            if (const int r = hold(n))
                return void(fuse_reply_err(req, -r));
            n->size = off + len;
            touch(n);
        }
    }
    fuse_reply_err(req, 0);
}

void opOpendir(fuse_req_t req, fuse_ino_t id, fuse_file_info *fi)
{
    guarded(req, [&] {
        Node *n = nodeOf(id);
        if (!n)
            return void(fuse_reply_err(req, ESTALE));
        const int fd = openat(n->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return void(fuse_reply_err(req, errno));
        DIR *d = fdopendir(fd);
        if (!d) {
            const int e = errno;
            close(fd);
            return void(fuse_reply_err(req, e));
        }
        uint64_t key = 0;
        try {
            key = fs.nextHandle++;
            fs.dirs[key] = DirHandle{n, d, 0, nullptr};
        } catch (...) {
            closedir(d);
            throw;
        }
        ++n->opens;
        fi->fh = key;
        if (fuse_reply_open(req, fi) != 0) {
            closedir(d);
            fs.dirs.erase(key);
            --n->opens;
            release(n);
        }
    });
}

void opReaddir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info *fi)
{
    guarded(req, [&] {
        DirHandle *h = dirOf(fi);
        if (!h)
            return void(fuse_reply_err(req, EBADF));
        if (off != h->offset) {
            seekdir(h->dir, off);
            h->offset = off;
            h->pending = nullptr;
        }
        std::unique_ptr<char[]> buf(new char[size]);
        size_t used = 0;
        for (;;) {
            if (!h->pending) {
                errno = 0;
                h->pending = readdir(h->dir);
                if (!h->pending) {
                    if (errno && used == 0)
                        return void(fuse_reply_err(req, errno));
                    break;
                }
            }
            const dirent *de = h->pending;
            if (!hidden(h->node, de->d_name)) {
                struct stat st {};
                st.st_ino = de->d_ino;
                st.st_mode = mode_t(de->d_type) << 12;
                const size_t n = fuse_add_direntry(req, buf.get() + used, size - used, de->d_name, &st, de->d_off);
                if (n > size - used)
                    break;
                used += n;
            }
            h->offset = de->d_off;
            h->pending = nullptr;
        }
        fuse_reply_buf(req, buf.get(), used);
    });
}

void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info *fi)
{
    if (DirHandle *h = dirOf(fi)) {
        Node *n = h->node;
        closedir(h->dir);
        fs.dirs.erase(fi->fh);
        --n->opens;
        release(n);
    }
    fuse_reply_err(req, 0);
}

void opFsyncdir(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info *fi)
{
    guarded(req, [&] {
        DirHandle *h = dirOf(fi);
        if (!h)
            return void(fuse_reply_err(req, EBADF));
        if ((datasync ? fdatasync(dirfd(h->dir)) : fsync(dirfd(h->dir))) != 0)
            return void(fuse_reply_err(req, errno));
        commitFolder(h->node);
        fuse_reply_err(req, 0);
    });
}

void opStatfs(fuse_req_t req, fuse_ino_t)
{
    struct statvfs sv {};
    if (fstatvfs(fs.rootFd, &sv) != 0)
        return void(fuse_reply_err(req, errno));
    if (fs.noSize)
        sv.f_blocks = sv.f_bfree = sv.f_bavail = 0;
    fuse_reply_statfs(req, &sv);
}

// ---- the end

// Writes every unsynced byte and keeps every change. False when something could not be written.
bool stopCleanly()
{
    bool ok = true;
    for (auto &[id, n] : fs.nodes) {
        if (const int r = flushNode(n.get(), false)) {
            warn("cannot write the unsynced data of inode %ju: %s", uintmax_t(n->ino), std::strerror(-r));
            ok = false;
        }
    }
    std::vector<Entry> journal = std::move(fs.journal);
    fs.journal.clear();
    for (Entry &e : journal)
        commit(e);
    return ok;
}

// The power cut.
void cut()
{
    if (fs.keep) {
        std::mt19937_64 rng(fs.seed);
        for (auto &[id, n] : fs.nodes) {
            int w = -1;
            for (const auto &[idx, p] : n->pages) {
                if (rng() % 100 >= uint64_t(fs.percent))
                    continue;
                const off_t start = idx * kPage;
                const off_t len = std::min(kPage, n->size - start);
                if (len <= 0)
                    continue;
                if (w < 0 && (w = reopen(n.get(), O_WRONLY)) < 0) {
                    warn("cannot keep pages of inode %ju: %s", uintmax_t(n->ino), std::strerror(errno));
                    break;
                }
                if (const int r = pwriteAll(w, p->data, std::size_t(len), start))
                    warn("cannot keep a page of inode %ju: %s", uintmax_t(n->ino), std::strerror(-r));
            }
            if (w >= 0)
                close(w);
        }
    }
    std::vector<Entry> journal = std::move(fs.journal);
    fs.journal.clear();
    for (std::size_t i = journal.size(); i-- > 0;)
        undo(journal[i]);
    for (auto &[id, n] : fs.nodes) {
        dropPages(n.get());
        n->held = false;
    }
}

void closeAll()
{
    for (auto &[key, h] : fs.files)
        close(h.fd);
    fs.files.clear();
    for (auto &[key, h] : fs.dirs)
        closedir(h.dir);
    fs.dirs.clear();
    for (auto &[id, n] : fs.nodes) {
        if (n->fd != fs.rootFd)
            close(n->fd);
    }
    fs.nodes.clear();
    fs.byInode.clear();
}

const char kUsage[] =
    "usage: powercut_fs [--keep SEED PERCENT] [--no-size] [-d] [-o OPTIONS] BACKING MOUNTPOINT\n"
    "Mounts a view of the folder BACKING at MOUNTPOINT that keeps unsynced file data in memory and\n"
    "journals directory changes until their folder is fsynced; prints \"ready\" once mounted.\n"
    "  SIGUSR1              power cut: drop all unsynced data and changes, unmount, exit 0\n"
    "  SIGTERM, SIGINT, SIGHUP, umount\n"
    "                       stop: write everything, unmount, exit 0\n"
    "  --keep SEED PERCENT  at the cut, write a seeded random PERCENT % of the unsynced 4 KiB\n"
    "                       pages to the backing files (torn writes)\n"
    "  --no-size            statfs answers zero blocks, zero free, zero available\n"
    "  -d                   FUSE debug output\n"
    "  -o OPTIONS           FUSE mount options\n";

bool parseNumber(const char *s, uint64_t max, uint64_t *out)
{
    if (!*s || *s == '-')
        return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s, &end, 10);
    if (errno || *end || v > max)
        return false;
    *out = v;
    return true;
}

int usage(const char *why)
{
    if (why)
        std::fprintf(stderr, "powercut_fs: %s\n", why);
    std::fputs(kUsage, stderr);
    return 2;
}

// The graveyard of BACKING, emptied. False on a failure (said).
bool openGraveyard()
{
    struct stat st {};
    if (fstatat(fs.rootFd, kGraveyard, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (const int r = removeTree(fs.rootFd, kGraveyard)) {
            warn("cannot empty %s: %s", kGraveyard, std::strerror(-r));
            return false;
        }
    }
    if (mkdirat(fs.rootFd, kGraveyard, 0700) != 0) {
        warn("cannot make %s: %s", kGraveyard, std::strerror(errno));
        return false;
    }
    fs.graveFd = openat(fs.rootFd, kGraveyard, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fs.graveFd < 0) {
        warn("cannot open %s: %s", kGraveyard, std::strerror(errno));
        return false;
    }
    return true;
}

// Mounts, serves until a signal or an unmount, and stops as it was told. The exit status.
int serve(std::vector<std::string> &fuseArgs, const char *mountpoint)
{
    // The signals are read from a signalfd next to the FUSE device, so that none is lost between
    // a check and a blocking read.
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : {SIGUSR1, SIGTERM, SIGINT, SIGHUP})
        sigaddset(&mask, s);
    const int sigFd = signalfd(-1, &mask, SFD_CLOEXEC);
    if (sigFd < 0) {
        warn("signalfd: %s", std::strerror(errno));
        return 1;
    }

    fuse_lowlevel_ops ops{};
    ops.init = opInit;
    ops.lookup = opLookup;
    ops.forget = opForget;
    ops.forget_multi = opForgetMulti;
    ops.getattr = opGetattr;
    ops.setattr = opSetattr;
    ops.readlink = opReadlink;
    ops.mknod = opMknod;
    ops.mkdir = opMkdir;
    ops.unlink = opUnlink;
    ops.rmdir = opRmdir;
    ops.symlink = opSymlink;
    ops.rename = opRename;
    ops.link = opLink;
    ops.open = opOpen;
    ops.read = opRead;
    ops.write = opWrite;
    ops.release = opRelease;
    ops.fsync = opFsync;
    ops.opendir = opOpendir;
    ops.readdir = opReaddir;
    ops.releasedir = opReleasedir;
    ops.fsyncdir = opFsyncdir;
    ops.statfs = opStatfs;
    ops.create = opCreate;
    ops.fallocate = opFallocate;

    std::vector<char *> cargs;
    for (std::string &s : fuseArgs)
        cargs.push_back(s.data());
    fuse_args args = FUSE_ARGS_INIT(int(cargs.size()), cargs.data());
    fuse_session *se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    fuse_opt_free_args(&args);
    if (!se) {
        close(sigFd);
        return 1;
    }
    if (fuse_session_mount(se, mountpoint) != 0) {
        fuse_session_destroy(se);
        close(sigFd);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    bool powerCut = false;
    int status = 0;
    fuse_buf buf{};
    pollfd pfds[2] = {{fuse_session_fd(se), POLLIN, 0}, {sigFd, POLLIN, 0}};
    while (!fuse_session_exited(se)) {
        if (poll(pfds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            warn("poll: %s", std::strerror(errno));
            status = 1;
            break;
        }
        if (pfds[1].revents & POLLIN) {
            signalfd_siginfo si{};
            if (read(sigFd, &si, sizeof si) == ssize_t(sizeof si)) {
                powerCut = si.ssi_signo == SIGUSR1;
                break;
            }
        }
        if (pfds[0].revents) {
            const int r = fuse_session_receive_buf(se, &buf);
            if (r == -EINTR || r == -EAGAIN)
                continue;
            if (r <= 0) {
                if (r < 0) {
                    warn("reading the FUSE device: %s", std::strerror(-r));
                    status = 1;
                }
                break;
            }
            fuse_session_process_buf(se, &buf);
        }
    }
    std::free(buf.mem);
    // Gone from the kernel first (its page cache too), so that nothing sees the backing folder
    // being put right.
    fuse_session_unmount(se);
    if (powerCut)
        cut();
    else if (!stopCleanly())
        status = 1;
    fuse_session_destroy(se);
    close(sigFd);
    return status;
}

int run(int argc, char **argv)
{
    std::vector<std::string> fuseArgs{argv[0], "-o", "fsname=powercut,subtype=powercut"};
    std::vector<const char *> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--keep") {
            uint64_t seed = 0, percent = 0;
            if (i + 2 >= argc || !parseNumber(argv[i + 1], UINT64_MAX, &seed) || !parseNumber(argv[i + 2], 100, &percent))
                return usage("--keep needs a SEED and a PERCENT from 0 to 100");
            fs.keep = true;
            fs.seed = seed;
            fs.percent = int(percent);
            i += 2;
        } else if (a == "--no-size") {
            fs.noSize = true;
        } else if (a == "-d") {
            fuseArgs.push_back("-d");
        } else if (a == "-o") {
            if (i + 1 >= argc)
                return usage("-o needs OPTIONS");
            fuseArgs.push_back("-o");
            fuseArgs.push_back(argv[++i]);
        } else if (a.size() > 1 && a[0] == '-') {
            return usage(("unknown option " + a).c_str());
        } else {
            positional.push_back(argv[i]);
        }
    }
    if (positional.size() != 2)
        return usage("needs BACKING and MOUNTPOINT");

    char backing[PATH_MAX], mountpoint[PATH_MAX];
    if (!realpath(positional[0], backing)) {
        warn("%s: %s", positional[0], std::strerror(errno));
        return 1;
    }
    if (!realpath(positional[1], mountpoint)) {
        warn("%s: %s", positional[1], std::strerror(errno));
        return 1;
    }
    const std::string b = std::string(backing) + "/";
    if ((std::string(mountpoint) + "/").compare(0, b.size(), b) == 0) {
        warn("the mount point %s lies inside the backing folder %s", mountpoint, backing);
        return 1;
    }

    umask(0);
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }

    fs.rootFd = open(backing, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fs.rootFd < 0) {
        warn("%s: %s", backing, std::strerror(errno));
        return 1;
    }
    struct stat rootSt {};
    if (fstat(fs.rootFd, &rootSt) != 0) {
        warn("%s: %s", backing, std::strerror(errno));
        return 1;
    }
    auto root = std::make_unique<Node>();
    root->id = FUSE_ROOT_ID;
    root->dev = rootSt.st_dev;
    root->ino = rootSt.st_ino;
    root->type = S_IFDIR;
    root->fd = fs.rootFd;
    fs.byInode[{root->dev, root->ino}] = root.get();
    fs.nodes[FUSE_ROOT_ID] = std::move(root);
    if (!openGraveyard()) {
        close(fs.rootFd);
        return 1;
    }
    const int status = serve(fuseArgs, mountpoint);
    closeAll();
    close(fs.graveFd);
    if (const int r = removeTree(fs.rootFd, kGraveyard))
        warn("cannot remove %s: %s", kGraveyard, std::strerror(-r));
    close(fs.rootFd);
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    // Before anything else: a signal that comes early waits for the loop.
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : {SIGUSR1, SIGTERM, SIGINT, SIGHUP})
        sigaddset(&mask, s);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        warn("%s", e.what());
        return 1;
    }
}
