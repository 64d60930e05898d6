#pragma once
// powercut_fs (support/powercut-fs.cpp) run for a test: a view of a backing folder mounted at a
// mount point, whose unsynced file data and not yet durable directory changes a power cut drops.
// Needs root (the mount). A program under test works in mountpoint(); after cut() and remount()
// the mount (and the backing folder) show what a disk would show after a power cut.
//
//     PowerCutFs fs(dir.path() + "/backing", dir.path() + "/mnt");
//     ASSERT_TRUE(fs.mount()) << fs.log();
//     ... the program writes in fs.mountpoint(), then:
//     ASSERT_TRUE(fs.cut()) << fs.log();
//     ASSERT_TRUE(fs.remount()) << fs.log();
//
// Both folders must exist and the mount point must not lie inside the backing folder. The
// destructor unmounts whatever state it is in (cleanly when it can, else by force).

#include <QProcess>
#include <QString>
#include <QTemporaryFile>

#include <cstdint>
#include <memory>
#include <optional>

namespace nookbox::test {

// How powercut_fs runs (PowerCutFs::Options).
struct PowerCutFsOptions {
    // statfs answers zero blocks, zero free, zero available.
    bool noSize = false;
    // At the cut, each unsynced 4 KiB page is written to its file with `percent` % chance, drawn
    // from `seed` (torn writes), instead of dropping them all.
    struct Keep {
        std::uint64_t seed = 0;
        int percent = 0;
    };
    std::optional<Keep> keep;
};

class PowerCutFs {
public:
    using Options = PowerCutFsOptions;

    PowerCutFs(QString backing, QString mountpoint, Options options = {});
    ~PowerCutFs();
    PowerCutFs(const PowerCutFs &) = delete;
    PowerCutFs &operator=(const PowerCutFs &) = delete;

    // Starts the file system and waits (at most 30 s) until the mount serves. False when it did
    // not come up or is running already; log() tells why.
    bool mount();
    // The same, after cut() or unmountClean(): the same backing folder at the same mount point.
    bool remount() { return mount(); }
    // The power cut: every unsynced byte and every change not yet durable is dropped, the mount
    // goes. True when the file system ended as it should (status 0) and the mount is gone.
    bool cut();
    enum class Stop { Unmount, Signal };
    // Stops keeping everything, as if all were synced: by unmounting (the kernel first writes
    // back what a shared mmap dirtied; a busy mount is stopped by the signal instead) or by
    // SIGTERM. True when it ended with status 0 and the mount is gone.
    bool unmountClean(Stop how = Stop::Unmount);

    // The options of the next mount().
    void setOptions(Options options) { _options = options; }
    bool running() const;
    // Whether a powercut_fs mount is at the mount point (a live or a dead one).
    bool mounted() const;
    qint64 pid() const;
    const QString &backing() const { return _backing; }
    const QString &mountpoint() const { return _mountpoint; }
    // A path in the mount.
    QString path(const QString &relative) const { return _mountpoint + '/' + relative; }
    // What the file system wrote on stderr, in all its runs.
    QString log() const;

private:
    // Waits for the end of the process; true when it exited with status 0 and left no mount.
    bool waitForEnd(int ms);
    // Takes away a mount left by a file system that ended without unmounting.
    void detachStale();

    QString _backing;
    QString _mountpoint;
    Options _options;
    QTemporaryFile _log;
    std::unique_ptr<QProcess> _proc;
};

}  // namespace nookbox::test
