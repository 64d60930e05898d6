/*
 * Keeps preferences in an INI file through QSettings and turns a failed save into an exception.
 * setValue and remove first read the old value, then change the settings in memory, then call
 * _commit, which writes the file and needs that old value to undo the change.
 */
#include "platform/Preferences.h"

#include <QDir>
#include <QStandardPaths>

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
    if (_settings.status() == QSettings::NoError)
        return;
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
