// The persisted settings: defaults, write order, what counts as configured, and the INI file.
#include "platform/Preferences.h"
#include "services/AppSettings.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "support/EnvGuard.h"
#include "support/MemoryPreferences.h"

#include <gtest/gtest.h>

using namespace nookbox;
using nookbox::test::MemoryPreferences;

TEST(AppSettings, DefaultsSaveClearAndWhatCountsAsConfigured)
{
    MemoryPreferences store;
    const AppSettings empty = AppSettings::load(store);
    EXPECT_EQ(empty, AppSettings{});
    EXPECT_FALSE(empty.storagePath.has_value());
    EXPECT_EQ(empty.port, 7345);
    EXPECT_FALSE(empty.onboarded);
    EXPECT_TRUE(empty.minimizeToTray);
    EXPECT_FALSE(empty.isConfigured());

    AppSettings::save(store, "/data/nookbox", 8080);
    EXPECT_EQ(store.writes, (QStringList{"set allowed_root", "set port", "set onboarded"}));
    AppSettings saved = AppSettings::load(store);
    EXPECT_EQ(saved.storagePath, "/data/nookbox");
    EXPECT_EQ(saved.port, 8080);
    EXPECT_TRUE(saved.onboarded);
    EXPECT_TRUE(saved.isConfigured());

    AppSettings::updatePort(store, 9000);
    AppSettings::setMinimizeToTray(store, false);
    saved = AppSettings::load(store);
    EXPECT_EQ(saved.port, 9000);
    EXPECT_FALSE(saved.minimizeToTray);

    store.writes.clear();
    AppSettings::clear(store);
    EXPECT_EQ(store.writes,
              (QStringList{"remove allowed_root", "remove port", "remove onboarded", "remove minimize_to_tray"}));
    EXPECT_EQ(AppSettings::load(store), AppSettings{});

    // An empty folder is not a finished setup, whatever the mark says.
    store.values = {{"allowed_root", ""}, {"onboarded", true}};
    EXPECT_FALSE(AppSettings::load(store).isConfigured());
    // Values as an INI file keeps them: text.
    store.values = {{"allowed_root", "/x"}, {"port", "7000"}, {"onboarded", "true"}, {"minimize_to_tray", "false"}};
    saved = AppSettings::load(store);
    EXPECT_TRUE(saved.isConfigured());
    EXPECT_EQ(saved.port, 7000);
    EXPECT_FALSE(saved.minimizeToTray);
    // Unreadable values fall back to the defaults.
    store.values = {{"port", "seven"}, {"onboarded", "maybe"}, {"minimize_to_tray", "?"}};
    saved = AppSettings::load(store);
    EXPECT_EQ(saved.port, 7345);
    EXPECT_FALSE(saved.onboarded);
    EXPECT_TRUE(saved.minimizeToTray);
}

TEST(AppSettings, InterruptedSaveIsNotAFinishedSetup)
{
    MemoryPreferences store;
    store.failFromWrite = 2;  // the folder and the port are written, the mark is not
    EXPECT_THROW(AppSettings::save(store, "/data/nookbox", 8080), PreferencesError);
    const AppSettings s = AppSettings::load(store);
    EXPECT_EQ(s.storagePath, "/data/nookbox");
    EXPECT_FALSE(s.isConfigured());
}

TEST(QSettingsPreferences, RoundTripThroughTheUserConfigurationFile)
{
    QTemporaryDir home;
    test::EnvGuard env;
    env.set("XDG_CONFIG_HOME", home.path().toUtf8().constData());
    const QString file = home.path() + "/nookbox/nookbox.conf";
    EXPECT_EQ(QSettingsPreferences::defaultFilePath(), file);
    {
        QSettingsPreferences store;
        AppSettings::save(store, "/data/nookbox", 8080);
        AppSettings::setMinimizeToTray(store, false);
    }
    // On disk at once, read back by a store of its own.
    ASSERT_TRUE(QFile::exists(file));
    QSettingsPreferences again(file);
    AppSettings s = AppSettings::load(again);
    EXPECT_EQ(s.storagePath, "/data/nookbox");
    EXPECT_EQ(s.port, 8080);
    EXPECT_TRUE(s.isConfigured());
    EXPECT_FALSE(s.minimizeToTray);

    AppSettings::clear(again);
    EXPECT_EQ(AppSettings::load(QSettingsPreferences(file)), AppSettings{});
}

TEST(QSettingsPreferences, UnwritableFolderIsAnErrorNotASilentLoss)
{
    QTemporaryDir home;
    // The configuration folder cannot be made: a file stands where it should go (this also
    // holds for root, whom permissions do not stop).
    QFile blocker(home.path() + "/nookbox");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QSettingsPreferences store(home.path() + "/nookbox/nookbox.conf");
    EXPECT_THROW(AppSettings::save(store, "/data/nookbox", 8080), PreferencesError);
    // Nothing that failed shows up as saved.
    EXPECT_FALSE(AppSettings::load(store).storagePath.has_value());
    EXPECT_THROW(AppSettings::setMinimizeToTray(store, false), PreferencesError);
    EXPECT_TRUE(AppSettings::load(store).minimizeToTray);
}
