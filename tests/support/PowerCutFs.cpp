/*
 * Runs the powercut_fs executable as a child process and judges its state from two sources, the
 * QProcess and the kernel's mount table. mount() clears dead mounts, starts the child and waits
 * for its ready line. cut() and unmountClean() make the child end and leave the verdict to
 * waitForEnd(). The folders and the log file outlive each child, so mount() can follow an end.
 */
#include "PowerCutFs.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

namespace nookbox::test {

namespace {

// A path of /proc/self/mounts, its octal escapes (\040 for a space) decoded.
QByteArray unescape(const QByteArray &field)
{
    QByteArray out;
    for (qsizetype i = 0; i < field.size(); ++i) {
        // In a\040b the digits 040 give 32, a space, and i ends on the last digit. A backslash
        // without three octal digits after it is copied unchanged.
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int c = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out += char(c);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// The path as the kernel lists mounts: its parent resolved (the mount point itself may be a
// dead mount, which cannot be resolved).
QByteArray listedPath(const QString &path)
{
    const QFileInfo info(path);
    const QString parent = QFileInfo(info.absolutePath()).canonicalFilePath();
    return QFile::encodeName((parent.isEmpty() ? info.absolutePath() : parent) + '/' + info.fileName());
}

}  // namespace

PowerCutFs::PowerCutFs(QString backing, QString mountpoint, Options options)
    : _backing(QFileInfo(backing).absoluteFilePath())
    , _mountpoint(QFileInfo(mountpoint).absoluteFilePath())
    , _options(options)
{
    _log.setFileTemplate(QDir::tempPath() + "/powercut-fs-XXXXXX.log");
    _log.open();
}

PowerCutFs::~PowerCutFs()
{
    // SIGTERM lets the child write its data and unmount. A killed child can leave a dead mount,
    // which detachStale() then takes away.
    if (running()) {
        _proc->terminate();
        if (!_proc->waitForFinished(20000)) {
            _proc->kill();
            _proc->waitForFinished(10000);
        }
    }
    detachStale();
}

bool PowerCutFs::running() const
{
    return _proc && _proc->state() != QProcess::NotRunning;
}

bool PowerCutFs::mounted() const
{
    QFile mounts(QStringLiteral("/proc/self/mounts"));
    if (!mounts.open(QIODevice::ReadOnly))
        return false;
    const QByteArray path = listedPath(_mountpoint);
    for (const QByteArray &line : mounts.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // The type comes from the subtype=powercut mount option in powercut-fs.cpp, so another
        // file system at this path does not count.
        if (fields.size() >= 3 && fields[2] == "fuse.powercut" && unescape(fields[1]) == path)
            return true;
    }
    return false;
}

qint64 PowerCutFs::pid() const
{
    return running() ? _proc->processId() : 0;
}

QString PowerCutFs::log() const
{
    QFile f(_log.fileName());
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

void PowerCutFs::detachStale()
{
    // Mounts can be stacked on one path, and each call takes off the top one. The bound ends the
    // loop when unmounting keeps failing.
    for (int i = 0; i < 8 && !running() && mounted(); ++i)
        ::umount2(QFile::encodeName(_mountpoint).constData(), MNT_DETACH);
}

bool PowerCutFs::mount()
{
    if (running())
        return false;
    detachStale();
    QStringList args;
    if (_options.noSize)
        args << "--no-size";
    if (_options.keep)
        args << "--keep" << QString::number(_options.keep->seed) << QString::number(_options.keep->percent);
    args << _backing << _mountpoint;
    _proc = std::make_unique<QProcess>();
    _proc->setStandardErrorFile(_log.fileName(), QIODevice::Append);
    _proc->start(QStringLiteral(NOOKBOX_POWERCUT_FS), args);
    if (!_proc->waitForStarted(10000))
        return false;
    QByteArray out;
    QElapsedTimer t;
    t.start();
    while (!out.contains("ready\n") && t.elapsed() < 30000 && running()) {
        _proc->waitForReadyRead(100);
        out += _proc->readAllStandardOutput();
    }
    // The stat goes through the new mount: it answers once the file system serves.
    struct stat st {};
    // Without mounted(), the stat would also succeed on the bare folder.
    return out.contains("ready\n") && running() && mounted() &&
           ::stat(QFile::encodeName(_mountpoint).constData(), &st) == 0;
}

bool PowerCutFs::waitForEnd(int ms)
{
    if (running() && !_proc->waitForFinished(ms))
        return false;
    // Needs a process that was started: the callers check running() first. An end by a signal is a
    // CrashExit, so it counts as a failure.
    const bool ok = _proc->exitStatus() == QProcess::NormalExit && _proc->exitCode() == 0;
    return ok && !mounted();
}

bool PowerCutFs::cut()
{
    if (!running())
        return false;
    ::kill(pid_t(_proc->processId()), SIGUSR1);
    return waitForEnd(30000);
}

bool PowerCutFs::unmountClean(Stop how)
{
    if (!running())
        return false;
    // A plain umount2 fails while files in the mount are open; only then, or for Stop::Signal, is
    // SIGTERM sent.
    if (how == Stop::Signal || ::umount2(QFile::encodeName(_mountpoint).constData(), 0) != 0)
        _proc->terminate();
    return waitForEnd(30000);
}

}  // namespace nookbox::test
