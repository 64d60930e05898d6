#include "platform/Preferences.h"

#include "platform/FileIo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace nookbox {

QSettingsPreferences::QSettingsPreferences() : QSettingsPreferences(defaultFilePath()) {}

QSettingsPreferences::QSettingsPreferences(const QString &filePath) : _settings(filePath, QSettings::IniFormat)
{
    // A crash or power cut in the middle of a write leaves the old file, never half of one.
    _settings.setAtomicSyncRequired(true);
}

QString QSettingsPreferences::defaultFilePath()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    // Only joins the path and creates nothing; on Linux without XDG_CONFIG_HOME it gives
    // ~/.config/nookbox/nookbox.conf.
    return QDir(base).filePath(QStringLiteral("nookbox/nookbox.conf"));
}

QVariant QSettingsPreferences::value(const QString &key) const
{
    return _settings.value(key);
}

void QSettingsPreferences::setValue(const QString &key, const QVariant &value)
{
    // Read before the change; an invalid QVariant records that the key was unset, so a failed save
    // removes it again.
    const QVariant previous = _settings.value(key);
    _settings.setValue(key, value);
    _commit(key, previous);
}

void QSettingsPreferences::remove(const QString &key)
{
    const QVariant previous = _settings.value(key);
    // Removing an unset key changes nothing, so the file is not written and no error can arise.
    if (!previous.isValid())
        return;
    _settings.remove(key);
    _commit(key, previous);
}

void QSettingsPreferences::_commit(const QString &key, const QVariant &previous)
{
    _settings.sync();
    // The file was written under a temporary name and renamed: its data and the rename are put on
    // disk before the change counts as saved (a power cut would otherwise bring the old file back).
    if (_settings.status() == QSettings::NoError) {
        const QByteArray path = QFile::encodeName(_settings.fileName());
        const UniqueFd fd(::open(path.constData(), O_RDONLY | O_CLOEXEC));
        int err = fd.valid() ? fileio::syncFd(fd.get(), fileio::Sync::data) : errno;
        // The folder and its entry in its parent (QSettings made it if it was missing).
        if (err == 0)
            err = fileio::makeFoldersDurably(QFile::encodeName(QFileInfo(_settings.fileName()).absolutePath()).toStdString(),
                                             0700);
        if (err == 0)
            return;
        if (previous.isValid())
            _settings.setValue(key, previous);
        else
            _settings.remove(key);
        _settings.sync();
        throw PreferencesError("cannot save the settings to " + _settings.fileName().toStdString() + ": "
                               + fileio::errnoText(err));
    }
    const char *why = _settings.status() == QSettings::AccessError ? "the file cannot be written"
                                                                   : "the file is not a valid settings file";
    // What the caller is told failed must not be visible afterwards.
    if (previous.isValid())
        _settings.setValue(key, previous);
    else
        _settings.remove(key);
    throw PreferencesError("cannot save the settings to " + _settings.fileName().toStdString() + ": " + why);
}

}  // namespace nookbox
