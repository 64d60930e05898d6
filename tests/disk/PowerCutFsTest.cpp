// The power-cut file system of the tests (support/powercut-fs.cpp, run by support/PowerCutFs.h):
// what it keeps and what it drops at a cut, what its mount shows meanwhile, its clean stop, its
// torn writes, and SQLite in WAL mode on it. Needs root (the mounts); skipped otherwise.
#include "support/PowerCutFs.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace nookbox::test;

namespace {

// Unit of the torn-write check and of the two-page mapping in mmapWrite. That mapping covers 8192
// bytes, so a file mapped there must be longer than one page, or touching the second would raise
// SIGBUS.
constexpr off_t kPage = 4096;

// Text for the current errno. The stream after an assertion is evaluated only when that assertion
// fails, so this reads the errno of the call just checked.
std::string err()
{
    return std::strerror(errno);
}

enum class Sync { None, Fsync, Fdatasync };

// Sync::None returns without a call, so a helper can be used for both the synced and the unsynced
// form of a step. The descriptor may be a read-only one: a sync concerns the file, not the writes
// of one descriptor.
void syncFd(int fd, Sync sync)
{
    if (sync == Sync::Fsync) {
        EXPECT_EQ(::fsync(fd), 0) << err();
    } else if (sync == Sync::Fdatasync) {
        EXPECT_EQ(::fdatasync(fd), 0) << err();
    }
}

// The file made (or emptied) and written through a descriptor of its own.
void put(const std::string &path, const std::string &data, Sync sync = Sync::None)
{
    // O_TRUNC empties an existing file in place, so it keeps its inode and its other names. A sync
    // here covers the file's content; a new name also needs syncDir on its folder before a cut.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path << ": " << err();
    EXPECT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size())) << err();
    syncFd(fd, sync);
    EXPECT_EQ(::close(fd), 0);
}

// Bytes written at `off` of an existing file.
void writeAt(const std::string &path, off_t off, const std::string &data, Sync sync = Sync::None)
{
    // Neither O_CREAT nor O_TRUNC: a missing file fails the assertion instead of being made, and
    // the bytes around the written range stay. An offset past the end leaves a hole that reads as
    // zeros.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path << ": " << err();
    EXPECT_EQ(::pwrite(fd, data.data(), data.size(), off), ssize_t(data.size())) << err();
    syncFd(fd, sync);
    EXPECT_EQ(::close(fd), 0);
}

// Applies the sizes in order through one descriptor, with one sync after the last. With {100,
// 6000} the bytes from 100 on are cut off, then 5900 zeros are added, and the sync sees just the
// end result.
void truncateTo(const std::string &path, std::vector<off_t> sizes, Sync sync)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path << ": " << err();
    for (off_t size : sizes)
        EXPECT_EQ(::ftruncate(fd, size), 0) << err();
    syncFd(fd, sync);
    EXPECT_EQ(::close(fd), 0);
}

// No value means the file could not be opened; an empty file gives an empty string, so the two can
// be told apart. A read that fails midway fails the test and returns what was read so far.
std::optional<std::string> contents(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, std::size_t(n));
    EXPECT_EQ(n, 0) << path << ": " << err();
    ::close(fd);
    return out;
}

// fsync of a folder: its changes (and those they depend on) become durable.
void syncDir(const std::string &path)
{
    // A folder cannot be opened for writing, so its sync goes through a read-only descriptor.
    // O_DIRECTORY makes the open fail if the path is something else.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path << ": " << err();
    EXPECT_EQ(::fsync(fd), 0) << err();
    ::close(fd);
}

// Entry names without "." and "..", sorted because readdir promises no order and callers compare
// whole lists. A folder that cannot be opened gives an empty list, the same as an empty one.
std::vector<std::string> list(const std::string &path)
{
    std::vector<std::string> names;
    DIR *d = ::opendir(path.c_str());
    if (!d)
        return names;
    while (const dirent *de = ::readdir(d))
        if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0)
            names.emplace_back(de->d_name);
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Paths in one view (the mount or the backing folder).
struct At {
    std::string root;
    // An empty relative path gives the root with a slash after it, which is how the tests name the
    // top folder itself, as in syncDir(at("")).
    std::string operator()(const std::string &relative) const { return root + "/" + relative; }
};

// What a path must be after the cut.
struct Want {
    enum Kind { Absent, File, Folder, Link };
    std::string path;
    Kind kind;
    std::string value;  // a file's content, a link's target
};
Want absent(std::string p) { return {std::move(p), Want::Absent, {}}; }
Want file(std::string p, std::string content) { return {std::move(p), Want::File, std::move(content)}; }
Want folder(std::string p) { return {std::move(p), Want::Folder, {}}; }
Want link(std::string p, std::string target) { return {std::move(p), Want::Link, std::move(target)}; }

// Compares the wanted paths with one view, and `view` names that view in a failure message. Paths
// that are not listed are not looked at. A failed ASSERT leaves this function, so the wants after
// it go unchecked, while the calling test runs on.
void check(const At &at, const std::vector<Want> &wants, const char *view)
{
    for (const Want &w : wants) {
        SCOPED_TRACE(std::string(view) + ": " + w.path);
        struct stat st {};
        // lstat, not stat: a symbolic link must be seen as itself. The targets used in the cases
        // need not exist, and stat would report such a link as absent.
        const bool there = ::lstat(at(w.path).c_str(), &st) == 0;
        if (w.kind == Want::Absent) {
            EXPECT_FALSE(there);
            continue;
        }
        ASSERT_TRUE(there) << err();
        switch (w.kind) {
        case Want::File: {
            ASSERT_TRUE(S_ISREG(st.st_mode));
            const auto got = contents(at(w.path));
            ASSERT_TRUE(got);
            EXPECT_EQ(got->size(), w.value.size());
            // Compared inside EXPECT_TRUE so that a mismatch does not print two contents of
            // thousands of bytes; the size check before it already tells a lost tail from changed
            // bytes.
            EXPECT_TRUE(*got == w.value) << "content differs";
            break;
        }
        case Want::Folder:
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            break;
        case Want::Link: {
            ASSERT_TRUE(S_ISLNK(st.st_mode));
            char buf[256] = {};
            // readlink returns a length and adds no terminator, so the string is built from that
            // length. An error returns -1, which is raised to 0 and gives an empty string that
            // does not match the wanted target.
            EXPECT_EQ(std::string(buf, std::size_t(std::max<ssize_t>(0, ::readlink(at(w.path).c_str(), buf, sizeof buf)))),
                      w.value);
            break;
        }
        case Want::Absent:
            break;
        }
    }
}

// Longer than two pages: 10000 bytes are 4096 + 4096 + 1808. Changes can therefore fall inside a
// page, in a later page or past the end, and a partly filled last page is covered too.
const std::string kOld(10000, 'o');

class PowerCutFsTest : public ::testing::Test {
protected:
    // Makes the two sibling folders but mounts nothing; each test calls start() itself, with its
    // own options. A skip here keeps the test body from running.
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "mounting needs root";
        ASSERT_TRUE(dir.isValid());
        ASSERT_EQ(::mkdir(inBacking.root.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(at.root.c_str(), 0755), 0);
    }

    // emplace destroys the object of an earlier call before it builds the new one, so tests that
    // loop can call this once per pass. The backing folder is not emptied between passes;
    // emptyBacking does that where a test needs it.
    void start(PowerCutFs::Options options = {})
    {
        fs.emplace(QString::fromStdString(inBacking.root), QString::fromStdString(at.root), options);
        ASSERT_TRUE(fs->mount()) << fs->log().toStdString();
    }

    // Works on the backing folder directly, so it belongs between runs, after a cut or a clean
    // stop and before the next start(). Without it the files of one pass would still be there in
    // the next.
    void emptyBacking()
    {
        const QString backing = QString::fromStdString(inBacking.root);
        ASSERT_TRUE(QDir(backing).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(backing));
    }

    // The file system said nothing: every undo it had to do went through.
    void expectQuiet() const { EXPECT_FALSE(fs->log().contains("powercut_fs:")) << fs->log().toStdString(); }

    // The order of these members matters. `at` and `inBacking` are built from the path of `dir`,
    // so it comes first; `fs` comes last, so it is destroyed first and unmounts before `dir`
    // removes the tree beneath it.
    QTemporaryDir dir;
    At at{QFile::encodeName(dir.path()).toStdString() + "/mnt"};
    At inBacking{QFile::encodeName(dir.path()).toStdString() + "/backing"};
    std::optional<PowerCutFs> fs;
};

// ---- what a cut keeps and drops

struct CutCase {
    const char *name;
    // Empty (nullptr) when the case starts from an empty folder; the test then skips the clean
    // stop and the remount, and `act` runs on the first mount.
    std::function<void(const At &)> before;  // made durable (a clean stop) before `act`
    std::function<void(const At &)> act;     // then the cut
    // Checked twice, in the backing folder after the cut and through the mount after a remount.
    // List as absent each name that must be gone, since an unlisted leftover does not fail a case
    // by itself.
    std::vector<Want> after;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of CutCase.
// Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const CutCase &c, std::ostream *os)
{
    *os << c.name;
}

class PowerCut : public PowerCutFsTest, public ::testing::WithParamInterface<CutCase> {};

// Runs one case: the `before` state is made durable by a clean stop, `act` runs on a new mount,
// and the cut follows. The backing folder is then read without the file system, and once more
// through it, so a wrong undo and a wrong view after the remount fail in different places.
TEST_P(PowerCut, DropsWhatWasNotSynced)
{
    const CutCase &c = GetParam();
    start();
    if (c.before) {
        c.before(at);
        ASSERT_TRUE(fs->unmountClean()) << fs->log().toStdString();
        ASSERT_TRUE(fs->remount()) << fs->log().toStdString();
    }
    c.act(at);
    ASSERT_TRUE(fs->cut()) << fs->log().toStdString();
    expectQuiet();
    // With the mount gone, this path is the bare folder below it, which was made empty in SetUp.
    // An entry listed here would mean that the mount still answers.
    EXPECT_TRUE(list(at("")).empty()) << "the mount is gone";
    check(inBacking, c.after, "backing folder");
    const std::vector<std::string> names = list(inBacking(""));
    EXPECT_EQ(std::count(names.begin(), names.end(), ".powercut-graveyard"), 0) << "the graveyard went with the run";
    ASSERT_TRUE(fs->remount()) << fs->log().toStdString();
    check(at, c.after, "mount");
    // The mount must list exactly the names found in the backing folder, including names that the
    // case does not mention.
    EXPECT_EQ(list(at("")), names);
}

// Writes through one descriptor, syncs through a second, read-only one.
void syncThroughReader(const std::string &path, const std::string &data, Sync sync)
{
    // Two descriptors of one file: the data pending from the writer has to become durable through
    // the reader. A file system that kept pending writes per descriptor would find nothing to sync
    // here and lose them at the cut.
    const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0) << err();
    ASSERT_GE(reader, 0) << err();
    EXPECT_EQ(::pwrite(writer, data.data(), data.size(), 0), ssize_t(data.size()));
    syncFd(reader, sync);
    ::close(writer);
    ::close(reader);
}

// Changes the start of the file through a shared mapping instead of write(). The file must already
// be longer than `data`, as a mapping cannot extend it. Without `sync` the change is just unmapped
// and closed, which gives no promise that it survives a cut.
void mmapWrite(const std::string &path, const std::string &data, bool sync)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << err();
    void *m = ::mmap(nullptr, std::size_t(2 * kPage), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(m, MAP_FAILED) << err();
    std::memcpy(m, data.data(), data.size());
    if (sync) {
        EXPECT_EQ(::msync(m, std::size_t(2 * kPage), MS_SYNC), 0) << err();
        EXPECT_EQ(::fsync(fd), 0) << err();
    }
    ::munmap(m, std::size_t(2 * kPage));
    ::close(fd);
}

// Each entry gives name, `before`, `act` and the wanted state. The expected contents are built
// from kOld when the program starts, so this vector must stay below kOld in the file: objects of
// one file are initialised in the order of their definitions.
const std::vector<CutCase> kCutCases = {
    {"NewFileNothingSynced", nullptr, [](const At &at) { put(at("f"), "new"); }, {absent("f")}},
    {"NewFileFolderSyncedDataNot", nullptr,
     [](const At &at) {
         // The name is made durable while the file is still empty, and the data comes after. The
         // cut must then keep the name and drop the three bytes, which leaves a file of size 0 and
         // not an absent one.
         put(at("f"), "");
         syncDir(at(""));
         writeAt(at("f"), 0, "new");
     },
     {file("f", "")}},
    {"OverwriteAndExtensionNotSynced", [](const At &at) { put(at("f"), kOld); },
     [](const At &at) {
         // One write inside the old 10000 bytes and one beyond them, which takes the size to
         // 12004. The cut must undo both, so the old bytes at 5000 and the old size come back
         // together.
         writeAt(at("f"), 5000, "XYZ");
         writeAt(at("f"), 12000, "tail");
     },
     {file("f", kOld)}},
    {"FdatasyncThroughAReadOnlyDescriptor", [](const At &at) { put(at("f"), kOld); },
     [](const At &at) { syncThroughReader(at("f"), "new!", Sync::Fdatasync); },
     {file("f", "new!" + kOld.substr(4))}},
    {"NewFileFsyncedThroughAReadOnlyDescriptor", nullptr,
     [](const At &at) {
         put(at("f"), "");
         syncDir(at(""));
         syncThroughReader(at("f"), "fresh", Sync::Fsync);
     },
     {file("f", "fresh")}},
    {"WrittenThroughAnODsyncDescriptor", [](const At &at) { put(at("f"), kOld); },
     [](const At &at) {
         // With O_DSYNC each write returns only when its data is durable, as if fdatasync followed
         // it. The case therefore makes no sync call of its own and still expects the new bytes.
         const int fd = ::open(at("f").c_str(), O_WRONLY | O_DSYNC | O_CLOEXEC);
         ASSERT_GE(fd, 0) << err();
         EXPECT_EQ(::pwrite(fd, "new", 3, 0), 3);
         ::close(fd);
     },
     {file("f", "new" + kOld.substr(3))}},
    {"SyncedFileFolderNotSynced", nullptr, [](const At &at) { put(at("f"), "new", Sync::Fsync); }, {absent("f")}},
    {"SyncedFileFolderSynced", nullptr,
     [](const At &at) {
         // Both syncs are needed. With the first alone the name is lost, as in
         // SyncedFileFolderNotSynced; with the second alone the name stays and the file is empty,
         // as in NewFileFolderSyncedDataNot.
         put(at("f"), "new", Sync::Fsync);
         syncDir(at(""));
     },
     {file("f", "new")}},
    {"RenameOverAFileFolderNotSynced", [](const At &at) { put(at("f"), "old"); },
     [](const At &at) {
         // The new content is durable under its inode, but neither the creation of "tmp" nor the
         // rename is. The cut takes back both, so "f" has its old content again and no "tmp" is
         // left.
         put(at("tmp"), "new", Sync::Fsync);
         ASSERT_EQ(::rename(at("tmp").c_str(), at("f").c_str()), 0) << err();
     },
     {file("f", "old"), absent("tmp")}},
    {"RenameOverAFileFolderSynced", [](const At &at) { put(at("f"), "old"); },
     [](const At &at) {
         put(at("tmp"), "new", Sync::Fsync);
         ASSERT_EQ(::rename(at("tmp").c_str(), at("f").c_str()), 0) << err();
         syncDir(at(""));
     },
     {file("f", "new"), absent("tmp")}},
    {"UnlinkFolderNotSynced", [](const At &at) { put(at("f"), "old"); },
     [](const At &at) { ASSERT_EQ(::unlink(at("f").c_str()), 0) << err(); }, {file("f", "old")}},
    {"UnlinkFolderSynced", [](const At &at) { put(at("f"), "old"); },
     [](const At &at) {
         ASSERT_EQ(::unlink(at("f").c_str()), 0) << err();
         syncDir(at(""));
     },
     {absent("f")}},
    // The data synced into the open, unlinked file is its content when the unlink is undone.
    {"UnlinkedWhileOpenThenSyncedThroughItsDescriptor", [](const At &at) { put(at("f"), "old"); },
     [](const At &at) {
         const int fd = ::open(at("f").c_str(), O_RDWR | O_CLOEXEC);
         ASSERT_GE(fd, 0) << err();
         ASSERT_EQ(::unlink(at("f").c_str()), 0) << err();
         EXPECT_EQ(::pwrite(fd, "new", 3, 0), 3);
         EXPECT_EQ(::fsync(fd), 0) << err();
         ::close(fd);
     },
     {file("f", "new")}},
    {"FolderOfASyncedFileNotSyncedInItsParent", nullptr,
     [](const At &at) {
         // "d" is an entry of the top folder, which is not synced here. Syncing the file and "d"
         // itself does not make that entry durable, so the whole folder goes at the cut.
         ASSERT_EQ(::mkdir(at("d").c_str(), 0755), 0) << err();
         put(at("d/f"), "new", Sync::Fsync);
         syncDir(at("d"));
     },
     {absent("d")}},
    {"FolderOfASyncedFileSyncedInItsParent", nullptr,
     [](const At &at) {
         ASSERT_EQ(::mkdir(at("d").c_str(), 0755), 0) << err();
         put(at("d/f"), "new", Sync::Fsync);
         syncDir(at("d"));
         syncDir(at(""));
     },
     {folder("d"), file("d/f", "new")}},
    {"HardLinkFolderNotSynced", [](const At &at) { put(at("a"), "x"); },
     [](const At &at) { ASSERT_EQ(::link(at("a").c_str(), at("b").c_str()), 0) << err(); },
     {file("a", "x"), absent("b")}},
    // Data synced through the new name is the inode's, which the old name keeps.
    {"HardLinkFolderNotSyncedDataSyncedThroughIt", [](const At &at) { put(at("a"), "x"); },
     [](const At &at) {
         ASSERT_EQ(::link(at("a").c_str(), at("b").c_str()), 0) << err();
         writeAt(at("b"), 0, "y", Sync::Fsync);
     },
     {file("a", "y"), absent("b")}},
    {"HardLinkFolderSynced", [](const At &at) { put(at("a"), "x"); },
     [](const At &at) {
         ASSERT_EQ(::link(at("a").c_str(), at("b").c_str()), 0) << err();
         syncDir(at(""));
     },
     {file("a", "x"), file("b", "x")}},
    {"TruncateNotSynced", [](const At &at) { put(at("f"), kOld); },
     [](const At &at) { ASSERT_EQ(::truncate(at("f").c_str(), 100), 0) << err(); }, {file("f", kOld)}},
    {"TruncateSynced", [](const At &at) { put(at("f"), kOld); },
     [](const At &at) { truncateTo(at("f"), {100}, Sync::Fsync); }, {file("f", kOld.substr(0, 100))}},
    // The bytes cut off come back as zeros, not as the old bytes still in the backing file.
    {"TruncateDownThenUpSynced", [](const At &at) { put(at("f"), kOld); },
     [](const At &at) { truncateTo(at("f"), {100, 6000}, Sync::Fdatasync); },
     {file("f", kOld.substr(0, 100) + std::string(5900, '\0'))}},
    {"WriteBeyondTheEndNotSynced", [](const At &at) { put(at("f"), "old"); },
     [](const At &at) { writeAt(at("f"), 1 << 20, "end"); }, {file("f", "old")}},
    {"WriteBeyondTheEndSynced", [](const At &at) { put(at("f"), "old"); },
     [](const At &at) { writeAt(at("f"), 1 << 20, "end", Sync::Fsync); },
     {file("f", "old" + std::string((1 << 20) - 3, '\0') + "end")}},
    {"MmapWriteNotSynced", [](const At &at) { put(at("f"), kOld); },
     [](const At &at) { mmapWrite(at("f"), "mapped", false); }, {file("f", kOld)}},
    {"MmapWriteMsyncedAndFsynced", [](const At &at) { put(at("f"), kOld); },
     [](const At &at) { mmapWrite(at("f"), "mapped", true); }, {file("f", "mapped" + kOld.substr(6))}},
    {"RenameBetweenFoldersDestinationSynced",
     [](const At &at) {
         ASSERT_EQ(::mkdir(at("a").c_str(), 0755), 0);
         ASSERT_EQ(::mkdir(at("b").c_str(), 0755), 0);
         put(at("a/f"), "x");
     },
     [](const At &at) {
         ASSERT_EQ(::rename(at("a/f").c_str(), at("b/f").c_str()), 0) << err();
         // Syncing the destination makes the rename durable as a whole, its removal from "a"
         // included, although "a" was not synced. Otherwise the file would be in both folders
         // after the cut.
         syncDir(at("b"));
     },
     {absent("a/f"), file("b/f", "x")}},
    {"RenameBetweenFoldersOnlySourceSynced",
     [](const At &at) {
         ASSERT_EQ(::mkdir(at("a").c_str(), 0755), 0);
         ASSERT_EQ(::mkdir(at("b").c_str(), 0755), 0);
         put(at("a/f"), "x");
     },
     [](const At &at) {
         ASSERT_EQ(::rename(at("a/f").c_str(), at("b/f").c_str()), 0) << err();
         // The counterpart of the case before: with just the source synced the rename is undone as
         // a whole. Keeping the removal from "a" without the new entry in "b" would lose the file
         // from both.
         syncDir(at("a"));
     },
     {file("a/f", "x"), absent("b/f")}},
    // The rename's durability takes the creation with it: the file is not lost from both.
    {"MadeInOneFolderRenamedIntoAnotherThatIsSynced",
     [](const At &at) {
         ASSERT_EQ(::mkdir(at("a").c_str(), 0755), 0);
         ASSERT_EQ(::mkdir(at("b").c_str(), 0755), 0);
     },
     [](const At &at) {
         put(at("a/f"), "x", Sync::Fsync);
         ASSERT_EQ(::rename(at("a/f").c_str(), at("b/f").c_str()), 0) << err();
         syncDir(at("b"));
     },
     {absent("a/f"), file("b/f", "x")}},
    // The new file at the old name is durable, so the move that freed the name must be too.
    {"NameFreedByAMoveThenReusedAndSynced",
     [](const At &at) {
         ASSERT_EQ(::mkdir(at("e").c_str(), 0755), 0);
         put(at("f"), "old");
     },
     [](const At &at) {
         ASSERT_EQ(::rename(at("f").c_str(), at("e/f").c_str()), 0) << err();
         put(at("f"), "new", Sync::Fsync);
         syncDir(at(""));
     },
     {file("f", "new"), file("e/f", "old")}},
    // A folder renamed but not synced in its parent keeps its old name, with what was made
    // durable inside it under the new one.
    {"FolderRenamedThenChangedInside",
     [](const At &at) {
         ASSERT_EQ(::mkdir(at("d").c_str(), 0755), 0);
         put(at("d/f"), "old");
     },
     [](const At &at) {
         ASSERT_EQ(::rename(at("d").c_str(), at("e").c_str()), 0) << err();
         put(at("e/g"), "new", Sync::Fsync);
         syncDir(at("e"));
     },
     {absent("e"), file("d/f", "old"), file("d/g", "new")}},
    {"RmdirFolderNotSynced", [](const At &at) { ASSERT_EQ(::mkdir(at("d").c_str(), 0755), 0); },
     [](const At &at) { ASSERT_EQ(::rmdir(at("d").c_str()), 0) << err(); }, {folder("d")}},
    {"RmdirFolderSynced", [](const At &at) { ASSERT_EQ(::mkdir(at("d").c_str(), 0755), 0); },
     [](const At &at) {
         ASSERT_EQ(::rmdir(at("d").c_str()), 0) << err();
         syncDir(at(""));
     },
     {absent("d")}},
    {"SymlinkFolderNotSynced", nullptr,
     [](const At &at) { ASSERT_EQ(::symlink("target", at("l").c_str()), 0) << err(); }, {absent("l")}},
    {"SymlinkFolderSynced", nullptr,
     [](const At &at) {
         ASSERT_EQ(::symlink("target", at("l").c_str()), 0) << err();
         syncDir(at(""));
     },
     {link("l", "target")}},
    {"ExchangeFolderNotSynced",
     [](const At &at) {
         put(at("a"), "A");
         put(at("b"), "B");
     },
     [](const At &at) {
         // The exchange swaps two existing names in one step, so its undo must also restore both.
         // Putting back one of them would leave the same content under two names, or lose one.
         ASSERT_EQ(::renameat2(AT_FDCWD, at("a").c_str(), AT_FDCWD, at("b").c_str(), RENAME_EXCHANGE), 0) << err();
     },
     {file("a", "A"), file("b", "B")}},
    {"ExchangeFolderSynced",
     [](const At &at) {
         put(at("a"), "A");
         put(at("b"), "B");
     },
     [](const At &at) {
         ASSERT_EQ(::renameat2(AT_FDCWD, at("a").c_str(), AT_FDCWD, at("b").c_str(), RENAME_EXCHANGE), 0) << err();
         syncDir(at(""));
     },
     {file("a", "B"), file("b", "A")}},
};

// The case name becomes part of the test name, so it must be unique and made of letters and
// digits. The cases are read while the program starts, so this stands below kCutCases.
INSTANTIATE_TEST_SUITE_P(Cases, PowerCut, ::testing::ValuesIn(kCutCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- what the mount shows meanwhile

TEST_F(PowerCutFsTest, ReadsAndStatSeeTheUnsyncedState)
{
    start();
    put(at("f"), kOld, Sync::Fsync);
    // Leaves a pending hole: the durable file ends at 10000, so the size seen becomes 12001, with
    // 2000 zeros between the old end and the new byte.
    writeAt(at("f"), 12000, "x");
    struct stat st {};
    ASSERT_EQ(::stat(at("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 12001);
    EXPECT_TRUE(*contents(at("f")) == kOld + std::string(2000, '\0') + "x") << "a hole reads as zeros";

    truncateTo(at("f"), {100, 6000}, Sync::None);
    EXPECT_TRUE(*contents(at("f")) == kOld.substr(0, 100) + std::string(5900, '\0'));
    // Only the first put was synced, so the backing file still has its 10000 bytes while the mount
    // shows 6000.
    EXPECT_EQ(contents(inBacking("f"))->size(), kOld.size()) << "nothing reached the backing file";

    // The state belongs to the inode: a descriptor opened later sees it, through mmap too.
    const int fd = ::open(at("f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const void *m = ::mmap(nullptr, 6000, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(m, MAP_FAILED) << err();
    EXPECT_EQ(std::memcmp(m, kOld.data(), 100), 0);
    // The last byte of the extended part. The backing file holds an 'o' at this offset, so a
    // mapping filled from there without the pending truncation would show it.
    EXPECT_EQ(static_cast<const char *>(m)[5999], '\0');
    ::munmap(const_cast<void *>(m), 6000);
    ::close(fd);

    // sendfile reads through the page cache, as mmap does.
    const int in = ::open(at("f").c_str(), O_RDONLY | O_CLOEXEC);
    // The copy is written straight into the backing folder, not through the mount, so what is read
    // back is what sendfile delivered. It asks for 10000 bytes and gets 6000, the pending size.
    const int out = ::open(inBacking("copy").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    EXPECT_EQ(::sendfile(out, in, nullptr, 10000), 6000) << err();
    ::close(in);
    ::close(out);
    EXPECT_TRUE(*contents(inBacking("copy")) == kOld.substr(0, 100) + std::string(5900, '\0'));

    // The append must land at the pending end, 6000, and not at the 10000 bytes of the backing
    // file.
    const int app = ::open(at("f").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(app, 0);
    EXPECT_EQ(::write(app, "end", 3), 3);
    ::close(app);
    EXPECT_EQ(contents(at("f"))->substr(6000), "end");
}

// Random writes, truncations and syncs (through a writer and a reader) of one file against a
// model of its content: the mount always shows the model, the cut leaves the last synced model.
TEST_F(PowerCutFsTest, RandomWritesTruncationsAndSyncsMatchAModel)
{
    for (const unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        start();
        put(at("f"), "");
        // Makes the name durable before the random steps, so that the cut can affect the content
        // but not the existence of the file.
        syncDir(at(""));
        const int writer = ::open(at("f").c_str(), O_RDWR | O_CLOEXEC);
        const int reader = ::open(at("f").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        ASSERT_GE(reader, 0);
        // The sequence of mt19937 for a given seed is fixed by the standard, so a failure that
        // names its seed and step can be run again with the same operations.
        std::mt19937 rng(seed);
        std::string model, synced;
        for (int step = 0; step < 400; ++step) {
            // Of ten values, 0 to 5 write, 6 and 7 truncate or extend, 8 syncs through the writer
            // and 9 through the reader.
            const unsigned op = rng() % 10;
            if (op < 6) {
                // Offsets run to 49151 and lengths from 1 to 12288, so writes start and end inside
                // pages, span several of them, overlap earlier ones and leave holes past the end.
                const std::size_t off = rng() % (48 * 1024), len = 1 + rng() % (3 * kPage);
                std::string data(len, '\0');
                for (char &c : data)
                    c = char('a' + rng() % 26);
                ASSERT_EQ(::pwrite(writer, data.data(), len, off_t(off)), ssize_t(len));
                if (model.size() < off + len)
                    model.resize(off + len, '\0');
                model.replace(off, len, data);
            } else if (op < 8) {
                const std::size_t size = rng() % (56 * 1024);
                ASSERT_EQ(::ftruncate(writer, off_t(size)), 0);
                model.resize(size, '\0');
            } else {
                ASSERT_EQ(::fdatasync(op == 8 ? writer : reader), 0) << err();
                // A sync through either descriptor covers the whole file, so the whole model
                // becomes the state that the cut must leave.
                synced = model;
            }
            struct stat st {};
            ASSERT_EQ(::fstat(reader, &st), 0);
            ASSERT_EQ(std::size_t(st.st_size), model.size()) << "step " << step;
            // One byte more than the model is asked for, so a file that gives more than its stated
            // size is caught by the count that pread returns.
            std::string got(model.size() + 1, '\0');
            ASSERT_EQ(::pread(reader, got.data(), got.size(), 0), ssize_t(model.size())) << "step " << step;
            got.resize(model.size());
            ASSERT_TRUE(got == model) << "step " << step;
        }
        ::close(writer);
        ::close(reader);
        ASSERT_TRUE(fs->cut()) << fs->log().toStdString();
        EXPECT_TRUE(contents(inBacking("f")) == synced);
    }
}

// Modes and times go to the backing file at once; a time set while data is pending is still the
// file's time after the data is synced.
TEST_F(PowerCutFsTest, ModesAndTimesGoStraightThrough)
{
    start();
    put(at("f"), "old", Sync::Fsync);
    ASSERT_EQ(::chmod(at("f").c_str(), 0600), 0) << err();
    // Left unsynced on purpose, so that the times below are set while data is still pending.
    writeAt(at("f"), 0, "new");
    const timespec times[2] = {{1000, 0}, {2000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at("f").c_str(), times, 0), 0) << err();
    for (const At *view : {&at, &inBacking}) {
        struct stat st {};
        ASSERT_EQ(::stat((*view)("f").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_mtim.tv_sec, 2000);
    }
    const int fd = ::open(at("f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // This sync writes the pending "new" into the backing file, which by itself would move its
    // modification time to the present. The checks after it expect the new data together with the
    // time set earlier, 2000.
    EXPECT_EQ(::fsync(fd), 0);
    ::close(fd);
    struct stat st {};
    ASSERT_EQ(::stat(inBacking("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 2000);
    EXPECT_EQ(*contents(inBacking("f")), "new");
}

TEST_F(PowerCutFsTest, AnUnlinkedOpenFileStaysUsable)
{
    start();
    put(at("f"), "old", Sync::Fsync);
    const int fd = ::open(at("f").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::unlink(at("f").c_str()), 0);
    EXPECT_TRUE(list(at("")).empty());
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0) << err();
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(::pwrite(fd, "new!", 4, 0), 4);
    char buf[8] = {};
    // Asks for 8 bytes and gets 4: the pending write has lengthened the 3-byte file by one. The
    // zeroed rest of the buffer ends the string for the comparison that follows.
    EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 4);
    EXPECT_STREQ(buf, "new!");
    EXPECT_EQ(::fsync(fd), 0) << err();
    ::close(fd);
}

TEST_F(PowerCutFsTest, NamesTheFileSystemRefusesOrHides)
{
    start();
    put(at("a"), "A");
    put(at("b"), "B");
    EXPECT_EQ(list(at("")), (std::vector<std::string>{"a", "b"})) << "the graveyard is not listed";
    struct stat st {};
    // The reserved name cannot be looked up, as if it did not exist, yet making it is refused with
    // EPERM and not allowed as for a free name.
    EXPECT_NE(::stat(at(".powercut-graveyard").c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(::mkdir(at(".powercut-graveyard").c_str(), 0755), 0);
    EXPECT_EQ(errno, EPERM);

    EXPECT_NE(::renameat2(AT_FDCWD, at("a").c_str(), AT_FDCWD, at("b").c_str(), RENAME_NOREPLACE), 0);
    EXPECT_EQ(errno, EEXIST);
    // An unsupported rename flag must be refused and not ignored: a plain rename in its place
    // would move "a" to "c". The contents are read afterwards to show that neither refused call
    // changed anything.
    EXPECT_NE(::renameat2(AT_FDCWD, at("a").c_str(), AT_FDCWD, at("c").c_str(), RENAME_WHITEOUT), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(*contents(at("a")), "A");
    EXPECT_EQ(*contents(at("b")), "B");

    ASSERT_EQ(::mkdir(at("d").c_str(), 0755), 0);
    put(at("d/x"), "");
    EXPECT_NE(::rename(at("a").c_str(), at("d").c_str()), 0);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_NE(::rmdir(at("d").c_str()), 0);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_EQ(list(at("d")), std::vector<std::string>{"x"});
}

TEST_F(PowerCutFsTest, Fallocate)
{
    start();
    put(at("f"), "abc", Sync::Fsync);
    const int fd = ::open(at("f").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // With KEEP_SIZE the range is reserved but the size stays 3. The call without the flag then
    // extends the file to 8192, so 8189 zeros follow "abc".
    EXPECT_EQ(::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 65536), 0) << err();
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 3);
    EXPECT_EQ(::fallocate(fd, 0, 0, 8192), 0) << err();
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 8192);
    EXPECT_NE(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096), 0);
    EXPECT_EQ(errno, EOPNOTSUPP);
    ::close(fd);
    EXPECT_TRUE(*contents(at("f")) == "abc" + std::string(8189, '\0'));
}

TEST_F(PowerCutFsTest, StatfsAnswersFromTheBackingFolderOrNotAtAll)
{
    struct statvfs backing {};
    ASSERT_EQ(::statvfs(inBacking.root.c_str(), &backing), 0);
    for (const bool noSize : {false, true}) {
        SCOPED_TRACE(noSize ? "--no-size" : "plain");
        PowerCutFs::Options options;
        options.noSize = noSize;
        start(options);
        struct statvfs sv {};
        ASSERT_EQ(::statvfs(at.root.c_str(), &sv), 0) << err();
        if (noSize) {
            EXPECT_EQ(sv.f_blocks, 0u);
            EXPECT_EQ(sv.f_bfree, 0u);
            EXPECT_EQ(sv.f_bavail, 0u);
        } else {
            // Compared in bytes, blocks times fragment size, because the two sides may count in
            // different units. Free space can change between the two calls, so it is only required
            // to be above zero.
            EXPECT_EQ(sv.f_blocks * sv.f_frsize, backing.f_blocks * backing.f_frsize);
            EXPECT_GT(sv.f_bavail, 0u);
        }
        ASSERT_TRUE(fs->unmountClean());
    }
}

// ---- the clean stop

TEST_F(PowerCutFsTest, ACleanStopKeepsEverything)
{
    for (const auto how : {PowerCutFs::Stop::Unmount, PowerCutFs::Stop::Signal}) {
        SCOPED_TRACE(how == PowerCutFs::Stop::Unmount ? "unmount" : "SIGTERM");
        start();
        put(at("old"), "old", Sync::Fsync);
        syncDir(at(""));
        put(at("f"), "new");
        ASSERT_EQ(::mkdir(at("d").c_str(), 0755), 0);
        put(at("d/g"), kOld);
        // Past the end of 10000 bytes, so the clean stop must also write out a hole: 10000 old
        // bytes, 10000 zeros and "tail", 20004 in all.
        writeAt(at("d/g"), 20000, "tail");
        ASSERT_EQ(::rename(at("f").c_str(), at("d/f").c_str()), 0);
        ASSERT_EQ(::unlink(at("old").c_str()), 0);
        ASSERT_TRUE(fs->unmountClean(how)) << fs->log().toStdString();
        const std::vector<Want> after = {absent("old"), absent("f"), file("d/f", "new"),
                                         file("d/g", kOld + std::string(10000, '\0') + "tail")};
        check(inBacking, after, "backing folder");
        EXPECT_EQ(list(inBacking("")), std::vector<std::string>{"d"}) << "the graveyard is gone";
        ASSERT_TRUE(fs->remount());
        // Nothing was changed since the remount, so this cut has nothing to drop. If the clean
        // stop had left something pending, the second check would show it missing.
        ASSERT_TRUE(fs->cut());
        check(inBacking, after, "backing folder after a cut");
        expectQuiet();
        emptyBacking();
    }
}

// A file system that dies leaves a dead mount (ENOTCONN); the next mount takes it away.
TEST_F(PowerCutFsTest, AMountLeftByAKilledFileSystemIsTakenAway)
{
    start();
    put(at("f"), "x");
    ASSERT_EQ(::kill(pid_t(fs->pid()), SIGKILL), 0);
    // The process was killed from outside, so cut() must report failure and not take the dead
    // process for an orderly power cut.
    EXPECT_FALSE(fs->cut()) << "it did not end by itself";
    EXPECT_TRUE(fs->mounted());
    struct stat st {};
    EXPECT_NE(::stat(at.root.c_str(), &st), 0);
    EXPECT_EQ(errno, ENOTCONN);
    ASSERT_TRUE(fs->remount()) << fs->log().toStdString();
    put(at("g"), "y", Sync::Fsync);
    EXPECT_EQ(contents(at("g")), "y");
    fs.reset();
    EXPECT_NE(::stat(at("g").c_str(), &st), 0) << "the destructor unmounted it";
}

// ---- torn writes

TEST_F(PowerCutFsTest, KeptPagesAreWholePagesOfTheNewData)
{
    constexpr int kPages = 32;
    for (const int percent : {0, 50, 100}) {
        SCOPED_TRACE(percent);
        PowerCutFs::Options options;
        options.keep = PowerCutFs::Options::Keep{7, percent};
        start(options);
        put(at("f"), std::string(kPages * kPage, 'o'), Sync::Fsync);
        syncDir(at(""));
        // Overwrites all 32 pages without a sync, so each page is free to stay old or become new
        // at the cut. Size and name were made durable before and must not change.
        writeAt(at("f"), 0, std::string(kPages * kPage, 'n'));
        ASSERT_TRUE(fs->cut()) << fs->log().toStdString();
        const std::string got = contents(inBacking("f")).value_or("");
        ASSERT_EQ(got.size(), std::size_t(kPages * kPage));
        int fresh = 0;
        for (int i = 0; i < kPages; ++i) {
            const std::string page = got.substr(std::size_t(i * kPage), kPage);
            // A page must be wholly new or wholly old; one that mixes 'n' and 'o' fails. At 50
            // percent the count must lie strictly between 0 and 32, so keeping all pages or none
            // fails as well.
            const bool isNew = page == std::string(kPage, 'n');
            EXPECT_TRUE(isNew || page == std::string(kPage, 'o')) << "page " << i << " is torn inside";
            fresh += isNew;
        }
        if (percent == 0)
            EXPECT_EQ(fresh, 0);
        else if (percent == 100)
            EXPECT_EQ(fresh, kPages);
        else
            EXPECT_TRUE(fresh > 0 && fresh < kPages) << fresh;
    }
}

// ---- SQLite in WAL mode

struct Db {
    sqlite3 *db = nullptr;
    explicit Db(const std::string &path)
    {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    }
    // Closing the last connection to a WAL database also checkpoints the log, so where a Db goes
    // out of scope matters to what is durable.
    ~Db() { sqlite3_close_v2(db); }
    void exec(const std::string &sql)
    {
        char *msg = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << sql << ": " << (msg ? msg : "");
        sqlite3_free(msg);
    }
    // Returns the first column of the first row as text, and an empty string if the query gives no
    // row. The text belongs to the statement, so it is copied before finalize.
    std::string one(const std::string &sql)
    {
        sqlite3_stmt *st = nullptr;
        std::string out;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        if (st && sqlite3_step(st) == SQLITE_ROW)
            out = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        return out;
    }
};

TEST_F(PowerCutFsTest, SqliteWalKeepsTheCommitsItSynced)
{
    // In WAL mode NORMAL does not sync the log at a commit, so the 100 later inserts are lost and
    // the checkpointed row 0 stays: 1 row. FULL syncs the log at each commit, so all 101 rows
    // survive.
    for (const auto &[synchronous, rows] : std::vector<std::pair<std::string, std::string>>{{"NORMAL", "1"}, {"FULL", "101"}}) {
        SCOPED_TRACE(synchronous);
        start();
        {
            Db db(at("db"));
            db.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (0);");
        }
        // The last close checkpointed the log into the database file and synced it.
        syncDir(at(""));
        std::optional<Db> db(std::in_place, at("db"));
        // With automatic checkpoints off, no checkpoint syncs the log during the inserts.
        // Otherwise some NORMAL rows could become durable and the expected count of 1 would not
        // hold.
        db->exec("PRAGMA synchronous=" + synchronous + "; PRAGMA wal_autocheckpoint=0;");
        for (int i = 1; i <= 100; ++i)
            db->exec("INSERT INTO t VALUES (" + std::to_string(i) + ")");
        EXPECT_EQ(db->one("SELECT count(*) FROM t"), "101");
        // The cut comes while the connection is still open. Closing it first would checkpoint the
        // log and make the inserts durable in both modes.
        ASSERT_TRUE(fs->cut()) << fs->log().toStdString();
        db.reset();  // on a dead mount: its calls fail at once
        expectQuiet();
        ASSERT_TRUE(fs->remount());
        {
            Db after(at("db"));
            EXPECT_EQ(after.one("PRAGMA integrity_check"), "ok");
            EXPECT_EQ(after.one("SELECT count(*) FROM t"), rows);
            // The rows are numbered from 0, so the largest value is the count less one: 0 for 1
            // row, 100 for 101. Together with the count this shows that the kept commits have no
            // gap.
            EXPECT_EQ(after.one("SELECT max(x) FROM t"), std::to_string(std::stoi(rows) - 1));
        }
        ASSERT_TRUE(fs->unmountClean());
        emptyBacking();
    }
}

}  // namespace
