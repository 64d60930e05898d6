#pragma once
// The per-user key-value preferences store: a handful of user choices that survive a restart.

#include "models/Errors.h"

#include <QSettings>
#include <QString>
#include <QVariant>

namespace nookbox {

class PreferencesError : public HvnError {
public:
    using HvnError::HvnError;
};

class Preferences {
public:
    virtual ~Preferences() = default;
    // The stored value; an invalid QVariant when the key is unset.
    virtual QVariant value(const QString &key) const = 0;
    // Stored durably before it returns; PreferencesError when it cannot be (the value is then
    // not taken, not even in memory).
    virtual void setValue(const QString &key, const QVariant &value) = 0;
    // Removed durably before it returns; PreferencesError when the store cannot be written.
    virtual void remove(const QString &key) = 0;
};

// Preferences in an INI file, by default "nookbox.conf" in the user's configuration folder
// ($XDG_CONFIG_HOME/nookbox on Linux). Each change is written at once, through a temporary file
// and a rename, and checked.
class QSettingsPreferences : public Preferences {
public:
    QSettingsPreferences();
    explicit QSettingsPreferences(const QString &filePath);

    static QString defaultFilePath();
    QString filePath() const { return _settings.fileName(); }

    QVariant value(const QString &key) const override;
    void setValue(const QString &key, const QVariant &value) override;
    void remove(const QString &key) override;

private:
    // Writes the file; on failure puts the key back as it was and throws.
    void _commit(const QString &key, const QVariant &previous);

    mutable QSettings _settings;
};

}  // namespace nookbox
