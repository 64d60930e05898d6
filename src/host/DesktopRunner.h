#pragma once
// `nookbox` without --headless: the desktop application, one per user.

#include "host/Options.h"

namespace nookbox {

// Runs the application's event loop; the process's exit status. Needs the QApplication made.
int runDesktop(const HostOptions &options);

}  // namespace nookbox
