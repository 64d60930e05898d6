#pragma once
// The window is a program of its own (`nookbox-desktop`), which `nookbox` starts in its place
// when run without --headless or ctl: so `ctl` and the headless node never load a GUI library
// (loading Qt Quick and its dependencies costs more than the rest of a `ctl` call). Installed,
// it lives in the package's private program folder; in a build folder, beside `nookbox`.

#include <string>

namespace nookbox {

inline constexpr const char *kDesktopProgramName = "nookbox-desktop";
inline constexpr const char *kLauncherProgramName = "nookbox";

// The window program that belongs to the `nookbox` at launcherPath; empty when there is none.
std::string desktopProgramBeside(const std::string &launcherPath);

// The `nookbox` that belongs to the window program at desktopPath (what the start at login
// runs); empty when there is none.
std::string launcherProgramBeside(const std::string &desktopPath);

}  // namespace nookbox
