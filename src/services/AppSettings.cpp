/*
 * Moves the settings between the struct and four stored keys. Loading goes through text and falls
 * back to defaults, so a hand-edited value that cannot be read does not stop the program.
 */
#include "services/AppSettings.h"

#include "platform/Preferences.h"

namespace nookbox {

namespace {

QString key(const char *name)
{
    return QString::fromLatin1(name);
}

// INI files keep every value as text: "true"/"false" (and "1"/"0") are booleans.
std::optional<bool> boolValue(const QVariant &v)
{
    if (!v.isValid())
        return std::nullopt;
    if (v.typeId() == QMetaType::Bool)
        return v.toBool();
    const QString text = v.toString().trimmed().toLower();
    if (text == u"true" || text == u"1")
        return true;
    if (text == u"false" || text == u"0")
        return false;
    return std::nullopt;
}

}  // namespace

AppSettings AppSettings::load(const Preferences &store)
{
    AppSettings s;
    const QVariant path = store.value(key(kKeyStoragePath));
    if (path.isValid())
        s.storagePath = path.toString().toStdString();
    bool ok = false;
    // Going through text accepts a stored number and " 8080 " alike; a missing or non-numeric
    // value leaves ok false and the default port in place.
    const int port = store.value(key(kKeyPort)).toString().trimmed().toInt(&ok);
    if (ok)
        s.port = port;
    // These fallbacks repeat the member defaults in the header, so change both together.
    s.onboarded = boolValue(store.value(key(kKeyOnboarded))).value_or(false);
    s.minimizeToTray = boolValue(store.value(key(kKeyMinimizeToTray))).value_or(true);
    return s;
}

void AppSettings::save(Preferences &store, const std::string &storagePath, int port)
{
    store.setValue(key(kKeyStoragePath), QString::fromStdString(storagePath));
    store.setValue(key(kKeyPort), port);
    store.setValue(key(kKeyOnboarded), true);
}

void AppSettings::updatePort(Preferences &store, int port)
{
    store.setValue(key(kKeyPort), port);
}

void AppSettings::setMinimizeToTray(Preferences &store, bool on)
{
    store.setValue(key(kKeyMinimizeToTray), on);
}

void AppSettings::clear(Preferences &store)
{
    // With the folder removed first, isConfigured() is already false if clearing is cut short.
    for (const char *name : {kKeyStoragePath, kKeyPort, kKeyOnboarded, kKeyMinimizeToTray})
        store.remove(key(name));
}

}  // namespace nookbox
