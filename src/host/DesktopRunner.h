#pragma once
// `nookbox` without --headless: the desktop application, one per user.

#include "host/Options.h"

#include <QString>

namespace nookbox {

// Runs the application's event loop; the process's exit status. Needs the QApplication made.
// loginProgram: what the start at login runs.
int runDesktop(const HostOptions &options, const QString &loginProgram);

}  // namespace nookbox
