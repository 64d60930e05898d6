#pragma once
// Starting the application when the user logs in: an entry in the freedesktop autostart folder
// ("$XDG_CONFIG_HOME/autostart/nookbox.desktop") that starts it with --minimized, so that the
// node runs and the window waits in the tray. The entry's presence is the setting: there is no
// second copy of it in the preferences that could disagree.

#include <QString>

namespace nookbox::login_start {

// "$XDG_CONFIG_HOME/autostart/nookbox.desktop" (~/.config when the variable is unset).
QString entryPath();

// The entry that starts executable (an absolute path) with --minimized.
QString entryText(const QString &executable);

bool isEnabled(const QString &entry = entryPath());

// Writes the entry (its folder made when missing), replacing an older one. HvnError when it
// cannot be written.
void enable(const QString &executable, const QString &entry = entryPath());

// Removes the entry; nothing when there is none. HvnError when it cannot be removed.
void disable(const QString &entry = entryPath());

}  // namespace nookbox::login_start
